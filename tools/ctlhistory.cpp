/*
 * Turns the JSON records of passes and packages into text. The three formatters return text that
 * ends in a newline, so a caller can print the results one after another. Members that are missing
 * show as empty text, 0 or "(none)" and do not raise an error.
 */
#include "ctlhistory.h"

#include <QJsonArray>

namespace {

// A missing or empty version becomes "(none)", so the arrow in packageLine has something on both
// sides.
QString version(const QJsonObject &package, const char *key)
{
    const QString text = package.value(QLatin1String(key)).toString();
    return text.isEmpty() ? QStringLiteral("(none)") : text;
}

int count(const QJsonObject &pass, const char *key)
{
    return pass.value(QLatin1String(key)).toInt();
}

} // namespace

QString CtlHistory::passLine(const QJsonObject &pass)
{
    // The id is right-aligned to four places, so 7 and 123 line up; a longer id widens the line.
    return QStringLiteral("%1  %2  %3  %4  upgraded %5, failed %6, skipped %7, unchanged %8\n")
        .arg(pass.value(QStringLiteral("id")).toInt(), 4)
        .arg(pass.value(QStringLiteral("start")).toString(), pass.value(QStringLiteral("trigger")).toString(),
             pass.value(QStringLiteral("outcome")).toString())
        .arg(count(pass, "upgraded"))
        .arg(count(pass, "failed"))
        .arg(count(pass, "skipped"))
        .arg(count(pass, "unchanged"));
}

QString CtlHistory::packageLine(const QJsonObject &package)
{
    QString line = QStringLiteral("  %1 %2 -> %3  %4")
                       .arg(package.value(QStringLiteral("package")).toString(), version(package, "before"),
                            version(package, "after"), package.value(QStringLiteral("outcome")).toString());
    const QString reason = package.value(QStringLiteral("reason")).toString();
    // simplified() folds line breaks and runs of blanks into single blanks, so a message of
    // several lines fits on the one indented line below the package.
    const QString message = package.value(QStringLiteral("message")).toString().simplified();
    if (!reason.isEmpty())
        line += QStringLiteral("\n    ") + reason + (message.isEmpty() ? QString() : QStringLiteral(": ") + message);
    else if (!message.isEmpty())
        line += QStringLiteral("\n    ") + message; // a removal names the command that removed it
    return line + QLatin1Char('\n');
}

QString CtlHistory::lastPassLines(const QJsonObject &pass)
{
    // A pass without an end time shows when it started instead.
    const QString end = pass.value(QStringLiteral("end")).toString();
    QString lines = QStringLiteral("Last pass      : %1 (%2, %3)\n")
                        .arg(pass.value(QStringLiteral("outcome")).toString(),
                             pass.value(QStringLiteral("trigger")).toString(),
                             end.isEmpty() ? QStringLiteral("started ") + pass.value(QStringLiteral("start")).toString()
                                           : QStringLiteral("ended ") + end);
    for (const QJsonValue &value : pass.value(QStringLiteral("packages")).toArray()) {
        const QJsonObject package = value.toObject();
        // packageLine may return two indented lines; simplified() joins them, so "foo 1 -> 2
        // failed" with its reason below becomes "foo 1 -> 2 failed reason: message" after the
        // "failed:" label.
        if (package.value(QStringLiteral("outcome")).toString() == QLatin1String("failed"))
            lines += QStringLiteral("  failed: ") + packageLine(package).trimmed().simplified() + QLatin1Char('\n');
    }
    return lines;
}
