/*
 * Builds and runs apt command lines that install, reinstall, purge and refresh, and reads apt's
 * printed output for progress. Runs that need a live display go through `script`, which gives apt
 * a terminal; meanwhile an onPoll callback turns the output into a rate for m_queue. Refreshes
 * asked for through aptUpdate are shared: concurrent callers wait for one refreshNow run, guarded
 * by m_refreshMutex. When the lists are to be cleared, they are moved aside before the refresh,
 * and refreshLists puts them back or drops them afterwards.
 */
#include "k6common.h"

#include "k6aptprogress.h"
#include "k6failurereason.h"

#include "yb2core/yb2process.h"
#include "yb2core/yb2safepath.h"
#include "yb2core/yb2utils.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <limits>

namespace {

// "apt update" exits 0 even when every download failed unless told otherwise.
const QStringList UpdateArguments = {QStringLiteral("update"), QStringLiteral("-y"), QStringLiteral("-o"),
                                     QStringLiteral("APT::Update::Error-Mode=any")};

// The percentage apt prints in front of "% [" in its download display. The three
// bytes before may hold a carriage return and a one-digit percentage.
bool percentBeforeBracket(const QByteArray &output, int &percent, int &at)
{
    // The last display wins, since apt redraws its line in place. at is left on the percent sign,
    // so the opening bracket is at at + 2.
    at = output.lastIndexOf("% [");
    // Covers no match (-1) as well as a match too near the start; percent then keeps the caller's
    // value.
    if (at <= 3)
        return false;
    QString text = QString::fromUtf8(output.mid(at - 3, 3).trimmed());
    text.remove(QLatin1Char('%'));
    // The bytes "%\r5" lose the percent sign and leave the single piece "5", while "100" passes
    // through whole. Text that is no number gives 0.
    const QStringList pieces = text.split(QLatin1Char('\r'), Qt::SkipEmptyParts);
    percent = pieces.isEmpty() ? 0 : pieces.last().trimmed().toInt();
    return true;
}

// Counts the lines that start with prefix; package is the word at wordIndex of
// the last of them, without apt's download marker when noise says so.
int lastPackageOf(QString &package, const QStringList &lines, const QString &prefix, int wordIndex,
                  const QString &noise = QString())
{
    package.clear();
    int count = 0;
    for (const QString &line : lines) {
        if (!line.startsWith(prefix))
            continue;
        ++count;
        QString cleaned = line;
        if (!noise.isEmpty())
            cleaned.remove(noise);
        const QStringList pieces = cleaned.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // A matching line cut off before its package word is still counted, but the package found
        // on an earlier line stays.
        if (pieces.size() > wordIndex)
            package = pieces.at(wordIndex);
    }
    return count;
}

} // namespace

using namespace HXProtocol;

QString K6Common::shellQuoted(const QString &word)
{
    QString quoted = word;
    // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
    // quote added and the quoting reopened: it's becomes 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString K6Common::installCommand(const QString &verb) const
{
    // This is one string for the shell behind `script -c`, and that shell strips the double
    // quotes. aptReinstall passes its arguments without a shell and so leaves them out.
    return QStringLiteral("apt ") + verb + QLatin1Char(' ') + aptSafetyOptions().join(QLatin1Char(' '))
        + QStringLiteral(" -o Dpkg::Options::=\"--force-confmiss\" -y");
}

void K6Common::updateProgress(int step, int rate)
{
    m_step = step;
    m_rate = rate;
    m_queue.updateCurrent(step, rate);
}

// percent and package come from the newest download display; the return value answers a separate
// question, whether dpkg has begun reading its database.
bool K6Common::aptDownloading(int &percent, QString &package, const QByteArray &output)
{
    percent = 0;
    package.clear();
    int at = -1;
    if (percentBeforeBracket(output, percent, at)) {
        const QString rest = YB2Process::text(output.mid(at + 2));
        // One bracket per worker, side by side: "[3 tinya 1,234 B/5,000 B 25%]"
        // is apt's item number, then the package. A worker that names no item
        // ("[Waiting for headers]", "[Connecting to HOST (ADDRESS)]") has no number.
        int open = 0;
        // Stops at the first worker with a numbered item. In "[Waiting for headers] [3 tinya 1,234
        // B/5,000 B 25%]" the word Waiting is no number, so the scan moves on and yields tinya.
        while (open < rest.size() && rest.at(open) == QLatin1Char('[') && package.isEmpty()) {
            const int close = rest.indexOf(QLatin1Char(']'), open);
            // The display was caught half written; package stays empty rather than holding a
            // clipped name.
            if (close < 0)
                break;
            const QStringList pieces = rest.mid(open + 1, close - open - 1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            bool numbered = false;
            if (pieces.size() > 1)
                pieces.at(0).toUInt(&numbered);
            if (numbered)
                package = pieces.at(1);
            open = close + 1;
            while (open < rest.size() && rest.at(open) == QLatin1Char(' '))
                ++open;
        }
    }
    return output.contains("(Reading database ... ");
}

int K6Common::aptUnpacking(QString &package, const QStringList &lines)
{
    // In "Unpacking tinya (1.0) ..." word 1 is tinya.
    return lastPackageOf(package, lines, QStringLiteral("Unpacking "), 1);
}

int K6Common::aptSettingUp(QString &package, const QStringList &lines)
{
    // The prefix itself takes two words, so the name is word 2; the marker is cut out first
    // because its words would shift that index.
    return lastPackageOf(package, lines, QStringLiteral("Setting up "), 2, QStringLiteral("[Waiting for headers]"));
}

bool K6Common::aptAmounts(int &amount, const QStringList &lines)
{
    // "2 upgraded, 1 newly installed, 0 to remove and 5 not upgraded."
    bool found = false;
    for (const QString &line : lines) {
        if (!line.contains(QLatin1String("upgraded,")) || !line.contains(QLatin1String("newly installed,"))
            || !line.contains(QLatin1String("to remove and")) || !line.contains(QLatin1String("not upgraded.")))
            continue;
        const QStringList pieces = line.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (pieces.size() > 2) {
            // The sum of two ints can pass the range of int; apt's counts never do.
            const qint64 sum = qint64(pieces.at(0).toInt()) + pieces.at(2).toInt();
            // For the sample line, pieces 0 and 2 are "2" and "1", so amount becomes 3; removals
            // are not counted. A later matching line overrides an earlier one, and without a match
            // amount is left alone.
            amount = int(std::clamp<qint64>(sum, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
            found = true;
        }
    }
    return found;
}

void K6Common::removeSourcesList()
{
    // Moved aside rather than deleted: if the refresh that follows fails, apt would
    // otherwise be left with no lists at all and find nothing to upgrade.
    const QDir lists(m_settings.listsDir);
    if (!lists.exists())
        return;
    QDir().mkpath(m_settings.savedListsDir);
    const QStringList entries = lists.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : entries) {
        // The lock file stays where apt expects it. isFile also drops the pipes, sockets and
        // dangling links that QDir::System lets in.
        if (name == QLatin1String("lock") || !QFileInfo(lists.filePath(name)).isFile())
            continue;
        const QString saved = QDir(m_settings.savedListsDir).filePath(name);
        // QFile::rename does not overwrite, so a file saved by an earlier run has to go first.
        QFile::remove(saved);
        QFile::rename(lists.filePath(name), saved);
    }
}

void K6Common::restoreSourcesList(bool refreshed)
{
    QDir saved(m_settings.savedListsDir);
    if (!saved.exists())
        return;
    // After a failed refresh the saved lists replace whatever it left under the same names. After
    // a good one they are outdated and simply go with the directory below.
    if (!refreshed) {
        const QStringList entries = saved.entryList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QString &name : entries) {
            const QString target = QDir(m_settings.listsDir).filePath(name);
            QFile::remove(target);
            QFile::rename(saved.filePath(name), target);
        }
    }
    saved.removeRecursively();
}

// `script` opens its log following a link; none can be there when the check
// passed, since only root may add a name to the directory.
QString K6Common::typescriptFile() const
{
    QDir().mkpath(m_settings.cacheDir.absolutePath());
    const QString typescript = m_settings.typescriptFile();
    // A refused path costs only the log: apt still runs, with `script` writing to /dev/null.
    return YB2SafePath::mayWrite(typescript) ? typescript : QStringLiteral("/dev/null");
}

const QHash<QString, QString> &K6Common::nonInteractive()
{
    static const QHash<QString, QString> environment{{QStringLiteral("DEBIAN_FRONTEND"), QStringLiteral("noninteractive")}};
    return environment;
}

// aptReinstall passes these on as separate arguments, while installCommand joins them with blanks
// for a shell. An entry must therefore hold no blanks and nothing a shell would interpret.
QStringList K6Common::aptSafetyOptions() const
{
    // Never stop at dpkg's conffile question: keep what the admin changed.
    QStringList options{QStringLiteral("--fix-missing")};
    if (m_settings.allowUnauthenticated)
        options << QStringLiteral("--allow-unauthenticated");
    options << QStringLiteral("-o") << QStringLiteral("Dpkg::Options::=--force-confdef") << QStringLiteral("-o")
            << QStringLiteral("Dpkg::Options::=--force-confold");
    return options;
}

bool K6Common::aptUpdate(QString *errorText)
{
    std::unique_lock<std::mutex> lock(m_refreshMutex);
    if (m_refreshing) {
        const quint64 running = m_refreshes;
        // Waits for the count to move, not for m_refreshing to clear. If another refresh starts
        // before this thread wakes, the flag is true again, but a count gone from 4 to 5 still
        // shows that the awaited one ended.
        m_refreshEnded.wait(lock, [this, running] { return m_refreshes != running; });
    } else {
        m_refreshing = true;
        // Released for the long apt run, so that other callers can get in, see m_refreshing and
        // wait.
        lock.unlock();
        QString error;
        const bool refreshed = refreshNow(&error);
        lock.lock();
        // Flag, count and outcome change under the same lock before the wake-up, so a waiter never
        // sees a new count with an old result.
        m_refreshing = false;
        ++m_refreshes;
        m_refreshed = refreshed;
        m_refreshError = error;
        m_refreshEnded.notify_all();
    }
    if (errorText && !m_refreshError.isEmpty())
        *errorText = m_refreshError;
    return m_refreshed;
}

void K6Common::waitWhileRefreshing()
{
    std::unique_lock<std::mutex> lock(m_refreshMutex);
    // The mutex is released on return, so a new refresh may begin right afterwards.
    m_refreshEnded.wait(lock, [this] { return !m_refreshing; });
}

bool K6Common::refreshNow(QString *errorText)
{
    // Reads and resets the flag in one step, so a request to clear the lists is taken up by one
    // refresh or repair, not by both.
    const bool clearLists = m_clearLists.exchange(false);
    if (clearLists)
        removeSourcesList();
    updateProgress(StepUpdating, 0);

    int percent = 0;
    YB2Process::Options options;
    options.mergeChannels = true;
    options.environment = nonInteractive();
    options.finishTimeout = -1;
    options.onPoll = [this, &percent](const QByteArray &output) {
        int found = 0;
        int at = -1;
        // percent outlives the single poll: output without a display repeats the last figure
        // instead of falling back to 0.
        if (percentBeforeBracket(output, found, at))
            percent = found;
        percent = std::clamp(percent, 0, 100);
        updateProgress(StepUpdating, percent);
    };
    const YB2Process::Result result = refreshLists(clearLists, true, options);
    const bool refreshed = result.succeeded();
    if (!refreshed) {
        // If `script` never started there is no output to quote; the caller gets false and an
        // unchanged errorText.
        if (errorText && result.started)
            *errorText = YB2Process::tail(result.output);
        return false;
    }
    updateProgress(StepUpdating, 100);
    return true;
}

YB2Process::Result K6Common::refreshLists(bool clearLists, bool throughTerminal, const YB2Process::Options &options)
{
    // -e makes `script` pass on apt's exit code; without it a failed update would look like a
    // success and the saved lists would be dropped. refreshNow needs the terminal for apt's
    // percentages, aptRepair does without.
    const YB2Process::Result result = throughTerminal
        ? YB2Process::run(QStringLiteral("script"),
                          {QStringLiteral("-e"), QStringLiteral("-O"), QStringLiteral("/dev/null"), QStringLiteral("-c"),
                           QStringLiteral("apt ") + UpdateArguments.join(QLatin1Char(' '))},
                          options)
        : YB2Process::run(QStringLiteral("apt"), UpdateArguments, options);
    if (clearLists)
        restoreSourcesList(result.succeeded());
    return result;
}

void K6Common::runClosing(const QList<ClosingCommand> &commands, const YB2Process::Options &options, int step)
{
    // Results are not looked at, so each command runs whatever became of the one before. A rate of
    // 0 reports nothing: in aptRepair "apt clean" stays silent and autoclean then reports 60.
    for (const ClosingCommand &command : commands) {
        YB2Process::Options timed = options;
        timed.finishTimeout = command.finishTimeout;
        YB2Process::run(command.program, command.arguments, timed);
        if (command.rate > 0)
            updateProgress(step, command.rate);
    }
}

bool K6Common::aptExecute(QJsonObject &result, const QString &package, int action)
{
    QString oldStatus;
    QString oldVersion;
    // Has to be read before apt runs, or the old status would already be the new one.
    dpkgStatus(package, oldStatus, oldVersion);
    return aptExecute(result, package, action, oldStatus, oldVersion);
}

bool K6Common::aptExecute(QJsonObject &result, const QString &package, int action, const QString &oldStatus,
                          const QString &oldVersion)
{
    m_rate = 0;
    // An action out of range becomes an install, and the result then reports ActionInstall rather
    // than the number passed in.
    if (action < ActionInstall || action > ActionRemove)
        action = ActionInstall;

    QString command;
    if (action == ActionRemove)
        command = QStringLiteral("apt purge -y");
    else
        command = installCommand(action == ActionReinstall ? QStringLiteral("reinstall") : QStringLiteral("install"));
    // The -- keeps a name with a leading dash from being read as an option.
    command += QStringLiteral(" -- ") + shellQuoted(package);

    K6AptProgress machine;
    YB2Process::Options options;
    options.mergeChannels = true;
    options.environment = nonInteractive();
    options.finishTimeout = -1;
    options.onPoll = [this, &machine](const QByteArray &output) {
        const int rate = machine.step(output);
        m_rate = rate;
        m_queue.setCurrentRate(rate);
    };

    YB2Process::Result run;
    // A name that is not a package name never reaches the shell: it fails like a
    // command that could not start.
    if (isPackageName(package))
        run = YB2Process::run(
            QStringLiteral("script"),
            {QStringLiteral("-e"), QStringLiteral("-O"), typescriptFile(), QStringLiteral("-c"), command}, options);

    bool ok = false;
    if (run.started) {
        YB2TRACE(machine.package(), run.exitCode);
        if (run.succeeded()) {
            ok = true;
            m_rate = 100;
            m_queue.markCurrentDone();
        }
    }

    QString newStatus;
    QString newVersion;
    // Read again after a failure too, since apt may have changed the package before it stopped.
    dpkgStatus(package, newStatus, newVersion);
    result.insert(QStringLiteral("package"), package);
    result.insert(QStringLiteral("action"), action);
    result.insert(QStringLiteral("times"), double(run.elapsedMs));
    result.insert(QStringLiteral("oldstatus"), oldStatus);
    result.insert(QStringLiteral("oldversion"), oldVersion);
    result.insert(QStringLiteral("newstatus"), newStatus);
    result.insert(QStringLiteral("newversion"), newVersion);
    if (!ok) {
        // Stands when nothing ran; a run that started gets its reason from its output and exit
        // code instead.
        K6FailureReason reason{QStringLiteral("unknown"), QStringLiteral("apt could not be started")};
        if (run.started) {
            result.insert(QStringLiteral("errmsg"), YB2Process::tail(run.output));
            reason = K6FailureReason::of(run.output, run.exitCode, !run.finished);
        } else if (!isPackageName(package)) {
            // The name can be of any length; cutting it to half of MessageLimit leaves room for
            // the prefix.
            reason.message = QStringLiteral("not a package name: ") + package.left(K6FailureReason::MessageLimit / 2);
        }
        result.insert(QStringLiteral("reason"), reason.code);
        result.insert(QStringLiteral("message"), reason.message);
    }
    return ok;
}
