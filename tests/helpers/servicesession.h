#ifndef SERVICESESSION_H
#define SERVICESESSION_H

#include "rawrpcclient.h"
#include "serviceprocess.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// A started service, parked and ready for requests, and a connection to it.
// Unless the test's configuration names them, its history file and cache
// directory are its own.
class ServiceSession
{
public:
    explicit ServiceSession(const QJsonObject &extra = QJsonObject());
    // Prints what the service printed when the test has failed.
    ~ServiceSession();
    ServiceSession(const ServiceSession &) = delete;
    ServiceSession &operator=(const ServiceSession &) = delete;

    // Ends the service if it still runs (killed, as by a power cut) and starts it
    // again on the same configuration; sets and returns started.
    bool restart();

    QJsonObject call(const QString &cmd, const QJsonValue &params = QJsonValue());
    // The "results" of a request expected to succeed.
    QJsonObject results(const QString &cmd, const QJsonValue &params = QJsonValue());
    bool busy();
    // The pass history's newest record, with its packages.
    QJsonObject newestPass();
    // Asks for a pass and waits for its end.
    bool pass();
    QString historyFile() const { return process.etcDir() + QStringLiteral("/history"); }

    ServiceProcess process;
    RawRpcClient client;
    bool started = false;

private:
    bool connectWhenParked();
};

#endif
