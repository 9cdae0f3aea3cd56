/*
 * Turns the raw terminal output of a failed apt run into one reason code and a short message. The
 * output is first reduced to the lines a terminal would show, and apt's progress lines are
 * dropped. Rules built on regular expressions then look at what remains in a fixed order, and the
 * first to return a verdict decides. Their shared search runs backwards from the end, which
 * favours the latest report. When no rule matches, the message is made of the last lines, or of
 * the exit status when nothing was printed.
 */
#include "k6failurereason.h"

#include "yb2core/yb2process.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <optional>

namespace {

// In the order of K6FailureReason::codes().
enum Code { Download, Dependency, MaintainerScript, Conffile, Lock, DiskFull, Timeout, Unknown };

// How many of the last lines a message of unknown cause keeps.
const int UnknownLines = 3;

bool startsWithAny(const QString &line, const QStringList &starts)
{
    return std::any_of(starts.cbegin(), starts.cend(), [&line](const QString &start) { return line.startsWith(start); });
}

// Lines that only show apt at work; they never say what went wrong.
bool isProgress(const QString &line)
{
    static const QStringList starts{
        QStringLiteral("Script started on "),          QStringLiteral("Script done on "),
        QStringLiteral("Reading package lists..."),    QStringLiteral("Building dependency tree..."),
        QStringLiteral("Reading state information..."), QStringLiteral("(Reading database ..."),
        QStringLiteral("WARNING: apt does not have a stable CLI interface"),
    };
    return startsWithAny(line, starts);
}

// Lines that follow every failure of dpkg, whatever its cause.
bool isGeneric(const QString &line)
{
    // lastLines() skips these lines so that its few places go to lines that tell more.
    return line.startsWith(QLatin1String("E: Sub-process ")) || line == QLatin1String("Errors were encountered while processing:")
        || line.contains(QLatin1String("ordering was unable to handle the media swap"));
}

// What dpkg and apt print about their own work, as opposed to what a
// maintainer script printed.
bool isPackageTool(const QString &line)
{
    // scriptFailed() uses these prefixes to decide whether the line above dpkg's report is the
    // script's own. A prefix added here keeps the lines that start with it out of the message.
    static const QStringList starts{
        QStringLiteral("dpkg:"),        QStringLiteral("Preparing to unpack "), QStringLiteral("Unpacking "),
        QStringLiteral("Setting up "),  QStringLiteral("Removing "),            QStringLiteral("Purging "),
        QStringLiteral("Processing "),  QStringLiteral("Selecting "),           QStringLiteral("Get:"),
        QStringLiteral("Fetched "),     QStringLiteral("debconf:"),             QStringLiteral("Errors were "),
    };
    return startsWithAny(line, starts);
}

// Cuts the three characters of a leading "E: " or "W: ", so "E: Broken packages" becomes "Broken
// packages"; other lines come back unchanged.
QString withoutLevel(const QString &line)
{
    if (line.startsWith(QLatin1String("E: ")) || line.startsWith(QLatin1String("W: ")))
        return line.mid(3);
    return line;
}

QString bounded(const QString &message)
{
    if (message.size() <= K6FailureReason::MessageLimit)
        return message;
    // The ellipsis takes one place of the limit: a message of 350 characters becomes its first 299
    // and the ellipsis, 300 in all.
    return message.left(K6FailureReason::MessageLimit - 1) + QChar(0x2026);
}

// "/var/cache/apt/archives/tinyb_1.1_all.deb" -> "tinyb"
QString packageOfArchive(const QString &path)
{
    // A path without a slash is taken whole, and so is a file name without an underscore.
    const QString file = path.section(QLatin1Char('/'), -1);
    return file.section(QLatin1Char('_'), 0, 0);
}

// The first capture of the last line that matches, searching back from before.
std::optional<QRegularExpressionMatch> lastMatch(const QStringList &lines, const QRegularExpression &pattern,
                                                 int before = -1, int *at = nullptr)
{
    // The bound is exclusive: the search starts at before - 1, and a negative before means the
    // whole list. Without a match, at keeps its old value, so it only means something after a
    // match.
    for (int i = (before < 0 ? lines.size() : before) - 1; i >= 0; --i) {
        QRegularExpressionMatch match = pattern.match(lines.at(i));
        if (match.hasMatch()) {
            if (at)
                *at = i;
            return match;
        }
    }
    return std::nullopt;
}

using Verdict = std::optional<K6FailureReason>;

// The result is engaged whatever the arguments, which is why of() may dereference it directly. The
// code doubles as the index into codes(): Lock is 4 and gives "lock".
Verdict verdict(Code code, const QString &message)
{
    return K6FailureReason{K6FailureReason::codes().at(code), bounded(message)};
}

// "Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 1234 (apt)".
// apt waits for the lock on a terminal, so a lock that stays held shows as
// that line being rewritten until the time limit ends the wait.
Verdict lockHeld(const QStringList &lines, bool timedOut)
{
    // The lazy path group leaves the full stop that ends the sentence out of the path. The process
    // name is optional; without it the third capture is empty.
    static const QRegularExpression held(
        QStringLiteral("Could not get lock (\\S+?)\\.? It is held by process (\\d+)(?: \\(([^)]*)\\))?"));
    static const QRegularExpression refused(QStringLiteral("^E: (Could not get lock|Unable to acquire the dpkg|Unable to lock)"));
    const bool failed = lastMatch(lines, refused).has_value();
    // A waiting message without "E: " counts only when the time limit struck while it was the last
    // line. Anywhere else apt went on after it, so the lock was not what ended the run.
    if (!failed && !(timedOut && !lines.isEmpty() && lines.last().contains(QLatin1String("Could not get lock"))))
        return std::nullopt;
    const auto match = lastMatch(lines, held);
    if (!match)
        return verdict(Lock, QStringLiteral("dpkg is held by another process"));
    const QString path = match->captured(1);
    // The example above gives "1234 apt", and so the message "dpkg is held by another process (pid
    // 1234 apt)".
    const QString holder = match->captured(3).isEmpty() ? match->captured(2)
                                                         : match->captured(2) + QLatin1Char(' ') + match->captured(3);
    const QString what = path.startsWith(QLatin1String("/var/lib/dpkg/")) ? QStringLiteral("dpkg") : path;
    return verdict(Lock, QStringLiteral("%1 is held by another process (pid %2)").arg(what, holder));
}

Verdict diskFull(const QStringList &lines)
{
    static const QRegularExpression noSpace(QStringLiteral("No space left on device"));
    static const QRegularExpression notEnough(QStringLiteral("You don't have enough free space in (\\S+?)\\.?$"));
    // apt's check before it starts names the directory that is short of space, so it is preferred
    // to a write that failed later.
    if (const auto match = lastMatch(lines, notEnough))
        return verdict(DiskFull, QStringLiteral("Not enough free space in %1").arg(match->captured(1)));
    int at = -1;
    if (!lastMatch(lines, noSpace, -1, &at))
        return std::nullopt;
    static const QRegularExpression fetch(QStringLiteral("Failed to fetch (\\S+)"));
    // Only the line that reports the full disk is tested here, so a failed fetch elsewhere in the
    // output is not blamed on the disk.
    if (const auto match = fetch.match(lines.at(at)); match.hasMatch())
        return verdict(DiskFull, QStringLiteral("No space left on device while downloading %1")
                                     .arg(match.captured(1).section(QLatin1Char('/'), -1)));
    static const QRegularExpression archive(QStringLiteral("error processing archive (\\S+) \\(--unpack\\)"));
    static const QRegularExpression package(QStringLiteral("error processing package (\\S+) \\(--(\\w+)\\)"));
    // dpkg names the archive or package on a line above the error itself. Since the bound is
    // exclusive, at + 1 makes the search begin at the error's own line and go up from there,
    // leaving out later failures.
    const int from = at + 1;
    if (const auto match = lastMatch(lines, archive, from))
        return verdict(DiskFull,
                       QStringLiteral("No space left on device while unpacking %1").arg(packageOfArchive(match->captured(1))));
    if (const auto match = lastMatch(lines, package, from))
        return verdict(DiskFull, QStringLiteral("No space left on device while processing %1 (%2)")
                                     .arg(match->captured(1), match->captured(2)));
    return verdict(DiskFull, withoutLevel(lines.at(at)));
}

// dpkg asks what to do with a configuration file the admin changed; with no
// one to answer, it reads the end of its input or waits until the time limit.
Verdict conffileQuestion(const QStringList &lines, bool timedOut)
{
    static const QRegularExpression endOfFile(QStringLiteral("end of file on stdin at conffile prompt"));
    static const QRegularExpression prompt(QStringLiteral("\\(Y/I/N/O/D/Z\\) \\[default=\\w\\] \\?"));
    const bool unanswered = lastMatch(lines, endOfFile).has_value();
    // The prompt must be the last line: had it been answered, more output would normally follow,
    // and the time limit would have another cause.
    if (!unanswered && !(timedOut && !lines.isEmpty() && prompt.match(lines.last()).hasMatch()))
        return std::nullopt;
    // Anchored at both ends, so the quotes around the path are dropped and a path with spaces is
    // captured whole.
    static const QRegularExpression file(QStringLiteral("^Configuration file '(.+)'$"));
    const auto match = lastMatch(lines, file);
    const QString which = match ? match->captured(1) : QStringLiteral("a configuration file");
    return verdict(Conffile, unanswered
                       ? QStringLiteral("dpkg asked what to do with %1, changed on this system, and got no answer").arg(which)
                       : QStringLiteral("dpkg asked what to do with %1, changed on this system, and waited for an "
                                        "answer until the time limit")
                             .arg(which));
}

// "E: Failed to fetch http://host/pool/tinya_1.1_all.deb  404  File not found [IP: 127.0.0.1 80]"
Verdict downloadFailed(const QStringList &lines)
{
    static const QRegularExpression failed(QStringLiteral("Failed to fetch (\\S+)\\s*(.*)$"));
    const auto match = lastMatch(lines, failed);
    if (!match) {
        static const QRegularExpression unable(QStringLiteral("^E: Unable to fetch some archives"));
        // Only the matched words are reported; whatever apt adds after them on the same line is
        // left out.
        if (const auto some = lastMatch(lines, unable))
            return verdict(Download, withoutLevel(some->captured(0)));
        return std::nullopt;
    }
    const QString file = match->captured(1).section(QLatin1Char('/'), -1);
    QString why = match->captured(2);
    why.remove(QRegularExpression(QStringLiteral("\\s*\\[IP: [^]]*\\]")));
    why = why.simplified();
    if (why.contains(QLatin1String("Hash Sum mismatch"), Qt::CaseInsensitive))
        return verdict(Download, QStringLiteral("Hash sum mismatch for %1").arg(file));
    if (why.isEmpty())
        return verdict(Download, QStringLiteral("Download of %1 failed").arg(file));
    // Both values go into one arg() call, which fills the two places in a single pass. With
    // chained calls, a file name containing "%2b" would have its "%2" taken for the second place.
    return verdict(Download, QStringLiteral("Download of %1 failed: %2").arg(file, why));
}

// " depbreak : Depends: tinyc (>= 2.0) but 1.0 is to be installed", under
// "The following packages have unmet dependencies:".
Verdict dependencyBroken(const QStringList &lines)
{
    // The anchor works because screenLines() has trimmed apt's indentation. The example above
    // becomes "depbreak depends on tinyc (>= 2.0) but 1.0 is to be installed".
    static const QRegularExpression unmet(
        QStringLiteral("^(\\S+) : (Depends|Pre-Depends|PreDepends|Breaks|Conflicts|Recommends): (.+)$"));
    int at = -1;
    if (lastMatch(lines, unmet, -1, &at)) {
        // Each relation the pattern accepts needs an entry here; value() returns an empty string
        // for a missing one, and the message would lose its verb.
        static const QHash<QString, QString> verbs{
            {QStringLiteral("Depends"), QStringLiteral("depends on")},
            {QStringLiteral("Pre-Depends"), QStringLiteral("pre-depends on")},
            {QStringLiteral("PreDepends"), QStringLiteral("pre-depends on")},
            {QStringLiteral("Breaks"), QStringLiteral("breaks")},
            {QStringLiteral("Conflicts"), QStringLiteral("conflicts with")},
            {QStringLiteral("Recommends"), QStringLiteral("recommends")},
        };
        // The first of the lines apt lists together is the one to report.
        while (at > 0 && unmet.match(lines.at(at - 1)).hasMatch())
            --at;
        const QRegularExpressionMatch first = unmet.match(lines.at(at));
        return verdict(Dependency,
                       QStringLiteral("%1 %2 %3").arg(first.captured(1), verbs.value(first.captured(2)), first.captured(3)));
    }
    // dpkg gives the details on the following line, which is appended if there is one. The lazy
    // package group drops the final colon but keeps an architecture: "tinya:amd64:" is captured as
    // "tinya:amd64".
    static const QRegularExpression dpkgProblem(QStringLiteral("dependency problems prevent (\\w+) of (\\S+?):?$"));
    if (const auto match = lastMatch(lines, dpkgProblem, -1, &at)) {
        const QString detail = at + 1 < lines.size() ? lines.at(at + 1) : QString();
        return verdict(Dependency, QStringLiteral("dpkg: dependency problems prevent %1 of %2%3")
                                       .arg(match->captured(1), match->captured(2),
                                            detail.isEmpty() ? QString() : QStringLiteral(": ") + detail));
    }
    static const QRegularExpression held(QStringLiteral("^E: Held packages were changed"));
    if (lastMatch(lines, held)) {
        // indexOf() needs the whole line to be equal and returns -1 when the heading is absent;
        // the message then goes without names. Otherwise the line right below the heading supplies
        // them.
        const int list = int(lines.indexOf(QStringLiteral("The following held packages will be changed:")));
        const QString names = list >= 0 && list + 1 < lines.size() ? lines.at(list + 1) : QString();
        return verdict(Dependency, names.isEmpty() ? QStringLiteral("apt would have to change held packages")
                                                   : QStringLiteral("apt would have to change held packages: %1").arg(names));
    }
    // These summaries name no package, so they are tried only after the rules that can.
    static const QRegularExpression general(
        QStringLiteral("^E: (Unable to correct problems, you have held broken packages|Unmet dependencies|Broken packages)"));
    if (const auto match = lastMatch(lines, general))
        return verdict(Dependency, withoutLevel(match->captured(0)));
    return std::nullopt;
}

// "installed failpost package post-installation script subprocess returned error exit status 1";
// the line before dpkg's report, when dpkg did not print it, is the script's own.
Verdict scriptFailed(const QStringList &lines)
{
    // The exit status and the signal are alternatives, so an empty third capture means that the
    // script was killed and the fourth holds the signal. The example above yields "failpost's
    // post-installation script failed with exit status 1".
    static const QRegularExpression failed(QStringLiteral(
        "(?:(?:installed|new|old) )?(\\S+) package ([a-z]+-[a-z]+) script subprocess "
        "(?:returned error exit status (\\d+)|was killed by signal \\(([^)]*)\\))"));
    int at = -1;
    const auto match = lastMatch(lines, failed, -1, &at);
    if (!match)
        return std::nullopt;
    QString message = match->captured(3).isEmpty()
        ? QStringLiteral("%1's %2 script was killed by signal (%3)").arg(match->captured(1), match->captured(2), match->captured(4))
        : QStringLiteral("%1's %2 script failed with exit status %3").arg(match->captured(1), match->captured(2), match->captured(3));
    // Steps up over dpkg's own heading, when there is one, to reach what the script printed last.
    // With "boom", "dpkg: error processing package failpost (--configure):" and the report at
    // indexes 1, 2 and 3, said goes from 3 to 2 and "boom" is added.
    int said = at;
    if (said > 0 && lines.at(said - 1).startsWith(QLatin1String("dpkg: error processing ")))
        --said;
    // After a silent script the line above is dpkg's, for instance "Setting up failpost", and the
    // message stays at one line.
    if (said > 0 && !isPackageTool(lines.at(said - 1)))
        message += QLatin1Char('\n') + lines.at(said - 1);
    return verdict(MaintainerScript, message);
}

// Collects up to count lines from the end, prepending each so that they keep their printed order.
QString lastLines(const QStringList &lines, int count)
{
    QStringList kept;
    for (int i = lines.size() - 1; i >= 0 && kept.size() < count; --i) {
        if (!isGeneric(lines.at(i)))
            kept.prepend(lines.at(i));
    }
    // When every line is generic, the last ones are shown all the same, since they are all there
    // is. With two lines and a count of three, max() holds the start at 0.
    if (kept.isEmpty())
        kept = lines.mid(std::max(0, int(lines.size()) - count));
    return kept.join(QLatin1Char('\n'));
}

} // namespace

K6FailureReason K6FailureReason::of(const QByteArray &output, int exitStatus, bool timedOut)
{
    QStringList lines = screenLines(output);
    // This has to come before the rules: two of them test the last line, and a closing "Script
    // done on" would hide the prompt or the lock message they look for.
    lines.erase(std::remove_if(lines.begin(), lines.end(), isProgress), lines.end());

    // Both waits can end in a timeout, so they are asked first; otherwise they would be reported
    // as a plain timeout.
    Verdict found = lockHeld(lines, timedOut);
    if (!found)
        found = conffileQuestion(lines, timedOut);
    // Setting found here also keeps the rules below from running, so a command stopped at its
    // limit is not blamed on some earlier error line.
    if (!found && timedOut)
        found = verdict(Timeout, lines.isEmpty() ? QStringLiteral("apt was stopped at its time limit")
                                                 : QStringLiteral("apt was stopped at its time limit; its last line: %1")
                                                       .arg(lines.last()));
    // A download that ran out of space also prints "Failed to fetch", so diskFull has to come
    // before downloadFailed.
    for (Verdict (*rule)(const QStringList &) : {diskFull, downloadFailed, dependencyBroken, scriptFailed}) {
        if (!found)
            found = rule(lines);
    }
    if (found)
        return *found;
    // The exit status is used only here, where there is no line to show; a negative one is
    // reported as an abnormal end.
    if (lines.isEmpty())
        return *verdict(Unknown, exitStatus < 0 ? QStringLiteral("apt did not end normally and printed nothing")
                                                : QStringLiteral("apt ended with exit status %1 and printed nothing")
                                                      .arg(exitStatus));
    return *verdict(Unknown, lastLines(lines, UnknownLines));
}

const QStringList &K6FailureReason::codes()
{
    // The order must match the Code enum, because verdict() looks a code up by its position.
    static const QStringList all{QStringLiteral("download"),  QStringLiteral("dependency"),
                                 QStringLiteral("maintainer-script"),
                                 QStringLiteral("conffile"),  QStringLiteral("lock"),
                                 QStringLiteral("disk-full"), QStringLiteral("timeout"),
                                 QStringLiteral("unknown")};
    return all;
}

QStringList K6FailureReason::screenLines(const QByteArray &output)
{
    const QString text = YB2Process::text(output);
    QString plain;
    plain.reserve(text.size());
    // Escapes are removed from the whole text before it is split into lines. Each branch leaves i
    // on the last character of its sequence, and the loop's own increment moves past it.
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QChar(0x1b)) {
            // An escape as the very last character gets a null kind and falls to the final branch,
            // which ends the loop.
            const QChar kind = i + 1 < text.size() ? text.at(i + 1) : QChar();
            if (kind == QLatin1Char('[')) {
                // CSI: parameters, then one final byte from '@' to '~'.
                i += 2;
                // For ESC [31m this skips "3" and "1" and stops on "m". A sequence cut off by the
                // end of the output just runs to the end.
                while (i < text.size() && (text.at(i).unicode() < 0x40 || text.at(i).unicode() > 0x7e))
                    ++i;
            } else if (kind == QLatin1Char(']')) {
                // OSC: up to BEL or ESC backslash.
                i += 2;
                while (i < text.size() && text.at(i) != QChar(0x07)
                       && !(text.at(i) == QChar(0x1b) && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\\')))
                    ++i;
                // Moves from the ESC to its backslash, which would otherwise be kept as text.
                if (i < text.size() && text.at(i) == QChar(0x1b))
                    ++i;
            } else if (kind == QLatin1Char('(') || kind == QLatin1Char(')')) {
                i += 2; // character set selection: ESC ( B
            } else {
                ++i; // ESC 7, ESC 8, ESC M...
            }
            continue;
        }
        // Other control characters below 0x20, such as a backspace or a bell, are dropped; line
        // feeds and carriage returns must survive for the splitting below.
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t') || c.unicode() >= 0x20)
            plain.append(c);
    }

    QStringList lines;
    for (const QString &line : plain.split(QLatin1Char('\n'))) {
        // Each carriage return starts the line over; apt blanks what it rewrites.
        const QStringList rewrites = line.split(QLatin1Char('\r'));
        // Takes the last rewrite that is not blank: "10%", "50%" and a run of spaces, each
        // followed by a carriage return, give "50%". The empty piece after a line's closing
        // carriage return is passed over in the same way.
        for (int i = rewrites.size() - 1; i >= 0; --i) {
            const QString shown = rewrites.at(i).trimmed();
            if (!shown.isEmpty()) {
                lines << shown;
                break;
            }
        }
    }
    return lines;
}
