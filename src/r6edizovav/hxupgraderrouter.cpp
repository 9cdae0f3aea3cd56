#include "hxupgraderrouter.h"

#include "hxupgraderrouterprivate.h"

#include "appdata.h"
#include "yb2core/yb2file.h"
#include "yb2core/yb2process.h"
#include "yb2core/yb2utils.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

namespace {

const QString ScheduleFile = QStringLiteral("/keva/etc/installer/schedule.json");
const QString VersionPackage = QStringLiteral("version-keva");

QJsonObject params(const YB2RpcPacket &request)
{
    return request.object.value(QStringLiteral("params")).toObject();
}

void answer(YB2RpcPacket *reply, int err, const QJsonObject &results = QJsonObject(), bool withResults = false)
{
    if (withResults)
        reply->object.insert(QStringLiteral("results"), results);
    reply->object.insert(QStringLiteral("err"), err);
}

void answer(YB2RpcPacket *reply, const QJsonObject &results)
{
    answer(reply, 0, results, true);
}

// The last non-blank line of the history file: the time of the last upgrade.
QString historyTime(const QString &historyFile)
{
    const QStringList lines = YB2Process::text(YB2File::readAll(historyFile)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        if (!it->trimmed().isEmpty())
            return it->trimmed();
    }
    return QString();
}

} // namespace

HXUpgraderRouter::HXUpgraderRouter(QObject *parent)
    : YB2TodoRouter(parent)
    , d(new HXUpgraderRouterPrivate(this))
{
    connect(&d->m_engine, &K6Common::parked, this, &HXUpgraderRouter::engineParked, Qt::QueuedConnection);
}

bool HXUpgraderRouter::start()
{
    const AppData *app = IAppData();
    HXUpgrader &engine = d->m_engine;
    engine.setAnotherListen(app->anotherListen.trimmed());
    const QString queueFile = app->cacheDir.absoluteFilePath(QStringLiteral("upgrades.json")).trimmed();
    engine.setQueueFile(queueFile);
    engine.setPreinstall(app->preinstall);
    engine.setScheduleFile(ScheduleFile);
    engine.setVersionPackage(VersionPackage);
    engine.setEditionFile(QStringLiteral("/keva/etc/edition.json"));
    // Kept for the engine; nothing runs them yet.
    engine.setStartupTriggers(QJsonArray{QJsonObject{{QStringLiteral("cmd"), QStringLiteral("bash")},
                                                     {QStringLiteral("args"),
                                                      QJsonArray{QStringLiteral("/keva/sbin/init.d/apache2_fix.sh")}}}});
    engine.setAllowUnauthenticated(app->allowUnauthenticated);
    engine.setNtpServer(app->ntpServer);
    // A power cut in the middle of a write leaves its temporary file; nothing
    // writes these files before the engine starts.
    for (const QString &file : {queueFile, ScheduleFile, app->historyFile})
        YB2File::removeLeftovers(file);
    return engine.start();
}

bool HXUpgraderRouter::whileEngineParked(const std::function<void()> &action)
{
    return d->m_engine.whileParked([this, &action] {
        QCoreApplication::sendPostedEvents(d, QEvent::MetaCall);
        action();
    });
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
    answer(retObject, 0);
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

void HXUpgraderRouter::addEngineState(QJsonObject &results)
{
    if (d->m_engine.suspended()) {
        results.insert(QStringLiteral("busy"), 0);
    } else {
        results.insert(QStringLiteral("busy"), 1);
        results.insert(QStringLiteral("update"), 2);
    }
    d->m_rebootPending = d->m_engine.rebootRequired();
    results.insert(QStringLiteral("reboot"), d->m_rebootPending ? 1 : 0);
}

void HXUpgraderRouter::upgrade_localversion(YB2RpcPacket *retObject, YB2RpcPacket /*cmdObject*/)
{
    QJsonObject results;
    QString time = historyTime(IAppData()->historyFile);
    if (time.isEmpty())
        time = HXUpgrader::versionFileDate();
    if (!time.isEmpty())
        results.insert(QStringLiteral("upgradetime"), time);
    QJsonObject installed;
    d->m_engine.currentVersion(installed, VersionPackage);
    results.insert(QStringLiteral("version"), installed.value(QStringLiteral("version")));
    addEngineState(results);
    answer(retObject, results);
}

void HXUpgraderRouter::upgrade_latestversion(YB2RpcPacket *retObject, YB2RpcPacket /*cmdObject*/)
{
    QJsonObject results;
    QJsonObject installed;
    d->m_engine.currentVersion(installed, VersionPackage);
    if (installed.contains(QStringLiteral("upgradetime")))
        results.insert(QStringLiteral("upgradetime"), installed.value(QStringLiteral("upgradetime")));
    const QString localVersion = installed.value(QStringLiteral("version")).toString();
    results.insert(QStringLiteral("localversion"), localVersion);
    results.insert(QStringLiteral("update"), 0);
    // During a pass the answer is "update" 2 whatever apt says, and a refresh now
    // would fight the pass for apt's lock and overwrite its published step.
    if (d->m_engine.suspended() && d->m_engine.aptUpdate(nullptr)) {
        const QList<QJsonObject> upgradables = d->m_engine.aptUpgradables();
        if (!upgradables.isEmpty())
            results.insert(QStringLiteral("update"), 3);
        for (const QJsonObject &record : upgradables) {
            if (record.value(QStringLiteral("package")).toString() != VersionPackage)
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

void HXUpgraderRouter::upgrade_upgrade(YB2RpcPacket *retObject, YB2RpcPacket /*cmdObject*/)
{
    d->m_engine.aptUpgrade(IAppData()->historyFile);
    answer(retObject, 0);
}

void HXUpgraderRouter::upgrade_progress(YB2RpcPacket *retObject, YB2RpcPacket /*cmdObject*/)
{
    answer(retObject, d->m_engine.progress(false));
}

void HXUpgraderRouter::upgrade_schedule_load(YB2RpcPacket *retObject, YB2RpcPacket /*cmdObject*/)
{
    answer(retObject, YB2File::readJsonObject(ScheduleFile));
}

void HXUpgraderRouter::upgrade_schedule_save(YB2RpcPacket *retObject, YB2RpcPacket cmdObject)
{
    const QJsonObject schedule = params(cmdObject);
    // A schedule that cannot run is not kept: the next start would find nothing.
    const bool runs = d->m_engine.activeSchedule(schedule);
    const bool stored = runs ? YB2File::saveJson(ScheduleFile, schedule, false)
                             : QFile::remove(ScheduleFile) || !QFile::exists(ScheduleFile);
    if (!stored) {
        // The file is still whole and is what the next start will run, so it
        // stays in force now as well.
        d->m_engine.activeSchedule(YB2File::readJsonObject(ScheduleFile));
        return answer(retObject, K6Common::ErrFailed);
    }
    answer(retObject, 0);
}
