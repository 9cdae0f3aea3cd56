/*
 * Turns the parsed config object into the fields of the settings struct and builds two file paths
 * from the cache directory. The helpers get a field's present value as fallback, so a key they
 * reject leaves the field unchanged. Plain strings and lists are overwritten even when their key
 * is absent. The paths are computed at each call, so they follow a cache directory read later.
 */
#include "k6settings.h"

#include "yb2core/yb2utils.h"

#include <limits>

namespace {

// A key that is absent or not a JSON boolean keeps its default.
bool boolOr(const QJsonObject &config, const char *key, bool fallback)
{
    const QJsonValue value = config.value(QLatin1String(key));
    return value.isBool() ? value.toBool() : fallback;
}

// A key that is absent, not a number or below least keeps its default.
int numberOr(const QJsonObject &config, const char *key, int fallback, int least)
{
    const QJsonValue value = config.value(QLatin1String(key));
    if (!value.isDouble())
        return fallback;
    const double number = value.toDouble();
    // Checked as a double, because casting one beyond int's range is undefined. The cast then
    // drops the fraction: 2.9 gives 2, while 0.5 with least 1 has already fallen back.
    if (number < least || number > std::numeric_limits<int>::max())
        return fallback;
    return int(number);
}

} // namespace

void K6Settings::readConfig(const QJsonObject &config)
{
    debug = toBool(config.value(QStringLiteral("debug")));
    localListen = config.value(QStringLiteral("locallisten")).toString();
    appName = config.value(QStringLiteral("appname")).toString().trimmed();
    anotherListen = config.value(QStringLiteral("anotherlisten")).toString();
    kevaLog = config.value(QStringLiteral("kevalog")).toString().trimmed();
    const QString cacheDirName = config.value(QStringLiteral("cachedir")).toString();
    // A QDir made from an empty name would mean the current directory, so an empty value counts as
    // absent.
    if (!cacheDirName.isEmpty())
        cacheDir = QDir(cacheDirName);
    preinstall = toStrings(config.value(QStringLiteral("preinstall")), false);
    historyFile = config.value(QStringLiteral("history")).toString();
    allowUnauthenticated = toBool(config.value(QStringLiteral("allowunauthenticated")));
    const QString ntp = config.value(QStringLiteral("ntpserver")).toString().trimmed();
    if (!ntp.isEmpty())
        ntpServer = ntp;
    // The type is tested here, not emptiness: an explicit "" replaces the default group, whereas
    // an empty ntpserver above keeps its default.
    const QJsonValue group = config.value(QStringLiteral("admingroup"));
    if (group.isString())
        adminGroup = group.toString().trimmed();
    openAccess = toBool(config.value(QStringLiteral("openaccess")));
    metricsFile = config.value(QStringLiteral("metricsfile")).toString().trimmed();
    const QJsonValue hooks = config.value(QStringLiteral("hooksdir"));
    if (hooks.isString())
        hooksDir = hooks.toString().trimmed();

    healthCheck = toStrings(config.value(QStringLiteral("healthcheck")), true);
    healthUnits = toStrings(config.value(QStringLiteral("healthunits")), true);
    // A timeout of 0 is below least and keeps 60; for keeppasses below, 0 is accepted.
    healthTimeout = numberOr(config, "healthtimeout", healthTimeout, 1);
    rollback = boolOr(config, "rollback", rollback);
    keepPasses = numberOr(config, "keeppasses", keepPasses, 0);

    downloadFirst = boolOr(config, "downloadfirst", downloadFirst);
    spaceMargin = numberOr(config, "spacemargin", spaceMargin, 0);
    storageCheck = boolOr(config, "storagecheck", storageCheck);
    powerCheck = config.value(QStringLiteral("powercheck")).toString().trimmed();
    deferWindow = numberOr(config, "deferwindow", deferWindow, 0);
    randomDelay = numberOr(config, "randomdelay", randomDelay, 0);

    autoremove = boolOr(config, "autoremove", autoremove);
    const QString mode = config.value(QStringLiteral("passmode")).toString().trimmed();
    // The comparison is case-sensitive: "Batch" leaves the mode as it was.
    if (mode == QLatin1String("batch") || mode == QLatin1String("single"))
        passMode = mode;
}

QString K6Settings::queueFile() const
{
    return cacheDir.absoluteFilePath(QStringLiteral("upgrades.json")).trimmed();
}

QString K6Settings::typescriptFile() const
{
    return cacheDir.absoluteFilePath(QStringLiteral("typescript"));
}
