#ifndef HXMETRICSFILE_H
#define HXMETRICSFILE_H

#include <QByteArray>
#include <QMap>
#include <QString>

// The service's figures for monitoring, as a file in Prometheus' text format that
// a node exporter's textfile collector picks up. The file is replaced whole each
// time, so the exporter never reads half of it.
class HXMetricsFile
{
public:
    // What the file says at one moment.
    struct Snapshot
    {
        qint64 pending = 0; // packages apt can upgrade
        bool busy = false;  // a pass is at work
        bool rebootRequired = false;
        qint64 blocked = 0;
        QString systemVersion; // empty: unknown, no sample
        // Of the last pass that ended; an empty outcome means none has, and then
        // neither its time nor its success has a sample.
        qint64 lastPassEnd = 0; // seconds since the epoch
        QString lastPassOutcome;
        QMap<QString, qint64> passes;   // passes by outcome
        QMap<QString, qint64> commands; // package commands by outcome
    };

    explicit HXMetricsFile(QString fileName);

    static QByteArray render(const Snapshot &snapshot);
    // Replaces the file with the snapshot, mode 0644 for the exporter. Only the
    // file is made, never its directory; why a write cannot happen is traced once,
    // not at every write.
    bool write(const Snapshot &snapshot);

private:
    QString m_fileName;
    QString m_problem; // the reason traced last, until a write goes through
};

#endif
