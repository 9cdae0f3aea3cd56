#include "hxupgrader.h"

#include "lnx2/lnx2utils.h"
#include "yb2core/yb2file.h"
#include "yb2core/yb2process.h"
#include "yb2core/yb2utils.h"

#include <QSet>

#include <apt-pkg/debversion.h>
#include <apt-pkg/macros.h>

#include <dlfcn.h>

#include <cstdio>

namespace {

constexpr int DefaultTriggerTimeout = 120000;

#define HX_STRING(x) #x
#define HX_NUMBER(x) HX_STRING(x)

// libapt-pkg is loaded when versions are first compared, during a pass: loaded at
// start it adds a third to the memory of the idle service and to its start-up
// time, for one function. Its Debian versioning system is called through its
// virtual table, so nothing of the library is linked.
pkgVersioningSystem *debianVersions()
{
    static pkgVersioningSystem *const system = [] {
        const char *name = "libapt-pkg.so." HX_NUMBER(APT_PKG_MAJOR) "." HX_NUMBER(APT_PKG_MINOR);
        void *library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        void *object = library ? dlsym(library, "debVS") : nullptr;
        if (!object)
            std::fprintf(stderr, "%s cannot be loaded: %s\n", name, dlerror());
        return static_cast<pkgVersioningSystem *>(static_cast<debVersioningSystem *>(object));
    }();
    return system;
}

} // namespace

// "date 2023-05-04 10:20" in the version file: the second word is the date.
QString HXUpgrader::versionFileDate() const
{
    const QStringList lines = YB2Process::text(YB2File::readAll(m_settings.versionFile)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.size() >= 2 && words.at(0) == QLatin1String("date"))
            return words.at(1);
    }
    return QString();
}

// UndefinedBehaviorSanitizer checks a virtual call against the type information
// of the class, which lives in the library that is deliberately not linked.
__attribute__((no_sanitize("vptr"))) int HXUpgrader::compareVersions(const QString &a, const QString &b)
{
    const QByteArray left = a.toUtf8();
    const QByteArray right = b.toUtf8();
    pkgVersioningSystem *versions = debianVersions();
    // Without the library no version is newer than another, so nothing is upgraded.
    if (!versions)
        return 0;
    return versions->DoCmpVersion(left.constData(), left.constData() + left.size(), right.constData(),
                                  right.constData() + right.size());
}

QString HXUpgrader::upgradeTime() const
{
    const QString cached = toString(YB2File::readJsonObject(m_settings.upgradeFile).value(QStringLiteral("upgradetime"))).trimmed();
    return cached.isEmpty() ? versionFileDate() : cached;
}

void HXUpgrader::currentVersion(QJsonObject &result, const QString &package) const
{
    const QString time = upgradeTime();
    if (!time.isEmpty())
        result.insert(QStringLiteral("upgradetime"), time);
    QString status;
    QString version;
    const bool installed = dpkgStatus(package.isEmpty() ? m_settings.versionPackage : package, status, version)
        && status == QLatin1String("ii");
    result.insert(QStringLiteral("version"), installed ? version : QString());
}

bool HXUpgrader::checkUpdate(QJsonObject &result, const QString &url) const
{
    QJsonObject description;
    QString error;
    const bool fetched = curlHttpGet(description, url, 10, &error);
    const QJsonObject latest = fetched ? description.value(QStringLiteral("latest")).toObject() : QJsonObject();
    currentVersion(result, latest.value(QStringLiteral("package")).toString());
    const QString announced = latest.value(QStringLiteral("version")).toString();
    if (announced.isEmpty()) {
        // "update" 0 alone would read as "up to date" to a client.
        result.insert(QStringLiteral("error"),
                      fetched ? QStringLiteral("the description announces no version (no \"latest\".\"version\")") : error);
        result.insert(QStringLiteral("update"), 0);
        return false;
    }
    result.insert(QStringLiteral("latestversion"), announced);
    // Any difference counts: a lower announced version is a rollback to offer too.
    const bool differs = compareVersions(announced, result.value(QStringLiteral("version")).toString()) != 0;
    result.insert(QStringLiteral("update"), differs ? 1 : 0);
    return differs;
}

QList<QJsonObject> HXUpgrader::aptUpgradablesIn(const QByteArray &listing, const QString &versionPackage)
{
    // apt prints "name/suite version arch [upgradable from: old]" per package.
    QList<QJsonObject> records;
    QJsonObject last;
    for (const QString &line : YB2Process::text(listing).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (!line.contains(QLatin1String("[upgradable from:")))
            continue;
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.size() < 2)
            continue;
        const QStringList name = words.at(0).split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (name.isEmpty())
            continue;
        const QJsonObject record{{QStringLiteral("package"), name.at(0)},
                                 {QStringLiteral("version"), words.at(1)},
                                 {QStringLiteral("action"), ActionUpgrade}};
        // The system version package goes last, after everything it describes.
        if (name.at(0) == versionPackage)
            last = record;
        else
            records.append(record);
    }
    if (!last.isEmpty())
        records.append(last);
    return records;
}

QList<QJsonObject> HXUpgrader::aptUpgradables() const
{
    const YB2Process::Result listing =
        YB2Process::run(QStringLiteral("apt"), {QStringLiteral("list"), QStringLiteral("--upgradable")});
    return listing.succeeded() ? aptUpgradablesIn(listing.output, m_settings.versionPackage) : QList<QJsonObject>();
}

bool HXUpgrader::specialPackageIf(const QJsonObject &special, const QString &package, const QString &version) const
{
    if (!special.contains(package))
        return true;
    const QStringList ranges =
        toStrings(special.value(package).toObject().value(QStringLiteral("notupdatable")), false);
    for (const QString &range : ranges) {
        const QStringList bounds = range.contains(QLatin1Char('~'))
            ? range.split(QLatin1Char('~'), Qt::SkipEmptyParts)
            : range.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (bounds.size() < 2)
            continue;
        if (compareVersions(bounds.first().trimmed(), version) <= 0 && compareVersions(version, bounds.last().trimmed()) <= 0)
            return false;
    }
    return true;
}

void HXUpgrader::specialTrigger(const QJsonObject &special, const QString &package) const
{
    if (!special.contains(package))
        return;
    QJsonObject entry = special.value(package).toObject();
    // "&other" borrows the triggers of another package; a chain that comes back
    // to a name already visited stops there.
    QSet<QString> visited{package};
    QString reference = toString(entry.value(QStringLiteral("triggers")));
    while (reference.startsWith(QLatin1Char('&'))) {
        const QString next = reference.mid(1).trimmed();
        if (visited.contains(next))
            return;
        visited.insert(next);
        entry = special.value(next).toObject();
        reference = toString(entry.value(QStringLiteral("triggers")));
    }
    const QJsonArray triggers = entry.value(QStringLiteral("triggers")).toArray();
    for (const QJsonValue &value : triggers) {
        const QJsonObject trigger = value.toObject();
        const QString program = toString(trigger.value(QStringLiteral("cmd")));
        if (program.isEmpty())
            continue;
        const int timeout = toInt(trigger.value(QStringLiteral("timeout")));
        YB2Process::Options options;
        options.plainLocale = false;
        options.finishTimeout = timeout < 1 ? DefaultTriggerTimeout : timeout;
        YB2Process::run(program, toStrings(trigger.value(QStringLiteral("args")), false), options);
    }
}
