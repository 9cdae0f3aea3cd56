#ifndef K6APTPROGRESS_H
#define K6APTPROGRESS_H

#include <QByteArray>
#include <QString>

// Turns the terminal output of one apt install, upgrade, reinstall or purge into
// a rate of 0 to 100. Phases: counting (apt's summary line gives the number of
// packages to unpack), downloading (0-30), unpacking (30-60), setting up (60-100).
// The rate never falls.
class K6AptProgress
{
public:
    // One poll: the whole output collected so far. Returns the new rate.
    int step(const QByteArray &output);

    int rate() const { return m_rate; }
    // The package apt last named, for the trace line at the end.
    QString package() const { return m_package; }

private:
    void remember(const QString &package);

    int m_phase = 0;
    int m_rate = 0;
    int m_amount = 0;
    QString m_package;
};

#endif
