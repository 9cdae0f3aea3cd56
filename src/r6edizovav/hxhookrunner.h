#ifndef HXHOOKRUNNER_H
#define HXHOOKRUNNER_H

#include <QJsonObject>
#include <QQueue>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <mutex>
#include <thread>

// Runs the admin's programs after each pass, on a thread of its own so that
// neither the service's event loop nor the next pass waits for them. Each
// executable in the hooks directory whose name is letters, digits, "_" and "-"
// only (run-parts' rule) runs in byte order of the names, one at a time, with
// the pass record as JSON on its standard input and SYSRENEW_PASS_ID and
// SYSRENEW_PASS_OUTCOME in a clean environment; one that outlives the time
// limit is stopped with everything it started. Their exit status is traced and
// changes nothing else. Records are taken in the order handed over.
class HXHookRunner
{
public:
    explicit HXHookRunner(QString directory, int timeLimitMs = 60000);
    // Waits for the hooks of the records handed over so far.
    ~HXHookRunner();
    HXHookRunner(const HXHookRunner &) = delete;
    HXHookRunner &operator=(const HXHookRunner &) = delete;

    // Any thread; returns at once.
    void passEnded(const QJsonObject &record);

    // The hooks that may run, by name order; what is left out is traced with why.
    QStringList hooks() const;

private:
    void work();
    void runHooks(const QJsonObject &record) const;
    // Empty when root may run the file; otherwise why not.
    static QString fileProblem(const QString &path);

    const QString m_directory;
    const int m_timeLimitMs;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    QQueue<QJsonObject> m_records; // guarded by m_mutex
    bool m_stopping = false;       // guarded by m_mutex
    std::thread m_worker;          // started by the first record
};

#endif
