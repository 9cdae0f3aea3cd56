/*
 * Asks dpkg-query for a package's selection and state and words the answer as one line. The first
 * describe runs the program and hands the two words to the second, which does the wording without
 * touching the system. A query that fails or times out arrives there as empty words and so reads
 * as "not installed".
 */
#include "ctlpackagestate.h"

#include <QProcess>
#include <QStringList>

namespace {

// The caller is blocked for up to this long while dpkg-query runs.
constexpr int DpkgQueryMs = 10000;

const struct
{
    const char *state;
    const char *words;
} States[] = {
    {"unpacked", "unpacked, not configured"},
    {"half-configured", "half-configured: its configuration did not finish"},
    {"half-installed", "half-installed: its installation or removal did not finish"},
    {"triggers-awaited", "triggers awaited: it waits for another package's trigger to run"},
    {"triggers-pending", "triggers pending: its own triggers have not run yet"},
};

} // namespace

QString CtlPackageState::describe(const QString &package)
{
    // If the wait below times out, the destructor of QProcess kills the program that is still
    // running.
    QProcess query;
    // "--" keeps a name with a leading dash from being read as an option.
    query.start(QStringLiteral("dpkg-query"),
                {QStringLiteral("--show"), QStringLiteral("--showformat=${db:Status-Want} ${db:Status-Status}"),
                 QStringLiteral("--"), package});
    QStringList words;
    // Output such as "hold installed" splits into the selection "hold" and the state "installed".
    // Without a usable answer the list stays empty and value() yields empty strings.
    if (query.waitForFinished(DpkgQueryMs) && query.exitStatus() == QProcess::NormalExit && query.exitCode() == 0)
        words = QString::fromUtf8(query.readAllStandardOutput()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return describe(package, words.value(0), words.value(1));
}

QString CtlPackageState::describe(const QString &package, const QString &want, const QString &state)
{
    if (state.isEmpty() || state == QLatin1String("not-installed"))
        return QStringLiteral("%1 is not installed").arg(package);
    if (state == QLatin1String("config-files"))
        return QStringLiteral("%1 is not installed: it was removed and only its configuration files remain "
                              "(config-files)")
            .arg(package);
    for (const auto &known : States) {
        if (state == QLatin1String(known.state))
            return QStringLiteral("%1 is present but not fully installed: %2").arg(package, QLatin1String(known.words));
    }
    // The service reports only a package that is both installed and selected
    // for installation, so a held one lands here.
    if (state == QLatin1String("installed"))
        return QStringLiteral("%1 is installed, but dpkg has it selected as \"%2\", not \"install\"").arg(package, want);
    // Reached by a state that is neither handled above nor listed in States; dpkg's own word is
    // shown as it is.
    return QStringLiteral("%1 is not fully installed: dpkg state %2").arg(package, state);
}
