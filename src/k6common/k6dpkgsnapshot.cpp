#include "k6dpkgsnapshot.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <sys/stat.h>

#include <utility>

K6DpkgSnapshot::K6DpkgSnapshot(QString adminDir)
    : m_adminDir(std::move(adminDir))
{
}

std::string K6DpkgSnapshot::stamp() const
{
    struct stat status{};
    if (::stat(QFile::encodeName(m_adminDir + QStringLiteral("/status")).constData(), &status) != 0)
        return std::string();
    // The status file is replaced by a rename, so a new one has a new inode or,
    // when the number is reused, other times; the journal's entries are numbered
    // files that dpkg adds one per change until it writes the status file again.
    std::string stamp = std::to_string(status.st_ino) + ' ' + std::to_string(status.st_size) + ' '
        + std::to_string(status.st_mtim.tv_sec) + '.' + std::to_string(status.st_mtim.tv_nsec) + ' '
        + std::to_string(status.st_ctim.tv_sec) + '.' + std::to_string(status.st_ctim.tv_nsec);
    const QDir journal(m_adminDir + QStringLiteral("/updates"));
    for (const QFileInfo &entry : journal.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name)) {
        stamp += ' ' + QFile::encodeName(entry.fileName()).toStdString() + ':' + std::to_string(entry.size()) + ':'
            + std::to_string(entry.lastModified().toMSecsSinceEpoch());
    }
    return stamp;
}

std::optional<QByteArray> K6DpkgSnapshot::current() const
{
    const std::string now = stamp();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (now.empty() || now != m_stamp)
        return std::nullopt;
    return QByteArray(m_listing.data(), int(m_listing.size()));
}

void K6DpkgSnapshot::store(const std::string &stampBefore, const QByteArray &listing)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stamp = stampBefore;
    m_listing.assign(listing.constData(), size_t(listing.size()));
}
