#include "serviceprocess.h"

#include "rawrpcclient.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QThread>

#include <csignal>

ServiceProcess::ServiceProcess() = default;

ServiceProcess::~ServiceProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

void ServiceProcess::writeConfig(const QJsonObject &config)
{
    QFile file(m_dir.filePath(QStringLiteral("config.json")));
    if (file.open(QIODevice::WriteOnly))
        file.write(QJsonDocument(config).toJson());
}

void ServiceProcess::startDetached(const QStringList &arguments)
{
    // Under AddressSanitizer freed memory sits in a quarantine of hundreds of MiB,
    // which would hide whether the service gives dropped buffers back; a small one
    // keeps the memory checks meaningful. Other builds ignore the variable.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       asan + (asan.isEmpty() ? "" : ":") + QStringLiteral("quarantine_size_mb=4"));
    m_process.setProcessEnvironment(environment);
    // Into files: nobody drains a pipe while a test waits, and a service that
    // traces a whole pass would block on a full one. A restart adds to them.
    m_process.setStandardOutputFile(m_dir.filePath(QStringLiteral("stdout.log")), QIODevice::Append);
    m_process.setStandardErrorFile(m_dir.filePath(QStringLiteral("stderr.log")), QIODevice::Append);
    m_process.start(QStringLiteral(SYSRENEW_BINARY), arguments);
    m_process.waitForStarted(5000);
}

bool ServiceProcess::start(const QStringList &arguments)
{
    startDetached(arguments);
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        // Ready means answering: a socket file alone may still be someone else's.
        RawRpcClient probe;
        QJsonObject reply;
        if (probe.connectTo(socketPath().toStdString())
            && probe.sendBytes(RawRpcClient::frame(RawRpcClient::request(QStringLiteral("agent_version"))))
            && probe.readReply(&reply, 200) && !reply.isEmpty())
            return true;
        if (m_process.state() == QProcess::NotRunning)
            return false;
        QThread::msleep(20);
    }
    return false;
}

bool ServiceProcess::startWithConfig(const QJsonObject &extra)
{
    QJsonObject config = extra;
    config.insert(QStringLiteral("locallisten"), socketPath());
    writeConfig(config);
    return start({QStringLiteral("--etcdir"), etcDir()});
}

int ServiceProcess::waitForExit(int timeoutMs)
{
    if (!m_process.waitForFinished(timeoutMs) && m_process.state() != QProcess::NotRunning)
        return -1;
    if (m_process.exitStatus() != QProcess::NormalExit)
        return -1;
    return m_process.exitCode();
}

void ServiceProcess::signal(int number)
{
    ::kill(pid_t(m_process.processId()), number);
}

bool ServiceProcess::running()
{
    return m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(0);
}

qint64 ServiceProcess::pid() const
{
    return m_process.processId();
}

long ServiceProcess::rssKb() const
{
    return statusKb("VmRSS:");
}

long ServiceProcess::peakRssKb() const
{
    return statusKb("VmHWM:");
}

bool ServiceProcess::resetPeakRss()
{
    QFile clearRefs(QStringLiteral("/proc/%1/clear_refs").arg(pid()));
    // Appending, as a procfs file cannot be truncated.
    return clearRefs.open(QIODevice::WriteOnly | QIODevice::Append) && clearRefs.write("5") == 1 && clearRefs.flush();
}

long ServiceProcess::statusKb(const QByteArray &field) const
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid()));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

namespace {

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

QByteArray ServiceProcess::standardOutput() const
{
    return contentOf(m_dir.filePath(QStringLiteral("stdout.log")));
}

QByteArray ServiceProcess::standardError() const
{
    return contentOf(m_dir.filePath(QStringLiteral("stderr.log")));
}
