/*
 * Builds a local package repository, serves it from a child process and points apt at it, for
 * tests that run real apt and dpkg commands. Once registered, the environment prepares all this
 * before the first test and stops the server after the last. One shared instance holds the server
 * process and its port, while the static helpers work through the shell or read apt's log.
 */
#include "sandboxrepo.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <iostream>

#include <gtest/gtest.h>

namespace {

const QString Repos = QStringLiteral("/tmp/sysrenew-repos");
const QString Sandbox = QStringLiteral(SYSRENEW_SOURCE_DIR "/tests/sandbox/");

class SandboxEnvironment : public testing::Environment
{
public:
    void SetUp() override
    {
        const QString error = SandboxRepo::instance().setUp();
        // A fatal failure here keeps gtest from running the tests at all, so none meets a
        // half-prepared machine.
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }
    void TearDown() override { SandboxRepo::instance().stopServer(); }
};

} // namespace

void SandboxRepo::install()
{
    // gtest takes ownership of the environment, so it is not deleted here; the call must come
    // before RUN_ALL_TESTS.
    testing::AddGlobalTestEnvironment(new SandboxEnvironment);
}

SandboxRepo &SandboxRepo::instance()
{
    static SandboxRepo repo;
    return repo;
}

// Gives -1 when the shell was ended by a signal. A failure is printed only if the caller passed no
// output, since otherwise the caller holds the text and can judge it.
int SandboxRepo::sh(const QString &command, QByteArray *output)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DEBIAN_FRONTEND"), QStringLiteral("noninteractive"));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    // With no input to read, a command that asks a question gets end of file instead of waiting
    // for an answer.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    process.waitForFinished(600000);
    const QByteArray printed = process.readAll();
    if (output)
        *output = printed;
    const int status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    if (status != 0 && !output)
        std::cerr << "sandbox: `" << command.toStdString() << "` exited " << status << ":\n" << printed.toStdString();
    return status;
}

void SandboxRepo::packagesAt(const QString &specs)
{
    // The specs go into the command unquoted, so several can be given with spaces between them. A
    // failed assertion leaves only this function: the calling test goes on unless it checks for
    // the failure.
    ASSERT_EQ(sh(QStringLiteral("apt-get install -y -q --allow-downgrades --allow-change-held-packages -o "
                                "Dpkg::Options::=--force-confnew ")
                 + specs + QStringLiteral(" >/dev/null")),
              0)
        << specs.toStdString();
}

namespace {
const QString AptLog = QStringLiteral("/var/log/apt/history.log");
}

qint64 SandboxRepo::aptLogSize()
{
    return QFile(AptLog).size();
}

// The size is a byte offset taken earlier with aptLogSize, so older entries are skipped. A line
// "Commandline: apt-get install tinya=1.0" yields "apt-get install tinya=1.0"; a log that cannot
// be opened yields an empty list.
QStringList SandboxRepo::aptCommandsSince(qint64 size)
{
    QStringList commands;
    QFile log(AptLog);
    if (!log.open(QIODevice::ReadOnly) || !log.seek(size))
        return commands;
    const QByteArray prefix("Commandline: ");
    for (const QByteArray &line : log.readAll().split('\n')) {
        if (line.startsWith(prefix))
            commands << QString::fromUtf8(line.mid(prefix.size()));
    }
    return commands;
}

QString SandboxRepo::state(const QString &package)
{
    QByteArray output;
    sh(QStringLiteral("dpkg-query -W -f='${db:Status-Abbrev}${Version}' -- ") + package, &output);
    return QString::fromUtf8(output).simplified();
}

// For example tinya, 1.0 and all give /tmp/sysrenew-repos/full/pool/tinya_1.0_all.deb.
QString SandboxRepo::debFile(const QString &package, const QString &version, const QString &arch)
{
    return Repos + QStringLiteral("/full/pool/%1_%2_%3.deb").arg(package, version, arch);
}

// Returns the reason for a failure, or an empty string on success. The sandbox check comes first,
// before any command can touch the machine's packages.
QString SandboxRepo::setUp()
{
    if (qgetenv("SYSRENEW_SANDBOX") != "1")
        return QStringLiteral("these tests run apt and dpkg as root: run them through tests/sandbox/sandbox-run");
    QDir::setCurrent(QStringLiteral("/tmp")); // "script" leaves its log in the working directory
    if (sh(Sandbox + QStringLiteral("make-repo ") + Repos + QStringLiteral("/full >/dev/null")) != 0)
        return QStringLiteral("make-repo failed");
    if (!startServer())
        return QStringLiteral("the repository server did not start");
    // Packages of the copied machine that nothing needs would otherwise show
    // among what the first pass removes, and in every preview.
    if (sh(QStringLiteral("apt-get autoremove -y -q >/dev/null")) != 0)
        return QStringLiteral("apt-get autoremove failed");
    return QString();
}

bool SandboxRepo::startServer()
{
    // Slow enough that apt shows its download progress.
    return serve(50) && sh(QStringLiteral("apt-get update -q >/dev/null")) == 0;
}

bool SandboxRepo::serve(int delayMs, const QString &requestLog)
{
    // A QProcess runs one program at a time, so the old server has to be gone before the new
    // start.
    stopServer();
    const QString portFile = QStringLiteral("/tmp/sysrenew-repo-port");
    // A file left by an earlier server would let the loop below accept the old port.
    QFile::remove(portFile);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("REPO_SERVER_DELAY_MS"), QString::number(delayMs));
    m_server.setProcessEnvironment(environment);
    m_server.setStandardOutputFile(QProcess::nullDevice());
    m_server.setStandardErrorFile(requestLog.isEmpty() ? QProcess::nullDevice() : requestLog);
    m_server.start(Sandbox + QStringLiteral("repo-server"), {Repos, portFile});
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        QFile file(portFile);
        if (file.open(QIODevice::ReadOnly)) {
            // A file that is still empty converts to 0, which means to keep polling until the ten
            // seconds are over.
            m_port = file.readAll().trimmed().toInt();
            if (m_port > 0)
                return sh(Sandbox + QStringLiteral("use-repo %1 full").arg(m_port)) == 0;
        }
        QThread::msleep(50);
    }
    return false;
}

// Does nothing when no server runs, so it can be called before every start.
void SandboxRepo::stopServer()
{
    if (m_server.state() != QProcess::NotRunning) {
        m_server.kill();
        m_server.waitForFinished(5000);
    }
}
