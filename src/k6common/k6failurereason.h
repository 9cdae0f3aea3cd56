#ifndef K6FAILUREREASON_H
#define K6FAILUREREASON_H

#include <QByteArray>
#include <QString>
#include <QStringList>

// Why one apt install, upgrade, reinstall or purge failed, read from what it
// printed through `script` (colour escapes, carriage-return rewrites and all):
// a reason code for programs and a short message for the admin, the one or two
// lines that say what went wrong instead of the whole output.
class K6FailureReason
{
public:
    // The longest message, in characters.
    static constexpr int MessageLimit = 300;

    // The output of a failed command, its exit status, and whether it was killed
    // for running past its time limit.
    static K6FailureReason of(const QByteArray &output, int exitStatus, bool timedOut = false);

    // Every code a reason may have, "unknown" last.
    static const QStringList &codes();

    // The lines a terminal would show at the end: escapes gone, each line as its
    // last carriage-return rewrite left it, trimmed, the empty ones dropped.
    static QStringList screenLines(const QByteArray &output);

    QString code;
    QString message;
};

#endif
