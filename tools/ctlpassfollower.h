#ifndef CTLPASSFOLLOWER_H
#define CTLPASSFOLLOWER_H

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdio>
#include <functional>

// Follows one upgrade pass to its end and tells how it went: a bar on a
// terminal, a line per change otherwise, a JSON object per change with --json,
// or nothing while waiting; then the pass's record from the history, as a
// summary or as JSON, and the exit status that the outcome calls for.
class CtlPassFollower
{
public:
    // Asks the service one command and gives its "results"; on failure the
    // failure has been reported and *status holds the exit status.
    using Ask = std::function<bool(const char *cmd, const QJsonValue &params, QJsonObject *results, int *status)>;
    enum class Display { Bar, Lines, Json, Quiet };

    CtlPassFollower(Ask ask, Display display, bool json, QString followAgain, FILE *out, FILE *err);

    // Follows the pass asked for at requested (a pass starts no earlier), or
    // with attached the pass that was already running. Returns the exit status.
    int run(const QDateTime &requested, bool attached);

    // What one progress answer says, in words: the package only while it is at
    // work, with its own rate when packageRate is set.
    static QString stateWords(const QJsonObject &progress, const QString &lockHolder, bool packageRate);
    static QString bar(double rate, const QString &words);
    // "37/159 packages" when the service counts the pass's packages, else empty.
    static QString packageCount(const QJsonObject &progress);

private:
    // The pass's record, packages included, once it has ended; empty when the
    // history has none.
    QJsonObject record(const QDateTime &requested, bool attached, qint64 attachedId);
    qint64 runningPassId();
    void show(const QJsonObject &progress, bool stalled);
    void print(const QString &text);

    Ask m_ask;
    Display m_display;
    bool m_json;
    QString m_followAgain;
    FILE *m_out;
    FILE *m_err;
    QString m_shown; // the frame or line printed last
    int m_status = 0;
};

#endif
