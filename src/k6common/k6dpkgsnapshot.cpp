#include "k6dpkgsnapshot.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

#include <utility>

K6DpkgSnapshot::K6DpkgSnapshot(QString adminDir)
    : m_adminDir(std::move(adminDir))
{
}

QByteArray K6DpkgSnapshot::stamp() const
{
    struct stat status{};
    if (::stat(QFile::encodeName(m_adminDir + QStringLiteral("/status")).constData(), &status) != 0)
        return QByteArray();
    // The status file is replaced by a rename, so a new one has a new inode or,
    // when the number is reused, other times; the journal's entries are numbered
    // files that dpkg adds one per change until it writes the status file again.
    QByteArray stamp = QByteArray::number(quint64(status.st_ino)) + ' ' + QByteArray::number(qint64(status.st_size)) + ' '
        + QByteArray::number(qint64(status.st_mtim.tv_sec)) + '.' + QByteArray::number(qint64(status.st_mtim.tv_nsec))
        + ' ' + QByteArray::number(qint64(status.st_ctim.tv_sec)) + '.'
        + QByteArray::number(qint64(status.st_ctim.tv_nsec));
    const QDir journal(m_adminDir + QStringLiteral("/updates"));
    for (const QFileInfo &entry : journal.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name))
        stamp += ' ' + QFile::encodeName(entry.fileName()) + ':' + QByteArray::number(entry.size());
    return stamp;
}

std::optional<QList<QJsonObject>> K6DpkgSnapshot::current() const
{
    const QByteArray now = stamp();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (now.isEmpty() || now != m_stamp)
        return std::nullopt;
    return m_listing;
}

void K6DpkgSnapshot::store(const QByteArray &stampBefore, const QList<QJsonObject> &packages)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stamp = stampBefore;
    m_listing = packages;
}
