#include "hxupgraderrouterprivate.h"

#include "appdata.h"

HXUpgraderRouterPrivate::HXUpgraderRouterPrivate(QObject *parent)
    : QObject(parent)
{
    connect(&m_engine, &K6Common::executed, this, &HXUpgraderRouterPrivate::executed);
    connect(&m_engine, &HXUpgrader::scheduled, this, &HXUpgraderRouterPrivate::scheduled);
}

void HXUpgraderRouterPrivate::scheduled(int err)
{
    AppData *app = IAppData();
    if (!app)
        return;
    if (err == 0)
        app->eventLogger.write(QStringLiteral("Information"), QStringLiteral("Starting to upgrade"), QString(),
                               QString(), QString(), QString());
    else
        app->eventLogger.write(QStringLiteral("Warning"), QStringLiteral("Upgrading in progress"), QString(),
                               QString(), QString(), QString());
}

void HXUpgraderRouterPrivate::executed(QString package, int action, int err, QJsonObject /*object*/)
{
    AppData *app = IAppData();
    if (!app)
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
    app->eventLogger.write(level, verb + QStringLiteral(": ") + package, app->appName, QString(), QString(), QString());
}
