/*
 * Passes events on to the private object's queue and worker. write() drops unusable records,
 * counts the others and queues them; flush() waits until the worker's count of finished events
 * reaches the number written so far.
 */
#include "hxlogger.h"

#include "hxloggerprivate.h"

HXLogger::HXLogger(QObject *parent)
    : QObject(parent)
    , d(new HXLoggerPrivate)
{
}

HXLogger::~HXLogger()
{
    delete d;
}

void HXLogger::setStorage(const QString &dbFile, const QString &creatorFile, const QString &engineFile)
{
    d->setStorage(dbFile, creatorFile, engineFile);
}

void HXLogger::write(const QJsonObject &record)
{
    // toString() gives an empty string for a value of another type, so a numeric "desc" is dropped
    // too.
    if (record.value(QStringLiteral("desc")).toString().trimmed().isEmpty())
        return;
    if (record.value(QStringLiteral("level")).toString().trimmed().isEmpty())
        return;
    // Counted before it is queued: flush() must never wait for fewer events
    // than the queue holds ahead of the last one written.
    ++d->m_written;
    d->m_events.waitAdd(record);
}

void HXLogger::write(const QString &level, const QString &desc, const QString &app, const QString &userid,
                     const QString &ipaddr, const QString &device)
{
    // Goes through the other overload, so the same checks apply.
    write(QJsonObject{{QStringLiteral("level"), level.trimmed()},   {QStringLiteral("desc"), desc.trimmed()},
                      {QStringLiteral("app"), app.trimmed()},       {QStringLiteral("userid"), userid.trimmed()},
                      {QStringLiteral("ipaddr"), ipaddr.trimmed()}, {QStringLiteral("device"), device.trimmed()}});
}

void HXLogger::flush()
{
    d->waitForWritten(d->m_written);
}
