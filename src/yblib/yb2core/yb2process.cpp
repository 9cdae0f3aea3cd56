#include "yb2process.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace {

constexpr rlim_t ChildOpenFiles = 1024;
constexpr int ExtraDescriptorInChild = 3;

class ChildProcess : public QProcess
{
public:
    bool ownProcessGroup = false;
    int extraDescriptor = -1;
    pid_t endsWith = 0; // the service, for endsWithService

protected:
    // Runs between fork and exec, so only async-signal-safe calls. Ignored signals
    // and the signal mask survive exec; apt and dpkg must not inherit the service's.
    void setupChildProcess() override
    {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int signal = 1; signal < NSIG; ++signal) {
            if (signal != SIGKILL && signal != SIGSTOP)
                ::signal(signal, SIG_DFL);
        }
        // The service raises its own limit of open files for its clients; programs
        // that use select() fail on descriptors past 1024, so children get the
        // usual soft limit back.
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > ChildOpenFiles) {
            limit.rlim_cur = ChildOpenFiles;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        if (ownProcessGroup)
            ::setpgid(0, 0);
        if (endsWith > 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // An end of the service before the line above sends nothing.
            if (::getppid() != endsWith)
                ::raise(SIGTERM);
        }
        // dup2 leaves the copy open across exec, whatever the original's flags.
        if (extraDescriptor >= 0 && extraDescriptor != ExtraDescriptorInChild)
            ::dup2(extraDescriptor, ExtraDescriptorInChild);
        else if (extraDescriptor == ExtraDescriptorInChild)
            ::fcntl(ExtraDescriptorInChild, F_SETFD, 0);
    }
};

void signalChild(const ChildProcess &process, int signal)
{
    const qint64 pid = process.processId();
    if (pid > 0)
        ::kill(process.ownProcessGroup ? -pid_t(pid) : pid_t(pid), signal);
}

void stop(ChildProcess &process)
{
    signalChild(process, SIGTERM);
    if (!process.waitForFinished(5000)) {
        signalChild(process, SIGKILL);
        process.waitForFinished(-1);
    }
}

} // namespace

YB2Process::Result YB2Process::run(const QString &program, const QStringList &arguments)
{
    return run(program, arguments, Options());
}

YB2Process::Result YB2Process::run(const QString &program, const QStringList &arguments, const Options &options)
{
    Result result;
    ChildProcess process;
    process.ownProcessGroup = options.ownProcessGroup;
    process.extraDescriptor = options.extraDescriptor;
    process.endsWith = options.endsWithService ? ::getpid() : 0;
    QProcessEnvironment environment =
        options.cleanEnvironment ? QProcessEnvironment() : QProcessEnvironment::systemEnvironment();
    if (options.plainLocale) {
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        environment.remove(QStringLiteral("LANGUAGE"));
    }
    for (auto it = options.environment.cbegin(); it != options.environment.cend(); ++it)
        environment.insert(it.key(), it.value());
    process.setProcessEnvironment(environment);
    if (options.input.isNull())
        process.setStandardInputFile(QProcess::nullDevice());
    if (options.mergeChannels)
        process.setProcessChannelMode(QProcess::MergedChannels);
    if (!options.workingDirectory.isEmpty())
        process.setWorkingDirectory(options.workingDirectory);

    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments, options.input.isNull() ? QIODevice::ReadOnly : QIODevice::ReadWrite);
    if (!process.waitForStarted(options.startTimeout)) {
        result.elapsedMs = timer.elapsed();
        if (process.state() != QProcess::NotRunning)
            stop(process);
        return result;
    }
    result.started = true;
    // Qt feeds the pipe while it waits below, so a child that reads slowly or
    // not at all holds nothing up.
    if (!options.input.isNull()) {
        process.write(options.input);
        process.closeWriteChannel();
    }

    const int interval = options.onPoll ? options.pollInterval : 100;
    for (;;) {
        const qint64 left = options.finishTimeout < 0 ? interval : options.finishTimeout - timer.elapsed();
        if (left <= 0)
            break;
        const bool ended = process.waitForFinished(int(qMin<qint64>(left, interval)));
        result.output += process.readAllStandardOutput();
        if (!options.mergeChannels)
            result.error += process.readAllStandardError();
        if (ended || process.state() == QProcess::NotRunning) {
            result.finished = true;
            break;
        }
        if (options.onPoll)
            options.onPoll(result.output);
    }
    if (!result.finished)
        stop(process);
    result.output += process.readAllStandardOutput();
    if (!options.mergeChannels)
        result.error += process.readAllStandardError();
    result.elapsedMs = timer.elapsed();
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    result.exitCode = process.exitCode();
    return result;
}

QString YB2Process::text(const QByteArray &output)
{
    const int end = output.indexOf('\0');
    return QString::fromUtf8(end < 0 ? output : output.left(end));
}

QString YB2Process::tail(const QByteArray &output, int bytes)
{
    QByteArray last = output.right(bytes);
    // Do not start in the middle of a UTF-8 sequence.
    while (!last.isEmpty() && (static_cast<unsigned char>(last.at(0)) & 0xC0) == 0x80)
        last.remove(0, 1);
    return text(last);
}
