#include "hxstoragebusy.h"

#include "k6settings.h"
#include "yb2core/yb2file.h"
#include "yb2core/yb2process.h"

#include <QRegularExpression>
#include <QStandardPaths>

namespace {

// The kernel escapes blanks and backslashes in mount points as three octal digits.
QString unescapeMountPoint(const QString &field)
{
    QString result;
    for (int i = 0; i < field.size(); ++i) {
        bool ok = false;
        const int code = field.at(i) == QLatin1Char('\\') ? field.mid(i + 1, 3).toInt(&ok, 8) : 0;
        if (ok && i + 3 < field.size()) {
            result.append(QChar(code));
            i += 3;
        } else {
            result.append(field.at(i));
        }
    }
    return result;
}

QString commandText(const QString &program, const QStringList &arguments)
{
    return YB2Process::text(YB2Process::run(program, arguments).output);
}

bool btrfsBusy(const QString &btrfs, const QString &mountPoint)
{
    return HXStorageBusy::btrfsScrubRunning(commandText(btrfs, {QStringLiteral("scrub"), QStringLiteral("status"), mountPoint}))
           || HXStorageBusy::btrfsBalanceRunning(
               commandText(btrfs, {QStringLiteral("balance"), QStringLiteral("status"), mountPoint}))
           || HXStorageBusy::btrfsReplaceRunning(
               commandText(btrfs, {QStringLiteral("replace"), QStringLiteral("status"), QStringLiteral("-1"), mountPoint}));
}

} // namespace

bool HXStorageBusy::mdstatBusy(const QString &mdstat)
{
    // A running operation shows as "resync = 12.6% (...)", one that waits for
    // another array on the same disks as "resync=DELAYED", and one another
    // node of a cluster runs as "resync=REMOTE". "resync=PENDING" is an array
    // that nothing writes to (auto-read-only): its resync starts only with the
    // first write, so it would hold every pass back for as long as it stays so.
    static const QRegularExpression operation(
        QStringLiteral("\\b(resync|recovery|check|reshape|repair)\\s*=(?!PENDING\\b)"));
    return operation.match(mdstat).hasMatch();
}

QStringList HXStorageBusy::btrfsMountPoints(const QString &mounts)
{
    QStringList points;
    for (const QString &line : mounts.split(QLatin1Char('\n'))) {
        const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() < 3 || fields.at(2) != QLatin1String("btrfs"))
            continue;
        const QString point = unescapeMountPoint(fields.at(1));
        if (!points.contains(point))
            points.append(point);
    }
    return points;
}

bool HXStorageBusy::btrfsScrubRunning(const QString &status)
{
    // Right after the start the status has no statistics yet and so no
    // "Status:" line, but already the estimate only a running scrub has.
    static const QRegularExpression running(QStringLiteral("^(\\s*Status:\\s*running\\s*|Time left:.*)$"),
                                            QRegularExpression::MultilineOption);
    return running.match(status).hasMatch();
}

bool HXStorageBusy::btrfsBalanceRunning(const QString &status)
{
    static const QRegularExpression running(QStringLiteral("^Balance on .* is running"),
                                            QRegularExpression::MultilineOption);
    return running.match(status).hasMatch();
}

bool HXStorageBusy::btrfsReplaceRunning(const QString &status)
{
    // A finished or cancelled replace names its start and end; one under way
    // shows only how far it is.
    static const QRegularExpression running(QStringLiteral("^\\s*[0-9.]+% done"), QRegularExpression::MultilineOption);
    return running.match(status).hasMatch();
}

bool HXStorageBusy::zpoolBusy(const QString &status)
{
    // A sequential rebuild (dRAID's spare, "zpool replace -s") names its vdev:
    // "resilver (draid1-0) in progress".
    static const QRegularExpression scanning(
        QStringLiteral("^\\s*scan:\\s*(scrub|resilver)( \\([^)]*\\))? in progress"),
        QRegularExpression::MultilineOption);
    return scanning.match(status).hasMatch();
}

bool HXStorageBusy::busy(const K6Settings &settings)
{
    if (mdstatBusy(QString::fromUtf8(YB2File::readAll(settings.mdstatFile))))
        return true;
    const QStringList points = btrfsMountPoints(QString::fromUtf8(YB2File::readAll(settings.mountsFile)));
    const QString btrfs = QStandardPaths::findExecutable(QStringLiteral("btrfs"));
    if (!btrfs.isEmpty()) {
        for (const QString &point : points) {
            if (btrfsBusy(btrfs, point))
                return true;
        }
    }
    const QString zpool = QStandardPaths::findExecutable(QStringLiteral("zpool"));
    return !zpool.isEmpty() && zpoolBusy(commandText(zpool, {QStringLiteral("status")}));
}
