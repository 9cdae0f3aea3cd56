// The readers of listings: "dpkg -l" (packages, one package's status, the broken
// ones), "apt list --upgradable" and "apt show". Whatever the text, the readers
// agree with each other, keep what they promise of their records, and "apt show"
// fields match a forward reading of the paragraphs.
#include "fuzzcheck.h"

#include "k6common.h"
#include "hxupgrader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

namespace {

QString show(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The name as dpkgStatusIn compares it: without its ":architecture".
QString baseName(const QString &package)
{
    return package.split(QLatin1Char(':'), Qt::SkipEmptyParts).value(0);
}

void checkDpkgListing(const QByteArray &listing)
{
    const QList<QJsonObject> packages = K6Common::dpkgPackagesIn(listing);
    QSet<QString> seen;
    for (const QJsonObject &record : packages) {
        for (const char *field : {"status", "package", "version"}) {
            const QString value = record.value(QLatin1String(field)).toString();
            FUZZ_CHECK(!value.isEmpty() && !value.contains(QLatin1Char(' ')), show(record));
        }
        // The first record of a name is the one a status query finds, unless an
        // earlier row without a version names the package too.
        // Each query reads the whole listing again: a few dozen names are enough.
        const QString name = baseName(record.value(QStringLiteral("package")).toString());
        if (name.isEmpty() || seen.contains(name) || seen.size() >= 32)
            continue;
        seen.insert(name);
        QString status;
        QString version;
        FUZZ_CHECK(K6Common::dpkgStatusIn(listing, name, status, version), show(record));
        FUZZ_CHECK(version.isEmpty()
                       || (status == record.value(QStringLiteral("status")).toString()
                           && version == record.value(QStringLiteral("version")).toString()),
                   show(record) + QStringLiteral(" found as ") + status + QLatin1Char(' ') + version);
    }

    // dpkg's second status letter: 'i' installed, 'n' not; a third letter 'R'
    // asks for a reinstall. Everything else is broken, and in listing order.
    const QList<QJsonObject> brokens = K6Common::dpkgBrokensIn(packages);
    int next = 0;
    for (const QJsonObject &record : packages) {
        const QString status = record.value(QStringLiteral("status")).toString();
        const bool broken = (status.size() > 2 && status.at(2) == QLatin1Char('R'))
            || status.size() < 2 || (status.at(1) != QLatin1Char('i') && status.at(1) != QLatin1Char('n'));
        if (broken) {
            FUZZ_CHECK(next < brokens.size() && brokens.at(next) == record, show(record));
            ++next;
        }
    }
    FUZZ_CHECK(next == brokens.size(), QString::number(brokens.size()));
    FUZZ_CHECK(K6Common::dpkgBrokensIn(brokens) == brokens, QString::number(brokens.size()));
}

void checkUpgradables(const QByteArray &listing, FuzzChoices &choices)
{
    const int marked = QString::fromUtf8(listing.left(listing.indexOf('\0') < 0 ? listing.size() : listing.indexOf('\0')))
                           .count(QLatin1String("[upgradable from:"));
    const QList<QJsonObject> plain = HXUpgrader::aptUpgradablesIn(listing, QString());
    FUZZ_CHECK(plain.size() <= marked, QString::number(plain.size()));
    for (const QJsonObject &record : plain) {
        const QString package = record.value(QStringLiteral("package")).toString();
        const QString version = record.value(QStringLiteral("version")).toString();
        FUZZ_CHECK(!package.isEmpty() && !package.contains(QLatin1Char('/')) && !package.contains(QLatin1Char(' ')),
                   show(record));
        FUZZ_CHECK(!version.isEmpty() && !version.contains(QLatin1Char(' ')), show(record));
        FUZZ_CHECK(record.value(QStringLiteral("action")).toInt() == K6Common::ActionUpgrade, show(record));
    }
    if (plain.isEmpty())
        return;

    // Naming one of the packages as the system version package moves its last
    // record to the end and drops its others; the rest keep their order.
    const QString versionPackage =
        plain.at(choices.between(0, plain.size() - 1)).value(QStringLiteral("package")).toString();
    QList<QJsonObject> expected;
    QJsonObject last;
    for (const QJsonObject &record : plain) {
        if (record.value(QStringLiteral("package")).toString() == versionPackage)
            last = record;
        else
            expected.append(record);
    }
    expected.append(last);
    FUZZ_CHECK(HXUpgrader::aptUpgradablesIn(listing, versionPackage) == expected, versionPackage);
}

// "apt show" read top down: a field line "Key: value" starts a field, indented
// lines continue it, blank lines are skipped; of a key shown in several
// paragraphs the first one counts. Lines above the first field belong to none.
QJsonObject fieldsReadForward(const QStringList &lines)
{
    QJsonObject fields;
    QString key;
    QStringList value;
    bool open = false;
    const auto close = [&]() {
        if (open && !fields.contains(key))
            fields.insert(key, value.join(QLatin1Char('\n')).trimmed());
    };
    for (const QString &line : lines) {
        if (line.trimmed().isEmpty())
            continue;
        if (line.startsWith(QLatin1Char(' '))) {
            if (open)
                value.append(line);
            continue;
        }
        close();
        // Colons in front of the key are dropped, the key ends at the next one.
        int start = 0;
        while (start < line.size() && line.at(start) == QLatin1Char(':'))
            ++start;
        const int colon = line.indexOf(QLatin1Char(':'), start);
        key = colon < 0 ? line.mid(start) : line.mid(start, colon - start);
        QString rest = colon < 0 ? QString() : line.mid(colon + 1);
        while (rest.startsWith(QLatin1Char(':')))
            rest.remove(0, 1);
        value = QStringList{rest.trimmed()};
        open = true;
    }
    close();
    return fields;
}

void checkShown(const QByteArray &shown)
{
    const QJsonObject info = K6Common::debInfoFrom(shown);
    const int nul = shown.indexOf('\0');
    const QStringList lines =
        QString::fromUtf8(nul < 0 ? shown : shown.left(nul)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    FUZZ_CHECK(info.value(QStringLiteral("strings")).toArray() == QJsonArray::fromStringList(lines),
               QString::number(lines.size()));
    const QJsonObject expected = fieldsReadForward(lines);
    const QJsonObject objects = info.value(QStringLiteral("objects")).toObject();
    FUZZ_CHECK(objects == expected, show(objects) + QStringLiteral("\nexpected ") + show(expected));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzzBytes(data, size);
    FuzzChoices choices(input);
    checkDpkgListing(input);
    checkUpgradables(input, choices);
    checkShown(input);
    return 0;
}
