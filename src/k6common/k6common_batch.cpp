#include "k6common.h"

#include "yb2core/yb2utils.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// The read end of a pipe; the write end is only ever open in the child, as
// its descriptor 3, besides here until the child has ended.
class StatusPipe
{
public:
    StatusPipe()
    {
        // Close-on-exec: no other program the service starts meanwhile may keep
        // the write end open.
        if (::pipe2(m_ends, O_CLOEXEC) == 0)
            ::fcntl(m_ends[0], F_SETFL, ::fcntl(m_ends[0], F_GETFL) | O_NONBLOCK);
    }
    StatusPipe(const StatusPipe &) = delete;
    StatusPipe &operator=(const StatusPipe &) = delete;
    ~StatusPipe()
    {
        for (const int end : m_ends) {
            if (end >= 0)
                ::close(end);
        }
    }

    int writeEnd() const { return m_ends[1]; }
    // Appends what the child has written so far.
    void readInto(QByteArray &status) const
    {
        if (m_ends[0] < 0)
            return;
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(m_ends[0], buffer, sizeof buffer)) > 0)
            status.append(buffer, int(got));
    }

private:
    int m_ends[2] = {-1, -1};
};

} // namespace

YB2Process::Result K6Common::aptInstallAll(const QStringList &nameVersions,
                                           const std::function<void(const K6AptStatus::Progress &)> &onStatus)
{
    QString command = installCommand(QStringLiteral("install")) + QStringLiteral(" -o APT::Status-Fd=3 --");
    for (const QString &nameVersion : nameVersions) {
        // A name that is not a package name never reaches the shell.
        if (!isPackageName(nameVersion.section(QLatin1Char('='), 0, 0)))
            return YB2Process::Result();
        command += QLatin1Char(' ') + shellQuoted(nameVersion);
    }

    const StatusPipe pipe;
    QByteArray status;
    YB2Process::Options options;
    options.mergeChannels = true;
    options.environment = nonInteractive();
    options.finishTimeout = -1;
    options.extraDescriptor = pipe.writeEnd();
    options.onPoll = [&pipe, &status, &onStatus](const QByteArray &) {
        pipe.readInto(status);
        onStatus(K6AptStatus::of(status));
    };
    const YB2Process::Result run = YB2Process::run(
        QStringLiteral("script"),
        {QStringLiteral("-e"), QStringLiteral("-O"), typescriptFile(), QStringLiteral("-c"), command}, options);
    pipe.readInto(status);
    // The last line may lack its line end.
    status.append('\n');
    onStatus(K6AptStatus::of(status));
    YB2TRACE(QStringLiteral("batch"), run.exitCode);
    return run;
}
