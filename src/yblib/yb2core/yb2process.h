#ifndef YB2PROCESS_H
#define YB2PROCESS_H

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>

// Runs one child program directly (no shell) and waits for it, with a time limit
// to start and one to end. The child gets an empty, closed standard input (or the
// given input), the default signal dispositions and an empty signal mask, and is
// killed and reaped when it outlives its time.
class YB2Process
{
public:
    struct Options
    {
        int startTimeout = 30000;
        int finishTimeout = 30000; // below 0: no limit
        bool mergeChannels = false;
        // Children whose output is parsed must speak English: C.UTF-8, no LANGUAGE.
        bool plainLocale = true;
        QHash<QString, QString> environment; // added to the service's own
        // The child sees only environment, nothing of the service's.
        bool cleanEnvironment = false;
        // Written to the child's standard input, which then ends; null: none.
        QByteArray input;
        // The child leads a process group of its own, and at its time limit the
        // whole group is stopped: what it started in the background goes too.
        bool ownProcessGroup = false;
        // The child gets SIGTERM when the service ends, however it ends: for work
        // that is safe to cut short and must not go on unobserved. The kernel
        // ties this to the thread that starts the child, so that thread must
        // last while the child runs.
        bool endsWithService = false;
        QString workingDirectory;
        // A descriptor of the service the child gets as descriptor 3, for a
        // channel of its own beside the standard ones; below 0: none.
        int extraDescriptor = -1;
        // Called with the bytes read so far every pollInterval ms while the child runs.
        int pollInterval = 500;
        std::function<void(const QByteArray &output)> onPoll;
    };

    struct Result
    {
        bool started = false;
        bool finished = false; // ended within its time
        bool crashed = false;
        int exitCode = -1;
        qint64 elapsedMs = 0;
        QByteArray output; // standard output, or both channels when merged
        QByteArray error;

        bool succeeded() const { return started && finished && !crashed && exitCode == 0; }
    };

    YB2Process() = delete;

    static Result run(const QString &program, const QStringList &arguments, const Options &options);
    static Result run(const QString &program, const QStringList &arguments);

    // Output of a child as text: UTF-8 up to the first NUL byte.
    static QString text(const QByteArray &output);
    // The last bytes of an output as text, for error messages that say why.
    static QString tail(const QByteArray &output, int bytes = 4096);
};

#endif
