#ifndef K6APTSTATUS_H
#define K6APTSTATUS_H

#include <QByteArray>
#include <QString>
#include <QStringList>

// Reads the lines apt writes to its APT::Status-Fd during one install of many
// packages: "dlstatus:ITEM:PERCENT:TEXT" while it downloads,
// "pmstatus:PACKAGE:PERCENT:TEXT" while dpkg works and "pmerror:DEB:PERCENT:TEXT"
// when dpkg fails on a package.
class K6AptStatus
{
public:
    struct Progress
    {
        // The package dpkg works on now, without its architecture; empty while apt
        // downloads.
        QString package;
        int packageRate = 0; // 0..100, by the stage dpkg has reached with it
        // The whole run, 0..100: the downloads take the first fifth. It never
        // falls from one line to the next.
        int rate = 0;
        // Packages dpkg has configured, in the order it did.
        QStringList installed;
        // Lines that name a failure of dpkg.
        int errors = 0;
    };

    // The status text so far, which may end in an unfinished line: that line is
    // left for the next reading, since its percentage may still be cut short.
    static Progress of(const QByteArray &status);
};

#endif
