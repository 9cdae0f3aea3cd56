#ifndef K6APTPROGRESS_H
#define K6APTPROGRESS_H

#include <QByteArray>
#include <QString>
#include <QStringList>

// Turns the terminal output of one apt install, upgrade, reinstall or purge into
// a rate of 0 to 100. Phases: counting (apt's summary line gives the number of
// packages to unpack), downloading (0-30), unpacking (30-60), setting up (60-100).
// The rate never falls.
//
// Each poll hands over the whole output so far, which only grows. What earlier
// polls read is kept, so a poll costs the new bytes, not the whole output: a
// large upgrade prints megabytes and is polled twice a second.
class K6AptProgress
{
public:
    // One poll: the whole output collected so far. Returns the new rate.
    int step(const QByteArray &output);

    int rate() const { return m_rate; }
    // The package apt last named, for the trace line at the end.
    QString package() const { return m_package; }

private:
    // A line of the output, by its place: the output only grows, so it stays put.
    struct Span
    {
        int at = -1;
        int size = 0;
    };
    // What the lines read so far say. Only the counts are kept for every line;
    // a package name is read from the last line that names one, when asked for.
    struct Lines
    {
        int unpacked = 0;
        Span unpacking;
        int setUp = 0;
        Span settingUp;
        bool amountFound = false;
        int amount = 0;
    };

    void readLine(Lines &lines, const char *data, int at, int size) const;
    // The lines of the output as they stand now: the complete ones are read once,
    // the unfinished last one at every poll, since it may still change.
    Lines readLines(const QByteArray &output);
    void readDownload(const QByteArray &output);
    void remember(const QString &package);
    // Remembers the package that reader finds in the line, if there is a line.
    void rememberLast(const QByteArray &output, const Span &line, int (*reader)(QString &, const QStringList &));

    int m_phase = 0;
    int m_rate = 0;
    int m_amount = 0;
    QString m_package;

    Lines m_complete;
    int m_linesEnd = 0;
    // The text ends at a NUL byte; nothing after it counts as a line.
    int m_textEnd = -1;
    int m_nulScanned = 0;
    // The last "% [" of apt's download display, and whether dpkg has begun.
    int m_percentAt = -1;
    int m_percentScanned = 0;
    bool m_readingDatabase = false;
    int m_databaseScanned = 0;
};

#endif
