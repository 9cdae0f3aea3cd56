/*
 * Formats messages as tab-separated lines, queues them and lets one writer at a time append the
 * queue to the trace file. write() formats and queues on the calling thread, then either calls
 * run() right there or starts it on a one-thread pool, as m_asynchronous says. run() holds
 * m_writerMutex from its first check to its last line and takes lines off the queue only once the
 * file is open, so an early return leaves them for a later run.
 */
#include "yb2logger.h"
#include "yb2logger_p.h"
#include "yb2safepath.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <fcntl.h>
#include <unistd.h>

namespace {

QString tag(int level)
{
    switch (level) {
    case 1:
        return QStringLiteral("[INFO]");
    case 2:
        return QStringLiteral("[WARN]");
    case 3:
        return QStringLiteral("[ERROR]");
    case 4:
        return QStringLiteral("[TRACE]");
    case 5:
        return QStringLiteral("[FATAL]");
    case 11:
        return QStringLiteral("[MEM-TRACE]");
    case 13:
        return QStringLiteral("[DB]");
    default:
        return QStringLiteral("[DEBUG]");
    }
}

} // namespace

YB2Logger *YB2LoggerPrivate::instance = nullptr;

YB2LoggerPrivate::YB2LoggerPrivate()
{
    // The logger owns this object and starts it on the pool again and again.
    setAutoDelete(false);
    m_pool.setMaxThreadCount(1);
}

YB2LoggerPrivate::~YB2LoggerPrivate()
{
    // A pool thread may still be inside run(), using the queue, the mutex and the path, so these
    // must not go before it is done.
    m_pool.waitForDone();
}

void YB2LoggerPrivate::run()
{
    // A writer that finds another one busy leaves: the busy one empties the queue.
    std::unique_lock<std::mutex> lock(m_writerMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    if (m_lines.count() == 0 || m_filePath.isEmpty())
        return;
    // A file that does not exist yet has size 0 and is not rotated. The size is looked at once per
    // run, so a long queue can carry the file past m_maxSize until the next run.
    const QFileInfo info(m_filePath);
    QDir directory = info.absoluteDir();
    if (!directory.exists() && !directory.mkpath(QStringLiteral(".")))
        return;
    if (!YB2SafePath::mayWrite(m_filePath))
        return;
    // The name is taken when two rotations fall into the same second; the file
    // then stays and the next run tries again.
    if (m_maxSize > 0 && info.size() > m_maxSize)
        QFile::rename(m_filePath, rotatedPath());
    // 0666 lets the umask decide the bits of a new file, as QFile would.
    const int fd = ::open(QFile::encodeName(m_filePath).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    QFile file;
    // QFile takes over the descriptor only if this succeeds; on failure it has to be closed by
    // hand.
    if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return;
    }
    QTextStream stream(&file);
    QString line;
    while (m_lines.take(line)) {
        stream << line.trimmed() << '\n';
        // Hands each line to the kernel before the next is taken, so a crash of the process does
        // not lose lines already off the queue.
        stream.flush();
    }
}

QString YB2LoggerPrivate::hhmmss() const
{
    const QTime now = QTime::currentTime();
    return QString::asprintf("%02d%02d%02d", now.hour(), now.minute(), now.second());
}

QString YB2LoggerPrivate::rotatedPath() const
{
    const QFileInfo info(m_filePath);
    // At 14:05:07, /tmp/a.b.log becomes /tmp/a.b.140507.log: only the last suffix is split off.
    return info.absolutePath() + QLatin1Char('/') + info.completeBaseName() + QLatin1Char('.') + hhmmss()
        + QLatin1Char('.') + info.suffix();
}

YB2Logger *YB2Logger::i()
{
    static std::once_flag created;
    // Threads that arrive during the first call wait here until the instance is set.
    std::call_once(created, [] { YB2LoggerPrivate::instance = new YB2Logger; });
    return YB2LoggerPrivate::instance;
}

YB2Logger::YB2Logger()
    : d(new YB2LoggerPrivate)
{
}

YB2Logger::~YB2Logger()
{
    delete d;
}

void YB2Logger::setFilePath(const QString &path)
{
    d->m_filePath = path;
}

void YB2Logger::setMaxSize(qint64 size)
{
    d->m_maxSize = size;
}

QString YB2Logger::write(const QString &message, int level, const QString &first, const QString &second, int number)
{
    if (level < d->m_minimumLevel)
        return message;
    // second goes before first: message "ready", level 1, first "init", second "main" and number
    // 42 give the time stamp, [INFO], main#42, init and ready, with tabs between. Without second,
    // the number follows the tag directly.
    QString line = yyyymmddhhmmsszzz() + QLatin1Char('\t') + tag(level);
    if (!second.isEmpty())
        line += QLatin1Char('\t') + second;
    if (number > 0)
        line += QLatin1Char('#') + QString::number(number);
    if (!first.isEmpty())
        line += QLatin1Char('\t') + first;
    line += QLatin1Char('\t') + message;
    d->m_lines.add(line.trimmed());
    if (!d->m_asynchronous) {
        d->run();
    } else if (d->m_writerMutex.try_lock()) {
        // Free at this moment: start a writer. Held: the running writer takes this line too.
        d->m_writerMutex.unlock();
        // run() takes the mutex itself, so the probe above had to release it. Several threads may
        // get here together; a surplus run finds the queue empty and returns.
        d->m_pool.start(d);
    }
    return message;
}

QString YB2Logger::write(const char *message, int level, const QString &first, const QString &second, int number)
{
    return write(QString::fromUtf8(message), level, first, second, number);
}

QString YB2Logger::yyyymmddhhmmsszzz() const
{
    const QDateTime now = QDateTime::currentDateTime();
    const QDate date = now.date();
    const QTime time = now.time();
    return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d.%03d", date.year(), date.month(), date.day(), time.hour(),
                             time.minute(), time.second(), time.msec());
}
