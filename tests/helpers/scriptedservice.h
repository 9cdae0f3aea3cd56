#ifndef SCRIPTEDSERVICE_H
#define SCRIPTEDSERVICE_H

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// A stand-in for the service on a plain POSIX socket: every connection gets one
// request answered by the test's function, as the real service answers one
// request per sysrenewctl call. It keeps the commands asked, in order.
class ScriptedService
{
public:
    // Gives the whole reply object ({"err": ..., "results": ...}) for a request.
    using Answer = std::function<QJsonObject(const QString &cmd, const QJsonObject &params)>;

    explicit ScriptedService(Answer answer);
    ~ScriptedService();
    ScriptedService(const ScriptedService &) = delete;
    ScriptedService &operator=(const ScriptedService &) = delete;

    QString socketPath() const { return QString::fromStdString(m_path); }
    QStringList commands();

private:
    void serve();

    QTemporaryDir m_dir;
    std::string m_path;
    int m_listen = -1;
    std::atomic<bool> m_stop{false};
    Answer m_answer;
    std::mutex m_commandsMutex;
    QStringList m_commands; // under m_commandsMutex
    std::thread m_thread;
};

#endif
