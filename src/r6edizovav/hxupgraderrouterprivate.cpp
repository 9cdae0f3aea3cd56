#include "hxupgraderrouterprivate.h"

#include "hxlogger.h"

HXUpgraderRouterPrivate::HXUpgraderRouterPrivate(QObject *parent)
    : QObject(parent)
{
    connect(&m_engine, &K6Common::executed, this, &HXUpgraderRouterPrivate::executed);
    connect(&m_engine, &HXUpgrader::scheduled, this, &HXUpgraderRouterPrivate::scheduled);
    connect(&m_engine, &HXUpgrader::upgradablesCounted, this, &HXUpgraderRouterPrivate::upgradablesCounted);
}

void HXUpgraderRouterPrivate::scheduled(int err)
{
    if (!m_eventLogger)
        return;
    if (err == 0)
        m_eventLogger->write(QStringLiteral("Information"), QStringLiteral("Starting to upgrade"), QString(), QString(),
                             QString(), QString());
    else
        m_eventLogger->write(QStringLiteral("Warning"), QStringLiteral("Upgrading in progress"), QString(), QString(),
                             QString(), QString());
}

void HXUpgraderRouterPrivate::executed(const QString &package, int action, int err)
{
    if (!m_eventLogger)
        return;
    QString verb;
    switch (action) {
    case K6Common::ActionUpgrade:
        verb = QStringLiteral("Upgrade");
        break;
    case K6Common::ActionReinstall:
        verb = QStringLiteral("Reinstall");
        break;
    case K6Common::ActionRemove:
        verb = QStringLiteral("Remove");
        break;
    default:
        verb = QStringLiteral("Install");
        break;
    }
    const QString level = err == 0 ? QStringLiteral("Information") : QStringLiteral("Error");
    m_eventLogger->write(level, verb + QStringLiteral(": ") + package, m_engine.settings().appName, QString(), QString(),
                         QString());
}

void HXUpgraderRouterPrivate::refused(const QString &cmd, qint64 uid, HXRefusalLimiter::Clock::time_point now)
{
    if (!m_eventLogger || !m_refusals.admit(uid, cmd, now))
        return;
    m_eventLogger->write(QStringLiteral("Warning"), QStringLiteral("Refused: %1 (uid %2)").arg(cmd).arg(uid),
                         m_engine.settings().appName, QString(), QString(), QString());
}

void HXUpgraderRouterPrivate::startReports(const K6Settings &settings)
{
    if (!settings.metricsFile.isEmpty())
        m_metrics = std::make_unique<HXMetricsFile>(settings.metricsFile);
    m_hooks = std::make_unique<HXHookRunner>(settings.hooksDir);
}

void HXUpgraderRouterPrivate::upgradablesCounted(int pending, bool atWork, const QString &systemVersion)
{
    m_figures.pending = pending;
    m_figures.busy = atWork;
    m_figures.systemVersion = systemVersion;
    writeMetrics();
}

void HXUpgraderRouterPrivate::writeMetrics()
{
    if (!m_metrics)
        return;
    m_figures.rebootRequired = m_engine.rebootRequired();
    m_metrics->write(m_figures);
}
