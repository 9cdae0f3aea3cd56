#ifndef SERVICEPROCESS_H
#define SERVICEPROCESS_H

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A real build/sysrenew started on a configuration of the test's own in a
// temporary directory; the socket lives there too.
class ServiceProcess
{
public:
    ServiceProcess();
    ~ServiceProcess();

    QString etcDir() const { return m_dir.path(); }
    QString socketPath() const { return m_dir.filePath(QStringLiteral("sysrenew.sock")); }
    void writeConfig(const QJsonObject &config);
    // Starts the service with the arguments and waits until it answers on its socket.
    bool start(const QStringList &arguments);
    bool startWithConfig(const QJsonObject &extra = QJsonObject());
    void startDetached(const QStringList &arguments);
    // Waits for the process to end; the exit status, or -1 if it did not end in time
    // or died of a signal.
    int waitForExit(int timeoutMs);
    void signal(int number);
    bool running();
    qint64 pid() const;
    long rssKb() const;
    // The most the process has held in memory since it started or since the last
    // resetPeakRss; -1 if unknown.
    long peakRssKb() const;
    bool resetPeakRss();
    QByteArray standardOutput() const;
    QByteArray standardError() const;

private:
    long statusKb(const QByteArray &field) const;

    QTemporaryDir m_dir;
    QProcess m_process;
};

#endif
