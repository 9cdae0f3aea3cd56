/*
 * Follows an upgrade pass by polling the service through m_ask, and prints its progress and its
 * result. run asks for progress and the busy flag until the pass is over and gives the frames to
 * show; then record fetches the finished pass from the history, and the closing lines and exit
 * status come from that. m_shown carries the last output from frame to frame, so repeats are
 * dropped and a longer bar is blanked out. An interrupt stops the following but not the pass.
 */
#include "ctlpassfollower.h"

#include "ctlcommandline.h"
#include "ctldpkglock.h"
#include "ctlpasssummary.h"
#include "hxprotocol.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <chrono>
#include <csignal>
#include <thread>

using namespace HXProtocol;

namespace {

constexpr int PollMs = 500;
constexpr int BarWidth = 30;
// A pass that never shows as busy within this time was not started.
constexpr int StartGraceMs = 5000;
// How long the progress must stand still before the dpkg lock is looked at.
constexpr int StallMs = 2000;
// The record of a pass is complete a moment after the engine parks.
constexpr int RecordGraceMs = 15000;
// The newest passes searched for the one a request started.
constexpr int RecentPasses = 20;

// A signal handler may do very little, so it just sets this flag and run does the printing and
// returning.
volatile std::sig_atomic_t interrupted = 0;

extern "C" void onInterrupt(int)
{
    interrupted = 1;
}

const struct StepName
{
    Step step;
    const char *name;
} StepNames[] = {
    {StepIdle, "idle"},
    {StepParked, "idle"},
    {StepInstalling, "upgrading packages"},
    {StepUpdating, "refreshing package lists"},
    {StepRepairing, "repairing the package system"},
    {StepFinishing, "finishing"},
    {StepWaitingForOther, "waiting for another installer"},
    {StepHealthCheck, "running the health checks"},
    {StepRollingBack, "rolling back what broke the health checks"},
    {StepDone, "done"},
    {StepListing, "listing upgradable packages"},
    {StepDownloading, "downloading packages"},
};

QString stateName(int state)
{
    for (const StepName &known : StepNames) {
        if (known.step == state)
            return QLatin1String(known.name);
    }
    // A step without a row in StepNames still shows, by its number.
    return QStringLiteral("step %1").arg(state);
}

QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)) + QLatin1Char('\n');
}

QDateTime startOf(const QJsonObject &pass)
{
    return QDateTime::fromString(pass.value(QStringLiteral("start")).toString(), Qt::ISODate);
}

// JSON numbers are read as doubles. A missing id becomes -1, which runningPassId and record take
// as "no pass known".
qint64 idOf(const QJsonObject &pass)
{
    return qint64(pass.value(QStringLiteral("id")).toDouble(-1));
}

} // namespace

CtlPassFollower::CtlPassFollower(Ask ask, Display display, bool json, QString followAgain, FILE *out, FILE *err)
    : m_ask(std::move(ask))
    , m_display(display)
    , m_json(json)
    , m_followAgain(std::move(followAgain))
    , m_out(out)
    , m_err(err)
{
}

void CtlPassFollower::print(const QString &text)
{
    fputs(qUtf8Printable(text), m_out);
    // A bar frame has no newline at its end, so without the flush it could sit in the buffer
    // unseen.
    fflush(m_out);
}

QString CtlPassFollower::stateWords(const QJsonObject &progress, const QString &lockHolder, bool packageRate)
{
    const int state = progress.value(QStringLiteral("state")).toInt();
    QString words = lockHolder.isEmpty() ? stateName(state)
                                         : QStringLiteral("waiting for the dpkg lock (held by %1)").arg(lockHolder);
    // The engine keeps the last package's name after its command has ended.
    const int rate = progress.value(QStringLiteral("packagerate")).toInt();
    // The package is named just while installing. With packageRate the text reads like "upgrading
    // packages: foo 40%", and the name goes once the rate reaches 100. Without it the percentage
    // is left out, so in the Lines display a new line appears when the package changes and not at
    // each percent.
    if (state != StepInstalling || !progress.contains(QStringLiteral("package")) || (packageRate && rate >= 100))
        return words;
    words += QStringLiteral(": ") + progress.value(QStringLiteral("package")).toString();
    if (packageRate)
        words += QStringLiteral(" %1%").arg(rate);
    return words;
}

QString CtlPassFollower::bar(double rate, const QString &words)
{
    // The clamp keeps both run lengths below from going negative. A rate of 45.5 gives int(13.65)
    // = 13 filled places, 17 dashes and " 45%". The words are inserted last, so a percent sign in
    // them is not taken for a placeholder.
    rate = qBound(0.0, rate, 100.0);
    const int filled = int(rate * BarWidth / 100.0);
    return QStringLiteral("[%1%2] %3%  %4")
        .arg(QString(filled, QLatin1Char('#')), QString(BarWidth - filled, QLatin1Char('-')))
        .arg(int(rate), 3)
        .arg(words);
}

QString CtlPassFollower::packageCount(const QJsonObject &progress)
{
    // An older service has neither member.
    if (!progress.value(QStringLiteral("done")).isDouble() || !progress.value(QStringLiteral("total")).isDouble())
        return QString();
    return QStringLiteral("%1/%2 packages")
        .arg(progress.value(QStringLiteral("done")).toInt())
        .arg(progress.value(QStringLiteral("total")).toInt());
}

void CtlPassFollower::show(const QJsonObject &progress, bool stalled)
{
    const QString holder = stalled ? CtlDpkgLock().foreignHolder() : QString();
    QString line;
    switch (m_display) {
    case Display::Quiet:
        // Leaves before the lock holder or m_shown matters to the output; m_shown stays empty in
        // this display.
        return;
    case Display::Json: {
        QJsonObject change{{QStringLiteral("progress"), progress}, {QStringLiteral("busy"), 1}};
        if (!holder.isEmpty())
            change.insert(QStringLiteral("lock"), holder);
        line = compact(change);
        break;
    }
    case Display::Bar: {
        const QString count = packageCount(progress);
        const QString words = stateWords(progress, holder, true);
        // The carriage return draws the frame over the one before. Padding to the old length wipes
        // leftovers: a 60-character frame after one of 70 gets ten blanks.
        line = QLatin1Char('\r')
            + bar(progress.value(QStringLiteral("rate")).toDouble(), count.isEmpty() ? words : count + QStringLiteral("  ") + words);
        // Blanks over the rest of a longer frame before.
        line = line.leftJustified(m_shown.size());
        break;
    }
    case Display::Lines:
        line = stateWords(progress, holder, false) + QLatin1Char('\n');
        break;
    }
    // An unchanged frame is not printed again, so the JSON and Lines displays write one line per
    // change, not one per poll.
    if (line != m_shown)
        print(line);
    m_shown = line;
}

qint64 CtlPassFollower::runningPassId()
{
    QJsonObject answer;
    int status = ExitOk;
    // A failed query gives -1 and its status is dropped, so run can still follow the pass and look
    // for its record later.
    if (!m_ask(Cmd::UpgradeHistory, QJsonObject{{QStringLiteral("limit"), 1}}, &answer, &status))
        return -1;
    // With no passes in the answer, first() yields an undefined value and toObject() an empty
    // object, so the result is -1.
    const QJsonObject newest = answer.value(QStringLiteral("passes")).toArray().first().toObject();
    return newest.value(QStringLiteral("outcome")).toString() == QLatin1String("running") ? idOf(newest) : -1;
}

// Waits for the finished record of the followed pass, asking again every PollMs. Returns an empty
// object when a query fails or when no finished record turns up in time; run treats both as "no
// record".
QJsonObject CtlPassFollower::record(const QDateTime &requested, bool attached, qint64 attachedId)
{
    int status = ExitOk;
    for (int waited = 0; waited <= RecordGraceMs; waited += PollMs) {
        // Starts over from attachedId in each round, so an id that is not known yet is searched
        // for again in a fresh list.
        qint64 id = attachedId;
        if (id < 0) {
            QJsonObject answer;
            if (!m_ask(Cmd::UpgradeHistory, QJsonObject{{QStringLiteral("limit"), RecentPasses}}, &answer, &status))
                return QJsonObject();
            // Newest first. A request starts the first pass after it; a pass that
            // was running when we attached is the newest one.
            for (const QJsonValue &value : answer.value(QStringLiteral("passes")).toArray()) {
                const QJsonObject pass = value.toObject();
                // For a request the loop runs on through older passes, and the last match wins.
                // With starts at 12:10, 12:05 and 11:50 and a request at 12:00, the id ends up as
                // that of the 12:05 pass.
                if (attached || startOf(pass) >= requested)
                    id = idOf(pass);
                if (attached)
                    break;
            }
        }
        if (id >= 0) {
            QJsonObject answer;
            if (!m_ask(Cmd::UpgradeHistory, QJsonObject{{QStringLiteral("pass"), id}}, &answer, &status))
                return QJsonObject();
            const QJsonObject pass = answer.value(QStringLiteral("passes")).toArray().first().toObject();
            // The record counts once its outcome is no longer "running"; comparing the id rejects
            // an empty answer or one for another pass.
            if (pass.value(QStringLiteral("outcome")).toString() != QLatin1String("running") && idOf(pass) == id)
                return pass;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(PollMs));
    }
    return QJsonObject();
}

int CtlPassFollower::run(const QDateTime &requested, bool attached)
{
    struct sigaction action{};
    action.sa_handler = &onInterrupt;
    // SA_RESTART lets a system call cut short by Ctrl+C resume, so a query under way is not broken
    // off; the flag is read after the next sleep.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);

    // Must be asked before the loop: the pass is recognised by its "running" outcome, which is
    // gone once it has ended.
    const qint64 attachedId = attached ? runningPassId() : -1;
    bool started = attached;
    double rate = 0;
    QJsonObject last;
    int stillMs = 0;
    for (int waited = 0;; waited += PollMs) {
        QJsonObject progress;
        QJsonObject executing;
        if (!m_ask(Cmd::UpgradeProgress, QJsonValue(QJsonValue::Undefined), &progress, &m_status)
            || !m_ask(Cmd::InstallerExecuting, QJsonValue(QJsonValue::Undefined), &executing, &m_status))
            return m_status;
        const bool busy = executing.value(QStringLiteral("busy")).toInt() == 1;
        // Stays true once set, so that a later "not busy" means the pass has ended and not that it
        // has yet to begin.
        started = started || busy;
        // Around a pass the engine reads "0% idle" while still busy, and once
        // parked: the pass's last frame comes from its record instead.
        const int state = progress.value(QStringLiteral("state")).toInt();
        if (busy && state != StepIdle && state != StepParked) {
            // Counts the time without change. The first frame sets 0 and the fourth repeat reaches
            // 4 x 500 = 2000 ms, which is StallMs, so show starts looking for a lock holder.
            stillMs = progress == last ? stillMs + PollMs : 0;
            last = progress;
            rate = progress.value(QStringLiteral("rate")).toDouble();
            show(progress, stillMs >= StallMs);
        }
        // Not being busy ends the loop at once after a start, but before one only when the grace
        // time is used up. waited adds up the sleeps, not the time the queries take.
        if (!busy && (started || waited >= StartGraceMs))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(PollMs));
        if (interrupted) {
            // Moves off the unfinished bar line, so the message does not run into it.
            if (m_display == Display::Bar)
                print(QStringLiteral("\n"));
            fprintf(m_err, "sysrenewctl: stopped following; the pass goes on. Follow it again with: %s\n",
                    qUtf8Printable(m_followAgain));
            return ExitInterrupted;
        }
    }
    if (!started) {
        if (!m_json)
            print(QStringLiteral("No upgrade pass ran: the service was busy finishing the last one.\n"));
        return ExitCommandError;
    }
    // Asked for after the loop, since a record is accepted only when the pass is no longer
    // running. The version is queried after that, so it is the one the pass left behind.
    const QJsonObject pass = record(requested, attached, attachedId);
    QJsonObject local;
    if (!m_ask(Cmd::UpgradeLocalversion, QJsonValue(QJsonValue::Undefined), &local, &m_status))
        return m_status;
    const CtlPassSummary summary(pass);
    const QString end = pass.isEmpty() ? QStringLiteral("ended") : summary.endState();
    // A failed pass keeps the bar at the last rate seen; otherwise it is drawn full. The Lines
    // display leaves out the end state when the last line printed already says the same.
    if (m_display == Display::Bar)
        print((QLatin1Char('\r') + bar(summary.failed() ? rate : 100.0, end)).leftJustified(m_shown.size()) + QLatin1Char('\n'));
    else if (m_display == Display::Lines && m_shown != end + QLatin1Char('\n'))
        print(end + QLatin1Char('\n'));
    // m_json is separate from the display, so the Quiet display can still end with the record.
    // With no record this prints "{}", and the exit status below tells the difference.
    if (m_json) {
        print(compact(pass));
    } else if (pass.isEmpty()) {
        print(QStringLiteral("The service keeps no record of this pass; see sysrenewctl log.\n"));
        print(QStringLiteral("Upgrade ended: system version %1.\n").arg(local.value(QStringLiteral("version")).toString()));
    } else {
        print(summary.lines().join(QLatin1Char('\n')) + QLatin1Char('\n'));
        print(summary.closingLine(local.value(QStringLiteral("version")).toString(),
                                  local.value(QStringLiteral("reboot")).toInt() == 1)
              + QLatin1Char('\n'));
    }
    return pass.isEmpty() ? ExitCommandError : summary.exitStatus();
}
