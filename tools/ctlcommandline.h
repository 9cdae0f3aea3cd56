#ifndef CTLCOMMANDLINE_H
#define CTLCOMMANDLINE_H

#include <QJsonObject>
#include <QString>
#include <QStringList>

struct CtlCommand;

// Exit statuses of sysrenewctl; scripts tell the failures apart by them.
enum CtlExit {
    ExitOk = 0,
    ExitCommandError = 1, // the service refused (a non-zero "err"), or a followed pass did not succeed
    ExitUsage = 2,        // bad arguments, malformed JSON, no socket configured
    ExitNoConnection = 3, // nobody listens on the socket
    ExitTimeout = 4,      // no answer within the time limit
    ExitBadReply = 5,     // the service closed the connection or answered garbage
    ExitInterrupted = 130, // Ctrl-C while following a pass, which goes on
};

struct CtlCommandLine
{
    enum class Follow { Auto, Yes, No, Wait };

    bool help = false;
    bool version = false; // --version
    QString socketName; // --socket
    QString etcDir = QStringLiteral("/keva/etc/upgrader");
    int timeoutMs = 120000;
    bool json = false;
    Follow follow = Follow::Auto;
    bool force = false;   // upgrade: past the storage and power checks
    bool everyMinute = false; // schedule set: more than one start an hour is meant
    int limit = 20;       // log: how many of the newest events; history: of the newest passes
    bool limitGiven = false;
    const CtlCommand *command = nullptr; // an entry of ctlCommands()
    QStringList arguments; // the subcommand's own words
    QJsonObject object;   // call: PARAMS-JSON; schedule set: the schedule
    bool hasObject = false;
    QString error;        // set when the arguments are unusable
};

CtlCommandLine parseCtlCommandLine(const QStringList &arguments);
// config.json of the etc directory; on failure *error says which file and why.
QJsonObject ctlConfig(const CtlCommandLine &commandLine, QString *error);
// The socket named by --socket, else "locallisten" of config.json in the etc directory.
QString ctlSocketName(const CtlCommandLine &commandLine, QString *error);
// The event-log database: "kevalog" of config.json in the etc directory.
QString ctlEventLogFile(const CtlCommandLine &commandLine, QString *error);
// The group whose members may change things: "admingroup" of config.json in the
// etc directory, "sysrenew" when it names none.
QString ctlAdminGroup(const CtlCommandLine &commandLine);

#endif
