/*
 * Lays out the answer of a preview as an aligned text table with a line of totals. The work goes
 * in two rounds: first the packages become rows of finished strings and are counted by action,
 * then the widest cell of a column sets the padding for that column. The rows must be complete
 * before the widths are measured, since sizes are compared as printed text. No state is kept
 * between calls.
 */
#include "ctlpreview.h"

#include <QJsonArray>
#include <QList>
#include <QStringList>

#include <algorithm>

namespace {

const QString Arrow = QStringLiteral(" \u2192 ");

struct Row
{
    QString package;
    QString installed;
    QString candidate;
    QString size;
    QString action;
};

// The column is a pointer to a member of Row, so one loop serves the different columns. No rows
// give a width of 0.
int widest(const QList<Row> &rows, QString Row::*column)
{
    int width = 0;
    for (const Row &row : rows)
        width = std::max(width, int((row.*column).size()));
    return width;
}

QString count(int n, const char *what)
{
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(what));
}

} // namespace

QString CtlPreview::size(qint64 bytes)
{
    if (bytes < 1000)
        return QStringLiteral("%1 B").arg(bytes);
    const char *const units[] = {"kB", "MB", "GB", "TB"};
    double value = double(bytes) / 1000;
    int unit = 0;
    // The limit is 999.95 because one decimal would round it up to "1000.0". So 999949 bytes give
    // "999.9 kB", while 999950 go one unit further and give "1.0 MB". The check on unit keeps the
    // index inside the array: beyond TB the number just grows.
    while (value >= 999.95 && unit < 3) {
        value /= 1000;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

QString CtlPreview::reasonText(const QString &reason)
{
    if (reason == QLatin1String("rules"))
        return QStringLiteral("held back by the edition's special rules");
    if (reason == QLatin1String("blocked"))
        return QStringLiteral("this version was blocked by a health check");
    // A reason without a wording of its own is shown as received, so a new one still reaches the
    // reader.
    return reason.isEmpty() ? QStringLiteral("no reason given") : reason;
}

QString CtlPreview::text(const QJsonObject &preview)
{
    const QJsonArray packages = preview.value(QStringLiteral("packages")).toArray();
    if (packages.isEmpty())
        return QStringLiteral("Nothing to upgrade.\n");

    QList<Row> rows;
    int upgrades = 0;
    int installs = 0;
    int skips = 0;
    for (const QJsonValue &value : packages) {
        const QJsonObject entry = value.toObject();
        const QString action = entry.value(QStringLiteral("action")).toString();
        // "(none)" stands in when "installed" is missing or not a string; an empty string stays
        // empty. A missing size reads as 0 and prints as "0 B".
        Row row{entry.value(QStringLiteral("package")).toString(),
                entry.value(QStringLiteral("installed")).toString(QStringLiteral("(none)")),
                entry.value(QStringLiteral("candidate")).toString(),
                size(qint64(entry.value(QStringLiteral("size")).toDouble())), action};
        // An action other than these three keeps its row, with its name as received, but enters no
        // total.
        if (action == QLatin1String("upgrade")) {
            ++upgrades;
        } else if (action == QLatin1String("install")) {
            ++installs;
        } else if (action == QLatin1String("skip")) {
            ++skips;
            row.action = QStringLiteral("skip: ") + reasonText(entry.value(QStringLiteral("reason")).toString());
        }
        rows.append(row);
    }

    // The action gets no width because it is the last column, and padding it would only leave
    // spaces at the line's end.
    const int packageWidth = widest(rows, &Row::package);
    const int installedWidth = widest(rows, &Row::installed);
    const int candidateWidth = widest(rows, &Row::candidate);
    const int sizeWidth = widest(rows, &Row::size);
    QString text = QStringLiteral("The next upgrade pass takes these packages, in this order:\n");
    for (const Row &row : rows) {
        text += QStringLiteral("  ") + row.package.leftJustified(packageWidth) + QStringLiteral("  ")
            + row.installed.leftJustified(installedWidth) + Arrow + row.candidate.leftJustified(candidateWidth)
            + QStringLiteral("  ") + row.size.rightJustified(sizeWidth) + QStringLiteral("  ") + row.action
            + QLatin1Char('\n');
    }
    // The upgrades are named even at zero, so the line has a first part in any case: "0 to
    // upgrade, 2 skipped; 0 B to download."
    QStringList totals{count(upgrades, "to upgrade")};
    if (installs > 0)
        totals << count(installs, "to install");
    if (skips > 0)
        totals << count(skips, "skipped");
    text += totals.join(QStringLiteral(", ")) + QStringLiteral("; ")
        + size(qint64(preview.value(QStringLiteral("download")).toDouble())) + QStringLiteral(" to download.\n");
    return text;
}
