#ifndef YB2LOGGER_H
#define YB2LOGGER_H

#include <QString>

class YB2LoggerPrivate;

// The trace file: one line per message with a time stamp and a level tag,
// appended by whichever thread writes, and moved aside under a name holding the
// time of day once it has grown beyond the maximum size. Nothing is reported to
// the caller: a message that cannot be written yet stays queued for a later write.
//
// Levels: 1 info, 2 warning, 3 error, 4 trace, 5 fatal, 11 memory trace,
// 13 database; any other level of 0 or more is debug, below 0 is dropped.
class YB2Logger
{
public:
    // The process-wide logger; tests make their own on files of their own.
    static YB2Logger *i();

    YB2Logger();
    ~YB2Logger();
    YB2Logger(const YB2Logger &) = delete;
    YB2Logger &operator=(const YB2Logger &) = delete;

    // Not synchronised with writers: set both before the first write.
    void setFilePath(const QString &path);
    // In bytes; 0 or less never rotates.
    void setMaxSize(qint64 size);

    // Both return the message, written or not, so that a caller can pass it on.
    QString write(const QString &message, int level, const QString &first = QString(),
                  const QString &second = QString(), int number = 0);
    QString write(const char *message, int level, const QString &first = QString(),
                  const QString &second = QString(), int number = 0);

    // Local time, e.g. 2024-03-09 14:05:07.042.
    QString yyyymmddhhmmsszzz() const;

private:
    YB2LoggerPrivate *d;
};

#endif
