/*
 * Turns the JSON record of one pass into the texts and the exit status shown at its end. The
 * record is stored once and read again by each method, so nothing here changes state and the calls
 * may come in any order. failed() is the shared verdict: exitStatus() and endState() both follow
 * it, while closingLine() words the outcome by itself. Members missing from the record read as
 * empty text or zero, so an empty record counts as failed.
 */
#include "ctlpasssummary.h"

#include "ctlcommandline.h"
#include "ctlhistory.h"

#include <QJsonArray>

namespace {

QString text(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

// Joins the reason and the message of a package into one line. A message "a\n\n  b   c" becomes
// "a; b c", and with the reason "x" the result is "x: a; b c". If one of the two is empty, the
// other stands alone without the colon.
QString why(const QJsonObject &package)
{
    const QString reason = text(package, "reason");
    QStringList lines = text(package, "message").split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (QString &line : lines)
        line = line.simplified();
    const QString message = lines.join(QStringLiteral("; "));
    if (reason.isEmpty())
        return message;
    return message.isEmpty() ? reason : reason + QStringLiteral(": ") + message;
}

} // namespace

CtlPassSummary::CtlPassSummary(QJsonObject record)
    : m_record(std::move(record))
{
}

bool CtlPassSummary::failed() const
{
    const QString outcome = text(m_record, "outcome");
    // Putting packages back is what an undo is asked to do.
    const bool undone = outcome == QLatin1String("rolledback") && text(m_record, "trigger") == QLatin1String("undo");
    // A count above zero decides before the outcome is looked at, so an undo that rolled back but
    // has a failed package still fails. An outcome without a name here, the empty one included,
    // also counts as failure.
    return m_record.value(QStringLiteral("failed")).toInt() > 0
        || (outcome != QLatin1String("succeeded") && outcome != QLatin1String("nothing") && !undone);
}

int CtlPassSummary::exitStatus() const
{
    return failed() ? ExitCommandError : ExitOk;
}

QStringList CtlPassSummary::lines() const
{
    const QString outcome = text(m_record, "outcome");
    QStringList result;
    // The id passes through a double because JSON numbers are doubles; the cast to qint64 makes it
    // print as a whole number.
    result << QStringLiteral("Pass %1 (%2): %3, %4 upgraded, %5 failed, %6 skipped, %7 unchanged")
                  .arg(qint64(m_record.value(QStringLiteral("id")).toDouble()))
                  .arg(text(m_record, "trigger"), outcome)
                  .arg(m_record.value(QStringLiteral("upgraded")).toInt())
                  .arg(m_record.value(QStringLiteral("failed")).toInt())
                  .arg(m_record.value(QStringLiteral("skipped")).toInt())
                  .arg(m_record.value(QStringLiteral("unchanged")).toInt());
    for (const QJsonValue &value : m_record.value(QStringLiteral("packages")).toArray()) {
        // The chopped character is the line end that closes the package's text; left in, split()
        // would add an empty last entry.
        const QJsonObject package = value.toObject();
        // Unchanged packages were only looked at; the counts above have them.
        if (text(package, "outcome") != QLatin1String("unchanged"))
            result << CtlHistory::packageLine(package).chopped(1).split(QLatin1Char('\n'));
    }
    if (outcome == QLatin1String("nothing"))
        result << QStringLiteral("  nothing to upgrade");
    return result;
}

QString CtlPassSummary::closingLine(const QString &systemVersion, bool reboot) const
{
    static const struct
    {
        const char *outcome;
        const char *words;
    } Words[] = {
        {"succeeded", "Upgrade finished"},
        {"nothing", "Nothing to upgrade"},
        {"partial", "Upgrade finished with failures"},
        {"failed", "Upgrade failed"},
        {"stopped", "Upgrade stopped with the service"},
        {"deferred", "Upgrade deferred"},
        {"rolledback", "Upgrade rolled back"},
    };
    const QString outcome = text(m_record, "outcome");
    // This wording stays for an outcome that the table lacks, so a new outcome still gives a
    // readable line.
    QString words = QStringLiteral("Upgrade ended (%1)").arg(outcome);
    for (const auto &known : Words) {
        if (outcome == QLatin1String(known.outcome))
            words = QLatin1String(known.words);
    }
    // One arg() call fills the three places together, so a percent sign in the version is not
    // taken for a placeholder.
    return QStringLiteral("%1: system version %2, reboot needed: %3.")
        .arg(words, systemVersion, reboot ? QStringLiteral("yes") : QStringLiteral("no"));
}

QString CtlPassSummary::endState() const
{
    if (!failed())
        return QStringLiteral("done");
    // The first failed package in the record's order is named; the search stops there.
    for (const QJsonValue &value : m_record.value(QStringLiteral("packages")).toArray()) {
        const QJsonObject package = value.toObject();
        if (text(package, "outcome") == QLatin1String("failed"))
            return QStringLiteral("failed: %1 (%2)").arg(text(package, "package"), why(package));
    }
    return text(m_record, "outcome");
}
