#ifndef CTLSESSION_H
#define CTLSESSION_H

#include "ctlcommandline.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdio>
#include <functional>

// Runs one sysrenewctl command against the service: each subcommand is one or
// two requests and a rendering of their answers, and returns the exit status.
class CtlSession
{
public:
    CtlSession(const CtlCommandLine &commandLine, QString socketName, FILE *out, FILE *err);

    int status();
    int check();
    int upgrade();
    int schedule();
    int info();
    int installed();
    int cancel();
    int history();
    int call();
    int preview();
    int undo();
    int blocked();
    int unblock();

private:
    // Sends one request; on success the reply is in *reply. Otherwise the failure
    // has been reported and *status holds the exit status.
    bool ask(const QString &cmd, const QJsonValue &params, QJsonObject *reply, int *status);
    // Whether the reply's "err" is 0; otherwise the refusal has been reported and
    // *status holds the exit status.
    bool succeeded(const QString &cmd, const QJsonObject &reply, int *status);
    // The "results" of a request that must succeed, or the exit status.
    bool results(const QString &cmd, const QJsonValue &params, QJsonObject *results, int *status);
    int refused(const QString &cmd, int err);
    // Why info or installed found no package.
    QString packageRefusal() const;
    void print(const QString &text);
    void printJson(const QJsonObject &object);
    // Asks cmd and prints its results: as they came with --json, else rendered.
    int show(const char *cmd, const QJsonValue &params, const std::function<void(const QJsonObject &)> &render);
    QJsonObject packageParams() const;
    int checkUrl(const QString &url);
    // Follows the pass asked for at requested (or the one running, attached) to
    // its end; shown: with its progress, else quietly until the summary.
    int follow(const QDateTime &requested, bool attached, bool shown);
    // The command that follows the running pass, with the socket this one used.
    QString followAgain() const;
    // The first record of upgrade_history's answer; empty when there is none.
    QJsonObject firstPass(const QJsonObject &params);
    // status: the outcome of the last pass and its failed packages.
    void printLastPass();

    const CtlCommandLine &m_commandLine;
    const QString m_socketName;
    FILE *m_out;
    FILE *m_err;
    bool m_following = false; // set while following a pass: the service may restart in place meanwhile
};

#endif
