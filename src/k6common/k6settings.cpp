#include "k6settings.h"

#include "yb2core/yb2utils.h"

void K6Settings::readConfig(const QJsonObject &config)
{
    debug = toBool(config.value(QStringLiteral("debug")));
    localListen = config.value(QStringLiteral("locallisten")).toString();
    appName = config.value(QStringLiteral("appname")).toString().trimmed();
    anotherListen = config.value(QStringLiteral("anotherlisten")).toString();
    kevaLog = config.value(QStringLiteral("kevalog")).toString().trimmed();
    const QString cacheDirName = config.value(QStringLiteral("cachedir")).toString();
    if (!cacheDirName.isEmpty())
        cacheDir = QDir(cacheDirName);
    preinstall = toStrings(config.value(QStringLiteral("preinstall")), false);
    historyFile = config.value(QStringLiteral("history")).toString();
    allowUnauthenticated = toBool(config.value(QStringLiteral("allowunauthenticated")));
    const QString ntp = config.value(QStringLiteral("ntpserver")).toString().trimmed();
    if (!ntp.isEmpty())
        ntpServer = ntp;
    const QJsonValue group = config.value(QStringLiteral("admingroup"));
    if (group.isString())
        adminGroup = group.toString().trimmed();
    openAccess = toBool(config.value(QStringLiteral("openaccess")));
    metricsFile = config.value(QStringLiteral("metricsfile")).toString().trimmed();
    const QJsonValue hooks = config.value(QStringLiteral("hooksdir"));
    if (hooks.isString())
        hooksDir = hooks.toString().trimmed();
}

QString K6Settings::queueFile() const
{
    return cacheDir.absoluteFilePath(QStringLiteral("upgrades.json")).trimmed();
}

QString K6Settings::typescriptFile() const
{
    return cacheDir.absoluteFilePath(QStringLiteral("typescript"));
}
