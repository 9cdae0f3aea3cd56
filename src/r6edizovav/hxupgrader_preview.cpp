#include "hxupgrader.h"

#include "yb2core/yb2process.h"

#include <QJsonArray>

namespace {

// The first record dpkg lists under each name, architecture qualifier dropped, as
// the pass's own look-up of a package finds it.
QHash<QString, QJsonObject> dpkgByName(const QList<QJsonObject> &packages)
{
    QHash<QString, QJsonObject> byName;
    for (const QJsonObject &record : packages) {
        const QString name = record.value(QStringLiteral("package")).toString().section(QLatin1Char(':'), 0, 0);
        if (!byName.contains(name))
            byName.insert(name, record);
    }
    return byName;
}

} // namespace

QHash<QString, qint64> HXUpgrader::archiveSizesIn(const QByteArray &shown)
{
    // apt-cache prints one stanza per version, "Field: value" lines separated from
    // the next stanza by a blank line; "Size" is the .deb's size in bytes, and
    // lines that start with a blank continue the field before them.
    QHash<QString, qint64> sizes;
    QString package;
    QString version;
    qint64 size = -1;
    const auto endStanza = [&] {
        const QString key = package + QLatin1Char('=') + version;
        if (!package.isEmpty() && !version.isEmpty() && size >= 0 && !sizes.contains(key))
            sizes.insert(key, size);
        package.clear();
        version.clear();
        size = -1;
    };
    for (const QString &line : YB2Process::text(shown).split(QLatin1Char('\n'))) {
        if (line.trimmed().isEmpty()) {
            endStanza();
            continue;
        }
        const int colon = line.indexOf(QLatin1Char(':'));
        if (line.at(0).isSpace() || colon < 1)
            continue;
        const QString field = line.left(colon);
        const QString value = line.mid(colon + 1).trimmed();
        if (field == QLatin1String("Package")) {
            package = value;
        } else if (field == QLatin1String("Version")) {
            version = value;
        } else if (field == QLatin1String("Size")) {
            bool ok = false;
            const qint64 bytes = value.toLongLong(&ok);
            size = ok && bytes >= 0 ? bytes : -1;
        }
    }
    endStanza();
    return sizes;
}

QJsonObject HXUpgrader::preview() const
{
    const PassRules rules = fetchRules();
    const QList<QJsonObject> upgradables = aptUpgradables();
    QStringList versions;
    for (const QJsonObject &upgradable : upgradables)
        versions << upgradable.value(QStringLiteral("package")).toString() + QLatin1Char('=')
                + upgradable.value(QStringLiteral("version")).toString();
    // apt-cache reads the lists as they are and takes no lock. A version it does
    // not know it passes over without a word, and that package's size reads 0.
    const QHash<QString, qint64> sizes = versions.isEmpty()
        ? QHash<QString, qint64>()
        : archiveSizesIn(YB2Process::run(QStringLiteral("apt-cache"), QStringList{QStringLiteral("show")} + versions).output);
    const QHash<QString, QJsonObject> dpkg = dpkgByName(upgradables.isEmpty() ? QList<QJsonObject>() : dpkgPackages());

    QJsonArray packages;
    qint64 download = 0;
    int pending = 0;
    for (int i = 0; i < upgradables.size(); ++i) {
        const QString package = upgradables.at(i).value(QStringLiteral("package")).toString();
        const QString candidate = upgradables.at(i).value(QStringLiteral("version")).toString();
        const qint64 size = sizes.value(versions.at(i), 0);
        QJsonObject entry{{QStringLiteral("package"), package},
                          {QStringLiteral("candidate"), candidate},
                          {QStringLiteral("size"), size}};
        // dpkg's second status letter is what it did; 'i' is fully installed.
        const QJsonObject current = dpkg.value(package);
        const bool installed = current.value(QStringLiteral("status")).toString().mid(1, 1) == QLatin1String("i");
        if (installed)
            entry.insert(QStringLiteral("installed"), current.value(QStringLiteral("version")));
        const QString reason = skipReason(rules, package, candidate);
        if (!reason.isEmpty()) {
            entry.insert(QStringLiteral("action"), QStringLiteral("skip"));
            entry.insert(QStringLiteral("reason"), reason);
        } else {
            entry.insert(QStringLiteral("action"), installed ? QStringLiteral("upgrade") : QStringLiteral("install"));
            download += size;
            ++pending;
        }
        packages.append(entry);
    }
    // What the repair's autoremove would take away before anything is upgraded.
    for (const QJsonObject &removal : autoremovals())
        packages.append(QJsonObject{{QStringLiteral("package"), removal.value(QStringLiteral("package"))},
                                    {QStringLiteral("installed"), removal.value(QStringLiteral("version"))},
                                    {QStringLiteral("size"), 0},
                                    {QStringLiteral("action"), QStringLiteral("remove")}});
    return QJsonObject{{QStringLiteral("packages"), packages},
                       {QStringLiteral("download"), download},
                       {QStringLiteral("pending"), pending}};
}
