/*
 * Hands pass records from the calling thread to one worker through a queue guarded by m_mutex.
 * passEnded() queues and wakes; work() takes one record at a time and releases the lock;
 * runHooks() asks hooks() for the programs that pass the name and file checks and starts them in
 * turn. The directory is read anew for each record, so a change to it needs no restart.
 */
#include "hxhookrunner.h"

#include "yb2core/yb2process.h"
#include "yb2core/yb2safepath.h"
#include "yb2core/yb2utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

const QString SanePath = QStringLiteral("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");

bool runPartsName(const QString &name)
{
    // \z rather than $, which would also match before a trailing line feed and so let a name
    // ending in one through.
    static const QRegularExpression rule(QStringLiteral("\\A[A-Za-z0-9_-]+\\z"));
    return rule.match(name).hasMatch();
}

} // namespace

HXHookRunner::HXHookRunner(QString directory, int timeLimitMs)
    : m_directory(std::move(directory))
    , m_timeLimitMs(timeLimitMs)
{
}

HXHookRunner::~HXHookRunner()
{
    {
        // Set under the mutex, so the worker cannot miss it between testing its wait condition and
        // going to sleep.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_worker.joinable())
        m_worker.join();
}

void HXHookRunner::passEnded(const QJsonObject &record)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.enqueue(record);
        // The thread is started under the same lock that guards the queue, so two callers with the
        // first records cannot both start one.
        if (!m_worker.joinable())
            m_worker = std::thread([this] { work(); });
    }
    m_wake.notify_all();
}

void HXHookRunner::work()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_records.isEmpty(); });
        // Awake with an empty queue means stopping. Records still queued are worked off first,
        // which is why m_stopping alone does not end the loop.
        if (m_records.isEmpty())
            return;
        const QJsonObject record = m_records.dequeue();
        // Released while the hooks run, or passEnded() would block for as long as they take.
        lock.unlock();
        runHooks(record);
        lock.lock();
    }
}

QString HXHookRunner::fileProblem(const QString &path)
{
    // A link is as trustworthy as what it leads to, and the directory that holds that.
    const QString target = QFileInfo(path).canonicalFilePath();
    if (target.isEmpty())
        return QStringLiteral("leads nowhere");
    const QString directoryProblem = YB2SafePath::directoryProblem(QFileInfo(target).absolutePath());
    if (!directoryProblem.isEmpty())
        return directoryProblem;
    struct stat status{};
    if (::stat(QFile::encodeName(target).constData(), &status) != 0)
        return QStringLiteral("cannot be read");
    if (!S_ISREG(status.st_mode))
        return QStringLiteral("is not a regular file");
    if (status.st_uid != 0 && status.st_uid != ::geteuid())
        return QStringLiteral("belongs to uid ") + QString::number(status.st_uid);
    // Mode 0755 passes this test and the next; 0775 is refused here for the group's write bit, and
    // 0644 below for having no execute bit.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("is writable by group or others");
    if ((status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
        return QStringLiteral("is not executable");
    return QString();
}

QStringList HXHookRunner::hooks() const
{
    // No directory, no hooks: the admin has not made any.
    if (!QFileInfo(m_directory).isDir())
        return QStringList();
    const QString problem = YB2SafePath::directoryProblem(m_directory);
    if (!problem.isEmpty()) {
        YB2TRACE(QStringLiteral("hooks not run"), problem);
        return QStringList();
    }
    QStringList names = QDir(m_directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                    QDir::Unsorted);
    // ASCII only once the rule has passed, where the order of UTF-16 units is the
    // byte order that run-parts uses.
    std::sort(names.begin(), names.end());
    QStringList hooks;
    for (const QString &name : std::as_const(names)) {
        const QString path = QDir(m_directory).filePath(name);
        if (!runPartsName(name)) {
            YB2TRACE(QStringLiteral("hook ignored, not a run-parts name"), path);
            continue;
        }
        const QString why = fileProblem(path);
        if (!why.isEmpty()) {
            YB2TRACE(QStringLiteral("hook skipped"), path + QStringLiteral(": ") + why);
            continue;
        }
        hooks.append(path);
    }
    return hooks;
}

void HXHookRunner::runHooks(const QJsonObject &record) const
{
    YB2Process::Options options;
    options.finishTimeout = m_timeLimitMs;
    options.mergeChannels = true;
    options.plainLocale = false;
    options.cleanEnvironment = true;
    options.ownProcessGroup = true;
    // Compact JSON holds no line feed of its own, so a hook can read the whole record as one line.
    options.input = QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
    // The id is a double in JSON. Format 'f' without decimals writes 1234567 in full, where the
    // default format would give 1.23457e+06.
    options.environment = {
        {QStringLiteral("PATH"), SanePath},
        {QStringLiteral("SYSRENEW_PASS_ID"), QString::number(record.value(QStringLiteral("id")).toDouble(), 'f', 0)},
        {QStringLiteral("SYSRENEW_PASS_OUTCOME"), record.value(QStringLiteral("outcome")).toString()},
    };
    for (const QString &hook : hooks()) {
        // A hook that fails is traced and the next one still runs. The exit status is looked at
        // last, as it means something only for a hook that started and finished by itself.
        const YB2Process::Result result = YB2Process::run(hook, QStringList(), options);
        if (!result.started)
            YB2TRACE(QStringLiteral("hook did not start"), hook);
        else if (!result.finished)
            YB2TRACE(QStringLiteral("hook killed after its time limit"),
                     hook + QStringLiteral(" (%1 ms)").arg(m_timeLimitMs));
        else if (!result.succeeded())
            YB2TRACE(QStringLiteral("hook failed"),
                     hook + QStringLiteral(", exit status %1: %2")
                                .arg(result.crashed ? QStringLiteral("signal") : QString::number(result.exitCode),
                                     YB2Process::tail(result.output, 300).trimmed()));
    }
}
