#ifndef HXLOGGER_H
#define HXLOGGER_H

#include <QJsonObject>
#include <QObject>
#include <QString>

class HXLoggerPrivate;

// The event log: every package command and scheduled start becomes one row of
// the SQLite table KEVALOG. Any thread may write; a worker of its own does all
// database work, so a caller blocks only while 10000 events are waiting.
class HXLogger : public QObject
{
    Q_OBJECT
public:
    explicit HXLogger(QObject *parent = nullptr);
    // Writes every event still waiting before it returns.
    ~HXLogger() override;

    // The database is opened (and created, directory included) with the first
    // event after this; an empty path keeps the log without storage. Empty
    // script paths keep the built-in scripts.
    void setStorage(const QString &dbFile, const QString &creatorFile, const QString &engineFile);
    // A record needs a non-empty "level" and "desc" (JSON strings); others are dropped.
    void write(const QJsonObject &record);
    void write(const QString &level, const QString &desc, const QString &app, const QString &userid,
               const QString &ipaddr, const QString &device);
    // Returns once every event written before the call is stored, or dropped
    // because the database cannot be opened.
    void flush();

private:
    HXLoggerPrivate *d;
};

#endif
