/*
 * Turns JSON requests into calls on the upgrade engine and the pass history, and their outcomes
 * into replies. A request first meets doSlot, which refuses changing commands from unprivileged
 * peers and leaves the rest to the base class to dispatch to a slot. The slots read their input
 * through params and reply through answer, so the shape of a reply is fixed in one place. The
 * engine, the history and the event logger are shared through d, and start must set up logging and
 * history before the engine runs. An upgrade request is only handed over here; the engine's own
 * loop carries it out, and clients follow it through later commands.
 */
#include "hxupgraderrouter.h"

#include "hxpasshistory.h"
#include "hxprotocol.h"
#include "hxschedule.h"
#include "hxupgraderrouterprivate.h"

#include "k6settings.h"
#include "yb2core/yb2file.h"
#include "yb2core/yb2process.h"
#include "yb2core/yb2utils.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

namespace {

using namespace HXProtocol;

// The server's own answer to an unknown command is the protocol's.
static_assert(int(ErrUnknownCommand) == YB2TodoRouter::ErrUnknownCommand);

// Missing or non-object "params" read as an empty object, so the slots handle them like any other
// absent parameter.
QJsonObject params(const YB2RpcPacket &request)
{
    return request.object.value(QStringLiteral("params")).toObject();
}

// Without withResults the reply gets no "results" key at all, which is how errors and plain
// acknowledgements are sent.
void answer(YB2RpcPacket *reply, int err, const QJsonObject &results = QJsonObject(), bool withResults = false)
{
    if (withResults)
        reply->object.insert(QStringLiteral("results"), results);
    reply->object.insert(QStringLiteral("err"), err);
}

// Success with data: "results" is present even when the object is empty, unlike in the overload
// taking only an error code.
void answer(YB2RpcPacket *reply, const QJsonObject &results)
{
    answer(reply, 0, results, true);
}

// Decides which commands doSlot keeps from unprivileged peers. A new command that alters the
// system has to be in Cmd::Changing, or anyone who can send a request may run it.
bool changesSomething(const QString &cmd, const QJsonObject &parameters)
{
    // This command depends on its parameter: with a url it reaches the engine, without one its
    // slot merely answers ErrMissingParameter, so that form is open to all peers.
    if (cmd == QLatin1String(Cmd::UpgradeCheckupdate))
        return !parameters.value(QStringLiteral("url")).toString().isEmpty();
    for (const char *changing : Cmd::Changing) {
        if (cmd == QLatin1String(changing))
            return true;
    }
    return false;
}

// The last non-blank line of the history file: the time of the last upgrade.
QString historyTime(const QString &historyFile)
{
    const QStringList lines = YB2Process::text(YB2File::readAll(historyFile)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        // SkipEmptyParts drops only lines of zero length; a line of spaces survives the split and
        // is passed over here.
        if (!it->trimmed().isEmpty())
            return it->trimmed();
    }
    return QString();
}

// A limit that is not a number reads as the default; a number is held to 1..1000.
int historyLimit(const QJsonValue &limit)
{
    const int Default = 10;
    const int Most = 1000;
    if (!limit.isDouble())
        return Default;
    // Held to the range while still a double, because converting an oversized number to int first
    // would be undefined. So 0 gives 1, 2.7 gives 2 and 1e12 gives 1000, while the string "50" is
    // no number and gives 10 above.
    return int(qBound(1.0, limit.toDouble(), double(Most)));
}

} // namespace

HXUpgraderRouter::HXUpgraderRouter(QObject *parent)
    : YB2TodoRouter(parent)
    , d(new HXUpgraderRouterPrivate(this))
{
    // Queued, so that the signal is delivered by the event loop of the router's thread and not
    // inside the engine's own call.
    connect(&d->m_engine, &K6Common::parked, this, &HXUpgraderRouter::engineParked, Qt::QueuedConnection);
    connect(d, &HXUpgraderRouterPrivate::passEnded, this, &HXUpgraderRouter::passEnded);
}

bool HXUpgraderRouter::start(const K6Settings &settings, HXLogger &eventLogger)
{
    // Set before anything below can produce a report that needs the logger.
    d->m_eventLogger = &eventLogger;
    // A power cut in the middle of a write leaves its temporary file; nothing
    // writes these files before the engine starts.
    for (const QString &file : {settings.queueFile(), settings.scheduleFile, settings.historyFile})
        YB2File::removeLeftovers(file);
    // Before the engine starts: a pass found without an end is one that was cut short.
    d->m_history.setStorage(settings.kevaLog, QStringLiteral(":/hxlogger/creator.sql"),
                            QStringLiteral(":/hxlogger/engine.sql"));
    d->startReports(settings);
    // The engine's loop reads its queue file and other paths from the settings as soon as it runs,
    // so they must be in place before start.
    d->m_engine.setSettings(settings);
    return d->m_engine.start();
}

void HXUpgraderRouter::stopHistory()
{
    d->m_history.stop();
}

const HXPassHistory &HXUpgraderRouter::passHistory() const
{
    return d->m_history;
}

bool HXUpgraderRouter::whileEngineParked(const std::function<void()> &action)
{
    // Reports still queued for d are delivered by hand first; otherwise action could run while the
    // event log lacks the engine's last ones. sendPostedEvents requires this to be called on the
    // thread d lives in.
    return d->m_engine.whileParked([this, &action] {
        QCoreApplication::sendPostedEvents(d, QEvent::MetaCall);
        action();
    });
}

bool HXUpgraderRouter::doSlot(YB2RpcPacket &reply, const YB2RpcPacket &request)
{
    const QString cmd = request.object.value(QStringLiteral("cmd")).toString();
    // The check comes before dispatch, so no slot needs one of its own. An unknown command is not
    // a changing one and passes on to the base class for its usual answer.
    if (request.peer.privileged || !changesSomething(cmd, params(request)))
        return YB2TodoRouter::doSlot(reply, request);
    d->refused(cmd, request.peer.uid, HXRefusalLimiter::Clock::now());
    answer(&reply, ErrPermissionDenied);
    return true;
}

// Starting an upgrade is not listed, since its slot only leaves a request for the engine. The set
// is built once, and later calls merely read it.
bool HXUpgraderRouter::runsLong(const YB2RpcPacket &request)
{
    static const QSet<QString> waiting{
        QLatin1String(Cmd::InstallerDebinfo),     QLatin1String(Cmd::InstallerInstalled),
        QLatin1String(Cmd::UpgradeCheckupdate),   QLatin1String(Cmd::UpgradeLocalversion),
        QLatin1String(Cmd::UpgradeLatestversion), QLatin1String(Cmd::UpgradePreview),
        QLatin1String(Cmd::UpgradeHistory),
    };
    return waiting.contains(request.object.value(QStringLiteral("cmd")).toString())
        || YB2TodoRouter::runsLong(request);
}

void HXUpgraderRouter::agent_version(YB2RpcPacket *retObject, YB2RpcPacket /*cmdObject*/)
{
    answer(retObject, QJsonObject{{QStringLiteral("id"), QStringLiteral("R6EDIZOVAV")},
                                  {QStringLiteral("name"), QStringLiteral("sysrenew")},
                                  {QStringLiteral("version"), QStringLiteral("6.x")}});
}

void HXUpgraderRouter::installer_debinfo(YB2RpcPacket *retObject, YB2RpcPacket cmdObject)
{
    const QString package = toString(params(cmdObject).value(QStringLiteral("package"))).trimmed();
    // Checked after trimming, so a name of blanks counts as missing.
    if (package.isEmpty())
        return answer(retObject, ErrMissingParameter);
    QJsonObject info;
    if (!d->m_engine.debInfo(package, info))
        return answer(retObject, ErrNoPackage);
    answer(retObject, info);
}

void HXUpgraderRouter::installer_installed(YB2RpcPacket *retObject, YB2RpcPacket cmdObject)
{
    const QString package = toString(params(cmdObject).value(QStringLiteral("package")));
    if (package.isEmpty())
        return answer(retObject, ErrMissingParameter);
    QString status;
    QString version;
    // "ii" is dpkg's state for a package that is wanted and fully installed. One removed with its
    // configuration left behind ("rc") is still known to dpkg but is answered as not installed.
    if (!d->m_engine.dpkgStatus(package, status, version) || status != QLatin1String("ii"))
        return answer(retObject, ErrNoPackage);
    answer(retObject, QJsonObject{{QStringLiteral("package"), package}, {QStringLiteral("version"), version}});
}

void HXUpgraderRouter::installer_executing(YB2RpcPacket *retObject, YB2RpcPacket /*cmdObject*/)
{
    bool parked = false;
    const int step = d->m_engine.step(parked);
    answer(retObject, QJsonObject{{QStringLiteral("busy"), parked ? 0 : 1}, {QStringLiteral("step"), step}});
}

void HXUpgraderRouter::installer_cancel(YB2RpcPacket *retObject, YB2RpcPacket cmdObject)
{
    const QString package = params(cmdObject).value(QStringLiteral("package")).toString().trimmed();
    if (package.isEmpty())
        return answer(retObject, ErrMissingParameter);
    d->m_engine.queuedRemove(package);
    // The same answer is given whether or not the package was in the queue.
    answer(retObject, ErrNone);
}

void HXUpgraderRouter::upgrade_checkupdate(YB2RpcPacket *retObject, YB2RpcPacket cmdObject)
{
    const QString url = params(cmdObject).value(QStringLiteral("url")).toString();
    if (url.isEmpty())
        return answer(retObject, ErrMissingParameter);
    QJsonObject results;
    d->m_engine.checkUpdate(results, url);
    answer(retObject, results);
}

// Call this last: while a pass is at work it replaces any "update" the caller has set. If apt's
// listing gave 3 and a pass began meanwhile, the client sees 2; with the engine suspended the 3
// stays.
void HXUpgraderRouter::addEngineState(QJsonObject &results)
{
    if (d->m_engine.suspended()) {
        results.insert(QStringLiteral("busy"), 0);
    } else {
        results.insert(QStringLiteral("busy"), 1);
        results.insert(QStringLiteral("update"), 2);
    }
    results.insert(QStringLiteral("reboot"), d->m_engine.rebootRequired() ? 1 : 0);
}

void HXUpgraderRouter::upgrade_localversion(YB2RpcPacket *retObject, YB2RpcPacket /*cmdObject*/)
{
    QJsonObject results;
    QString time = historyTime(d->m_engine.settings().historyFile);
    // With no time in the history file, the date of the version file stands in; if that is empty
    // too, the key is left out.
    if (time.isEmpty())
        time = d->m_engine.versionFileDate();
    if (!time.isEmpty())
        results.insert(QStringLiteral("upgradetime"), time);
    QJsonObject installed;
    d->m_engine.currentVersion(installed, d->m_engine.settings().versionPackage);
    // If the version is unknown the value is undefined, and inserting an undefined value in a
    // QJsonObject leaves the key out.
    results.insert(QStringLiteral("version"), installed.value(QStringLiteral("version")));
    addEngineState(results);
    answer(retObject, results);
}

void HXUpgraderRouter::upgrade_latestversion(YB2RpcPacket *retObject, YB2RpcPacket /*cmdObject*/)
{
    QJsonObject results;
    QJsonObject installed;
    d->m_engine.currentVersion(installed, d->m_engine.settings().versionPackage);
    if (installed.contains(QStringLiteral("upgradetime")))
        results.insert(QStringLiteral("upgradetime"), installed.value(QStringLiteral("upgradetime")));
    const QString localVersion = installed.value(QStringLiteral("version")).toString();
    results.insert(QStringLiteral("localversion"), localVersion);
    // Stays 0 when apt's refresh fails or nothing can be upgraded, so a client cannot tell the two
    // apart from this value.
    results.insert(QStringLiteral("update"), 0);
    // During a pass the answer is "update" 2 whatever apt says, and a refresh now
    // would fight the pass for apt's lock and overwrite its published step.
    if (d->m_engine.suspended() && d->m_engine.aptUpdate(nullptr)) {
        const QList<QJsonObject> upgradables = d->m_engine.aptUpgradables();
        // 3 means that some packages can be upgraded; it becomes 1 below only if the version
        // package itself has a newer version. With 1.0 installed and 1.1 listed the value goes
        // from 0 to 3 to 1.
        if (!upgradables.isEmpty())
            results.insert(QStringLiteral("update"), 3);
        for (const QJsonObject &record : upgradables) {
            if (record.value(QStringLiteral("package")).toString() != d->m_engine.settings().versionPackage)
                continue;
            const QString latest = record.value(QStringLiteral("version")).toString();
            results.insert(QStringLiteral("latestversion"), latest);
            if (HXUpgrader::compareVersions(latest, localVersion) > 0)
                results.insert(QStringLiteral("update"), 1);
            break;
        }
    }
    addEngineState(results);
    answer(retObject, results);
}

void HXUpgraderRouter::upgrade_upgrade(YB2RpcPacket *retObject, YB2RpcPacket cmdObject)
{
    // Force makes the pass skip its conditions check, but not the one for disk space, which still
    // defers it.
    const bool force = toInt(params(cmdObject).value(QStringLiteral("force"))) != 0;
    // A pass that succeeds writes its time to this history file, where upgrade_localversion looks
    // first for "upgradetime".
    d->m_engine.aptUpgrade(d->m_engine.settings().historyFile, QLatin1String(HXUpgrader::TriggerRequested), force);
    answer(retObject, ErrNone);
}

void HXUpgraderRouter::upgrade_rollback(YB2RpcPacket *retObject, YB2RpcPacket /*cmdObject*/)
{
    answer(retObject, d->m_engine.requestRollback());
}

void HXUpgraderRouter::upgrade_progress(YB2RpcPacket *retObject, YB2RpcPacket /*cmdObject*/)
{
    answer(retObject, d->m_engine.progress(false));
}

void HXUpgraderRouter::upgrade_schedule_load(YB2RpcPacket *retObject, YB2RpcPacket /*cmdObject*/)
{
    QJsonObject schedule = YB2File::readJsonObject(d->m_engine.settings().scheduleFile);
    // When it runs next, by the same reckoning as the engine's timer, so that
    // clients need not repeat it; a moment not later than now means none.
    if (!schedule.isEmpty()) {
        const QDateTime now = QDateTime::currentDateTime();
        // A random delay is drawn by the engine when it fixes the moment. That
        // moment stays the next run once due, until the schedule thread, which
        // looks every 20 seconds, starts it: the following one is not drawn yet.
        const bool delayed = d->m_engine.settings().randomDelay > 0;
        const QDateTime next = delayed ? d->m_engine.nextScheduledRun() : nextScheduledDateTime(schedule, now);
        // A delayed moment is reported even when just past, as it is still waiting to be started.
        // "next" goes only into the reply, not into the stored file.
        if (next.isValid() && (delayed || next > now))
            schedule.insert(QStringLiteral("next"), next.toString(QStringLiteral("yyyy-MM-ddTHH:mm")));
    }
    answer(retObject, schedule);
}

void HXUpgraderRouter::upgrade_schedule_save(YB2RpcPacket *retObject, YB2RpcPacket cmdObject)
{
    const QJsonObject schedule = params(cmdObject);
    const QString &scheduleFile = d->m_engine.settings().scheduleFile;
    // A schedule that cannot run is not kept: the next start would find nothing.
    const bool runs = d->m_engine.activeSchedule(schedule);
    // QFile::remove also fails when there is no file, which is the wanted state here, hence the
    // second test.
    const bool stored = runs ? YB2File::saveJson(scheduleFile, schedule, false)
                             : QFile::remove(scheduleFile) || !QFile::exists(scheduleFile);
    if (!stored) {
        // The file is still whole and is what the next start will run, so it
        // stays in force now as well.
        d->m_engine.activeSchedule(YB2File::readJsonObject(scheduleFile));
        return answer(retObject, ErrFailed);
    }
    answer(retObject, ErrNone);
}

void HXUpgraderRouter::upgrade_preview(YB2RpcPacket *retObject, YB2RpcPacket /*cmdObject*/)
{
    answer(retObject, d->m_engine.preview());
}

void HXUpgraderRouter::upgrade_blocked(YB2RpcPacket *retObject, YB2RpcPacket /*cmdObject*/)
{
    answer(retObject, QJsonObject{{QStringLiteral("blocked"), d->m_engine.blockList().entries()}});
}

void HXUpgraderRouter::upgrade_unblock(YB2RpcPacket *retObject, YB2RpcPacket cmdObject)
{
    const QString package = toString(params(cmdObject).value(QStringLiteral("package"))).trimmed();
    // An empty name and a malformed one get the same error, before the block list is touched.
    if (!K6Common::isPackageName(package))
        return answer(retObject, ErrMissingParameter);
    answer(retObject, d->m_engine.blockList().remove(package) ? ErrNone : ErrNoPackage);
}

void HXUpgraderRouter::upgrade_history(YB2RpcPacket *retObject, YB2RpcPacket cmdObject)
{
    const QJsonObject parameters = params(cmdObject);
    QJsonArray passes;
    // "pass" takes precedence: when it is present, "limit" is ignored.
    if (parameters.contains(QStringLiteral("pass"))) {
        // Text that is not a number converts to 0; an id without a record ends in ErrNoPackage.
        const QJsonObject record = d->m_history.pass(toString(parameters.value(QStringLiteral("pass"))).toLongLong());
        if (record.isEmpty())
            return answer(retObject, ErrNoPackage);
        // A single record is wrapped in the same array as a listing, so clients read both forms
        // alike.
        passes.append(record);
    } else {
        for (const QJsonObject &record : d->m_history.passes(historyLimit(parameters.value(QStringLiteral("limit")))))
            passes.append(record);
    }
    answer(retObject, QJsonObject{{QStringLiteral("passes"), passes}});
}
