#ifndef CTLCOMMANDLINE_H
#define CTLCOMMANDLINE_H

#include <QJsonObject>
#include <QString>
#include <QStringList>

// Exit statuses of sysrenewctl; scripts tell the failures apart by them.
enum CtlExit {
    ExitOk = 0,
    ExitCommandError = 1, // the service answered with a non-zero "err"
    ExitUsage = 2,        // bad arguments, malformed PARAMS-JSON, no socket configured
    ExitNoConnection = 3, // nobody listens on the socket
    ExitTimeout = 4,      // no answer within the time limit
    ExitBadReply = 5,     // the service closed the connection or answered garbage
};

struct CtlCommandLine
{
    bool help = false;
    QString socketName;  // --socket
    QString etcDir = QStringLiteral("/keva/etc/upgrader");
    int timeoutMs = 120000;
    QString command;     // the subcommand: "call"
    QString cmd;         // call: the RPC command
    QJsonObject params;  // call: PARAMS-JSON
    bool hasParams = false;
    QString error;       // set when the arguments are unusable
};

CtlCommandLine parseCtlCommandLine(const QStringList &arguments);
QString ctlUsage();
// The socket named by --socket, else "locallisten" of config.json in the etc directory.
QString ctlSocketName(const CtlCommandLine &commandLine, QString *error);

#endif
