#include "k6common.h"

#include "yb2core/yb2process.h"
#include "yb2core/yb2utils.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace {

// A package whose reinstall succeeds but stays unfinished would keep the loop going.
constexpr int MaxReinstallPasses = 10;

YB2Process::Options timed(int startTimeout, int finishTimeout, const QHash<QString, QString> &environment = {})
{
    YB2Process::Options options;
    options.startTimeout = startTimeout;
    options.finishTimeout = finishTimeout;
    options.environment = environment;
    return options;
}

QChar doneLetter(const QJsonObject &record)
{
    const QString status = record.value(QStringLiteral("status")).toString();
    return status.size() > 1 ? status.at(1) : QChar();
}

// Only configuration files are left: purging loses nothing that is in use.
bool onlyConfigLeft(const QJsonObject &record)
{
    return doneLetter(record) == QLatin1Char('c');
}

bool isHostName(const QString &name)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9][A-Za-z0-9.:-]*")));
    return pattern.match(name).hasMatch();
}

// How many of the packages command succeeds for.
template <typename F>
int succeededFor(const QList<QJsonObject> &packages, F command)
{
    int succeeded = 0;
    for (const QJsonObject &record : packages) {
        if (command(record.value(QStringLiteral("package")).toString()))
            ++succeeded;
    }
    return succeeded;
}

void trace(int rate)
{
    YB2TRACE(QStringLiteral("repair"), rate);
}

} // namespace

using namespace HXProtocol;

bool K6Common::aptRepair()
{
    // A client's refresh that began just before the pass would pass for another
    // installer at work, and the repair would be skipped.
    waitWhileRefreshing();
    if (isBusy())
        return false;
    updateProgress(StepRepairing, 0);
    const bool clearLists = m_clearLists.exchange(false);
    if (clearLists)
        removeSourcesList();

    // dpkg's journal in /var/lib/dpkg/updates stays: "dpkg --configure -a" below
    // replays it, and deleting it would lose status changes.
    QStringList stale{m_settings.dpkgLock, m_settings.dpkgFrontendLock, m_settings.archivesLock};
    const QDir archives(m_settings.archivesDir);
    for (const QString &deb : archives.entryList({QStringLiteral("*.deb")}, QDir::Files | QDir::Hidden))
        stale << archives.filePath(deb);
    YB2Process::run(QStringLiteral("rm"), QStringList{QStringLiteral("-f"), QStringLiteral("--")} + stale, timed(30000, -1));
    updateProgress(StepRepairing, 5);

    // apt checks the dates of what it downloads itself, so an appliance that cannot
    // reach a time server is still refreshed and repaired; the result says so.
    const bool clockSet = isHostName(m_settings.ntpServer)
        && YB2Process::run(QStringLiteral("ntpdate"), {m_settings.ntpServer}, timed(30000, 30000)).succeeded();
    updateProgress(StepRepairing, 10);
    if (clockSet)
        YB2Process::run(QStringLiteral("hwclock"), {QStringLiteral("--systohc")}, timed(30000, 30000));
    updateProgress(StepRepairing, 15);
    trace(15);

    const bool refreshed = refreshLists(clearLists, false, timed(30000, 300000)).succeeded();
    if (!refreshed) {
        updateProgress(StepRepairing, 100);
        return clockSet;
    }
    updateProgress(StepRepairing, 30);
    trace(30);

    QList<QJsonObject> purgeable;
    for (const QJsonObject &record : dpkgBrokens()) {
        if (onlyConfigLeft(record))
            purgeable.append(record);
    }
    if (!purgeable.isEmpty())
        aptPurge(purgeable);
    trace(40);
    updateProgress(StepRepairing, 40);

    for (int pass = 0; pass < MaxReinstallPasses; ++pass) {
        QList<QJsonObject> unfinished;
        for (const QJsonObject &record : dpkgBrokens()) {
            if (!onlyConfigLeft(record))
                unfinished.append(record);
        }
        if (unfinished.isEmpty() || aptReinstall(unfinished) < 1)
            break;
    }
    updateProgress(StepRepairing, 50);

    constexpr int Closing = 900000;
    const YB2Process::Options closing = timed(30000, Closing, nonInteractive());
    runClosing({{"apt", {"clean", "-y"}, Closing, 0},
                {"apt", {"autoclean", "-y"}, Closing, 60},
                {"dpkg", {"--configure", "-a"}, Closing, 70}},
               closing, StepRepairing);
    aptAutoremove(closing);
    updateProgress(StepRepairing, 80);
    runClosing({{"apt", {"--fix-broken", "-y", "install"}, Closing, 90},
                // No shell is involved: quotes around the value would reach apt and break it.
                {"apt", {"--fix-broken", "-o", "Dpkg::Options::=--force-confmiss", "-y", "install"}, Closing, 95}},
               closing, StepRepairing);
    trace(100);
    updateProgress(StepRepairing, 100);
    return clockSet;
}

bool K6Common::aptPurge(const QString &package) const
{
    if (!isPackageName(package))
        return false;
    bool preRemovalRetry = true;
    bool postRemovalRetry = true;
    for (;;) {
        const YB2Process::Result purge =
            YB2Process::run(QStringLiteral("dpkg"), {QStringLiteral("-P"), QStringLiteral("--"), package}, timed(30000, 30000));
        if (purge.succeeded())
            return true;
        // A failing removal script of the package is deleted and the purge repeated
        // without it.
        const QString error = YB2Process::text(purge.error);
        if (preRemovalRetry && error.contains(QLatin1String(" pre-removal "))) {
            QFile::remove(m_settings.dpkgInfoDir + package + QStringLiteral(".prerm"));
            preRemovalRetry = false;
        } else if (postRemovalRetry && error.contains(QLatin1String(" post-removal "))) {
            QFile::remove(m_settings.dpkgInfoDir + package + QStringLiteral(".postrm"));
            postRemovalRetry = false;
        } else {
            return false;
        }
    }
}

int K6Common::aptPurge(const QList<QJsonObject> &packages) const
{
    return succeededFor(packages, [this](const QString &package) { return aptPurge(package); });
}

bool K6Common::aptReinstall(const QString &package) const
{
    if (!isPackageName(package))
        return false;
    const QStringList arguments = QStringList{QStringLiteral("reinstall")} + aptSafetyOptions()
        + QStringList{QStringLiteral("-o"), QStringLiteral("Dpkg::Options::=--force-confmiss"), QStringLiteral("-y"),
                      QStringLiteral("--"), package};
    return YB2Process::run(QStringLiteral("apt"), arguments, timed(5000, 7200000, nonInteractive())).succeeded();
}

int K6Common::aptReinstall(const QList<QJsonObject> &packages) const
{
    return succeededFor(packages, [this](const QString &package) { return aptReinstall(package); });
}
