#ifndef SERVICESESSION_H
#define SERVICESESSION_H

#include "rawrpcclient.h"
#include "serviceprocess.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// A started service, parked and ready for requests, and a connection to it.
// Its configuration names a history file and a cache directory of its own.
class ServiceSession
{
public:
    explicit ServiceSession(const QJsonObject &extra = QJsonObject());
    // Prints what the service printed when the test has failed.
    ~ServiceSession();
    ServiceSession(const ServiceSession &) = delete;
    ServiceSession &operator=(const ServiceSession &) = delete;

    QJsonObject call(const QString &cmd, const QJsonValue &params = QJsonValue());
    // The "results" of a request expected to succeed.
    QJsonObject results(const QString &cmd, const QJsonValue &params = QJsonValue());
    bool busy();
    QString historyFile() const { return process.etcDir() + QStringLiteral("/history"); }

    ServiceProcess process;
    RawRpcClient client;
    bool started = false;
};

#endif
