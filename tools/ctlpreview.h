#ifndef CTLPREVIEW_H
#define CTLPREVIEW_H

#include <QJsonObject>
#include <QString>

// "sysrenewctl preview": the answer of upgrade_preview as a table in the order
// the next pass takes the packages, each with its versions, download size and
// what the pass does with it, then a total line.
class CtlPreview
{
public:
    static QString text(const QJsonObject &preview);
    // Bytes as apt counts them: "700 B", "1.2 kB", "35.0 MB" (powers of 1000).
    static QString size(qint64 bytes);
    // Why a skipped package is skipped, from the answer's "reason".
    static QString reasonText(const QString &reason);
};

#endif
