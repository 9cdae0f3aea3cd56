#ifndef YB2LOGGER_P_H
#define YB2LOGGER_P_H

#include "yb2lfqueue.h"

#include <QRunnable>
#include <QString>
#include <QThreadPool>

#include <mutex>

class YB2Logger;

// The writer of the trace file: run() appends every queued line.
class YB2LoggerPrivate : public QRunnable
{
public:
    YB2LoggerPrivate();
    // Waits for the pool; lines still queued are discarded, not written.
    ~YB2LoggerPrivate() override;
    YB2LoggerPrivate(const YB2LoggerPrivate &) = delete;
    YB2LoggerPrivate &operator=(const YB2LoggerPrivate &) = delete;

    void run() override;
    // Local time of day as six digits, hour first: the mark of a rotated file.
    QString hhmmss() const;

    static YB2Logger *instance;

    int m_minimumLevel = 0;
    bool m_asynchronous = false;
    qint64 m_maxSize = 0;
    QString m_filePath;
    YB2LFQueue<QString> m_lines;
    std::mutex m_writerMutex;
    QThreadPool m_pool;

private:
    QString rotatedPath() const;
};

#endif
