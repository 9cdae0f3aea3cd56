#include "hxupgrader.h"

#include "k6failurereason.h"
#include "k6spacecheck.h"

#include "yb2core/yb2process.h"
#include "yb2core/yb2utils.h"

#include <QDir>
#include <QFile>

using namespace HXProtocol;

namespace {

constexpr qint64 MiB = 1024LL * 1024;

} // namespace

YB2Process::Options HXUpgrader::aptOptions() const
{
    YB2Process::Options options;
    options.mergeChannels = true;
    options.environment = nonInteractive();
    options.finishTimeout = -1;
    return options;
}

K6AptNeeds HXUpgrader::printUris(const QStringList &specs, bool &planned) const
{
    QStringList arguments{QStringLiteral("--print-uris"), QStringLiteral("-y"), QStringLiteral("install")};
    arguments << aptSafetyOptions() << QStringLiteral("--") << specs;
    const YB2Process::Result run = YB2Process::run(QStringLiteral("apt-get"), arguments, aptOptions());
    planned = run.succeeded();
    return planned ? K6AptNeeds::of(run.output) : K6AptNeeds();
}

void HXUpgrader::planDownload(const PassRules &rules)
{
    m_downloadPlan = DownloadPlan();
    m_downloadFailed.clear();
    QStringList specs;
    for (const K6QueueRecord &record : m_queue.records()) {
        const QString package = record.packageName();
        if (isPackageName(package) && skipReason(rules, package, record.versionText()).isEmpty())
            specs << package + QLatin1Char('=') + record.versionText();
    }
    if (specs.isEmpty())
        return;
    bool planned = false;
    m_downloadPlan.needs = printUris(specs, planned);
    if (planned) {
        m_downloadPlan.specs = specs;
        m_downloadPlan.together = true;
        return;
    }
    // apt plans the whole or nothing: one package it cannot install (a broken
    // dependency) must not keep the others from their download, and fails later
    // in its own command with its own reason.
    for (const QString &spec : specs) {
        const K6AptNeeds alone = printUris({spec}, planned);
        if (!planned)
            continue;
        m_downloadPlan.specs << spec;
        m_downloadPlan.needs.add(alone);
    }
}

QString HXUpgrader::spaceShortage() const
{
    const QString shortage =
        K6SpaceCheck::shortage(K6SpaceCheck::volumesOf(m_settings.archivesDir), m_downloadPlan.needs.downloadBytes(),
                               m_downloadPlan.needs.installBytes(), qint64(m_settings.spaceMargin) * MiB);
    if (!shortage.isEmpty())
        YB2TRACE(QStringLiteral("space"), shortage);
    return shortage;
}

void HXUpgrader::downloadFirst()
{
    if (!m_settings.downloadFirst || m_downloadPlan.specs.isEmpty())
        return;
    YB2TRACE(QStringLiteral("download"), m_downloadPlan.specs.join(QLatin1Char(' ')));
    // Until apt names the first archive: the one a failed pass ended on would
    // pass for one being fetched.
    setCurrentPackage(QString());
    // Another apt may have taken the lock of apt's cache since the pass's first
    // wait: ours would fail at once beside its download, and every package with it.
    waitWhileCacheLocked();
    if (stopping())
        return;
    updateProgress(StepDownloading, 0);
    QByteArray output;
    if (m_downloadPlan.together) {
        output = fetchArchives(m_downloadPlan.specs, 0, 1);
    } else {
        const int parts = m_downloadPlan.specs.size();
        for (int part = 0; part < parts; ++part)
            output += fetchArchives({m_downloadPlan.specs.at(part)}, part, parts);
    }
    noteFailedDownloads(output);
    YB2TRACE(QStringLiteral("downloaded"), m_downloadPlan.specs.size() - m_downloadFailed.size());
    setCurrentPackage(QString());
    updateProgress(StepInstalling, 0);
}

bool HXUpgrader::fetched(const K6AptNeeds::Archive &archive) const
{
    // apt takes a local repository's archives from where they are, and copies
    // none of them into its cache.
    return archive.local() || QFile::exists(QDir(m_settings.archivesDir).filePath(archive.file));
}

void HXUpgrader::noteFailedDownloads(const QByteArray &output)
{
    bool missing = false;
    for (const K6AptNeeds::Archive &archive : m_downloadPlan.needs.archives())
        missing = missing || !fetched(archive);
    if (!missing)
        return;
    for (const QString &spec : std::as_const(m_downloadPlan.specs)) {
        const QString package = spec.section(QLatin1Char('='), 0, 0);
        std::optional<K6AptNeeds::Archive> lost = m_downloadPlan.needs.archiveOf(package);
        if (lost && fetched(*lost))
            lost.reset();
        // With its own archive here, an archive apt still lists for it alone is
        // a new dependency's that did not arrive. Its command would fetch that
        // again and, with --fix-missing, leave the package unpacked without it
        // when that fails too.
        bool planned = false;
        const K6AptNeeds still = lost ? K6AptNeeds() : printUris({spec}, planned);
        for (const K6AptNeeds::Archive &archive : still.archives()) {
            if (!lost && !fetched(archive))
                lost = archive;
        }
        if (!lost)
            continue;
        // Without a line naming the archive, the whole run's reason is all there
        // is to tell: another apt holding the cache's lock, say.
        const QByteArray about = lost->linesIn(output);
        const K6FailureReason why = K6FailureReason::of(about.isEmpty() ? output : about, 100);
        QString message = why.message;
        if (about.isEmpty()) {
            message = QStringLiteral("Download of %1 failed").arg(lost->file);
            // Another archive's failure says nothing of this one.
            if (why.code != QLatin1String("download") && !why.message.isEmpty())
                message += QStringLiteral(": ") + why.message;
        }
        m_downloadFailed.insert(package, {message, YB2Process::tail(about.isEmpty() ? output : about)});
    }
}

QByteArray HXUpgrader::fetchArchives(const QStringList &specs, int part, int parts)
{
    QStringList words;
    for (const QString &spec : specs)
        words << shellQuoted(spec);
    const QString command = QStringLiteral("apt-get --download-only install ")
        + aptSafetyOptions().join(QLatin1Char(' ')) + QStringLiteral(" -y -- ") + words.join(QLatin1Char(' '));
    YB2Process::Options options = aptOptions();
    // Left running by a stop, it would go on unobserved and hold the lock of
    // apt's cache into the next start, whose repair takes that lock for a stale
    // one and may start a second download beside it.
    options.endsWithService = true;
    // Through a terminal: only there does apt print the progress of each download.
    // Each run's percentage is its share of the whole download.
    options.onPoll = [this, part, parts](const QByteArray &output) {
        int percent = 0;
        QString package;
        aptDownloading(percent, package, output);
        updateProgress(StepDownloading, (part * 100 + qBound(0, percent, 100)) / parts);
        if (!package.isEmpty())
            setCurrentPackage(package);
    };
    const YB2Process::Result run = YB2Process::run(
        QStringLiteral("script"),
        {QStringLiteral("-e"), QStringLiteral("-q"), QStringLiteral("-O"), QStringLiteral("/dev/null"),
         QStringLiteral("-c"), command},
        options);
    YB2TRACE(QStringLiteral("download"), run.exitCode);
    return run.output;
}

bool HXUpgrader::downloadFailed(int index, const QString &package, const QString &version)
{
    const auto failed = m_downloadFailed.constFind(package);
    if (failed == m_downloadFailed.constEnd())
        return false;
    QString status;
    QString installed;
    dpkgStatus(package, status, installed);
    // The appliance's other installer, which the pass waits for, or an admin
    // may have installed it meanwhile from a mirror that has the archive by
    // now: then it is where the pass wants it.
    if (status == QLatin1String("ii") && installed == version)
        return false;
    QJsonObject result = unchanged(package, status, installed);
    result.insert(QStringLiteral("reason"), QStringLiteral("download"));
    result.insert(QStringLiteral("message"), failed->message);
    result.insert(QStringLiteral("errmsg"), failed->output);
    m_queue.finish(index, false);
    m_queue.saveAfter(m_settings.queueFile(), index);
    emit executed(package, ActionUpgrade, ErrFailed, result);
    return true;
}
