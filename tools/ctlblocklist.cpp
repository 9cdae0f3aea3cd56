/*
 * Turns the "blocked" array of a service answer into an aligned text table with a closing hint.
 * All rows, the header among them, are gathered before any is printed, because a column is as wide
 * as its longest cell.
 */
#include "ctlblocklist.h"

#include <QDateTime>
#include <QJsonArray>
#include <QList>
#include <QStringList>

#include <algorithm>

namespace {

QString firstLine(const QString &text)
{
    // The first trim keeps leading blank lines from being taken as the first line, the second
    // removes what is left at its end: "\n E: bad \nmore" gives "E: bad".
    return text.trimmed().section(QLatin1Char('\n'), 0, 0).trimmed();
}

} // namespace

QString CtlBlockList::since(const QString &time)
{
    const QDateTime moment = QDateTime::fromString(time, Qt::ISODate);
    // A time that does not parse is shown as it was received rather than dropped.
    return moment.isValid() ? moment.toString(QStringLiteral("yyyy-MM-dd HH:mm")) : time;
}

QString CtlBlockList::text(const QJsonObject &answer)
{
    // A missing key or a value that is no array reads as empty here and gets the same sentence.
    const QJsonArray entries = answer.value(QStringLiteral("blocked")).toArray();
    if (entries.isEmpty())
        return QStringLiteral("No package is blocked.\n");

    QList<QStringList> rows{{QStringLiteral("PACKAGE"), QStringLiteral("VERSION"), QStringLiteral("SINCE"),
                             QStringLiteral("FAILED CHECK"), QStringLiteral("OUTPUT")}};
    for (const QJsonValue &value : entries) {
        const QJsonObject entry = value.toObject();
        rows.append({entry.value(QStringLiteral("package")).toString(),
                     entry.value(QStringLiteral("version")).toString(),
                     since(entry.value(QStringLiteral("time")).toString()),
                     entry.value(QStringLiteral("check")).toString(),
                     firstLine(entry.value(QStringLiteral("output")).toString())});
    }
    QList<int> widths;
    for (int column = 0; column < rows.first().size(); ++column) {
        int width = 0;
        for (const QStringList &row : rows)
            width = std::max(width, int(row.at(column).size()));
        widths.append(width);
    }
    QString text;
    for (const QStringList &row : rows) {
        QString line;
        for (int column = 0; column < row.size(); ++column)
            line += row.at(column).leftJustified(widths.at(column)) + QStringLiteral("  ");
        // Takes off the padding behind the last column.
        text += line.trimmed() + QLatin1Char('\n');
    }
    text += QStringLiteral("A blocked version is left out of every pass; \"sysrenewctl unblock PACKAGE\" lets it in again.\n");
    return text;
}
