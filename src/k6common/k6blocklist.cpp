/*
 * Keeps a JSON array of blocked package versions in memory and mirrors it to one file. setFile
 * loads the array, and later queries are answered from memory; add and remove change the array
 * first, then write all of it through save. The public members lock m_mutex themselves, while
 * indexOf and save rely on the caller holding it: the mutex is not recursive, so they must not
 * lock it again. Until setFile has named a file, save returns false and changes live in memory
 * only.
 */
#include "k6blocklist.h"

#include "yb2core/yb2file.h"
#include "yb2core/yb2safepath.h"
#include "yb2core/yb2utils.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace {

const QString KeyPackage = QStringLiteral("package");
const QString KeyVersion = QStringLiteral("version");

// False when the content is not a list of entries that each name a package.
bool readEntries(const QByteArray &content, QJsonArray &entries)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(content, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return false;
    // One bad entry rejects the whole content. The caller's array is assigned only after the loop,
    // so a rejected file leaves it as it was.
    for (const QJsonValue &entry : document.array()) {
        if (!entry.isObject() || entry.toObject().value(KeyPackage).toString().isEmpty())
            return false;
    }
    entries = document.array();
    return true;
}

void tell(const QString &line)
{
    std::fprintf(stderr, "sysrenew: %s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
    YB2TRACE(QStringLiteral("blocklist"), line);
}

void moveAside(const QString &file)
{
    const QString aside = file + QStringLiteral(".corrupt");
    if (!YB2SafePath::mayWrite(aside))
        return;
    // QFile::rename does not overwrite, so an earlier copy has to go first; only the latest
    // unreadable file is kept.
    QFile::remove(aside);
    const bool moved = QFile::rename(file, aside);
    tell(QStringLiteral("unreadable block list ") + file
         + (moved ? QStringLiteral(" moved aside to ") + aside : QStringLiteral(" could not be moved aside")));
}

QString localNow()
{
    const QDateTime local = QDateTime::currentDateTime();
    // Qt prints no offset for plain local time. Fixing the offset first gives, for example,
    // 2024-05-01T14:00:00+02:00.
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODate);
}

} // namespace

void K6BlockList::setFile(const QString &file)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_file = file;
    m_entries = QJsonArray();
    YB2File::removeLeftovers(file);
    if (!QFileInfo(file).isFile())
        return;
    const QByteArray content = YB2File::readAll(file);
    // An empty file is not valid JSON either, so it takes this path too.
    if (!readEntries(content, m_entries))
        moveAside(file);
}

QString K6BlockList::file() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_file;
}

QJsonArray K6BlockList::entries() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A copy that shares no data with the list: a reader releases it on its own
    // thread after the list may have changed, and Qt counts the references of
    // shared data with atomics that ThreadSanitizer cannot see.
    return QJsonDocument::fromJson(QJsonDocument(m_entries).toJson(QJsonDocument::Compact)).array();
}

bool K6BlockList::isBlocked(const QString &package, const QString &version) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int index = indexOf(package);
    // The versions are compared as plain text, without ordering: an entry for 1.2-3 does not block
    // 1.2-4.
    return index >= 0 && m_entries.at(index).toObject().value(KeyVersion).toString() == version;
}

bool K6BlockList::add(const QString &package, const QString &version, const QString &check, const QString &output)
{
    const QJsonObject entry{{KeyPackage, package},
                            {KeyVersion, version},
                            {QStringLiteral("time"), localNow()},
                            {QStringLiteral("check"), check},
                            {QStringLiteral("output"), output}};
    std::lock_guard<std::mutex> lock(m_mutex);
    const int index = indexOf(package);
    // Replacing keeps the entry's position and drops the older version: after 1.2 and then 1.3 are
    // added, only 1.3 is blocked.
    if (index >= 0)
        m_entries.replace(index, entry);
    else
        m_entries.append(entry);
    return save();
}

bool K6BlockList::remove(const QString &package)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int index = indexOf(package);
    if (index < 0)
        return false;
    m_entries.removeAt(index);
    if (!save())
        tell(QStringLiteral("could not write ") + m_file + QStringLiteral(" without ") + package);
    return true;
}

int K6BlockList::indexOf(const QString &package) const
{
    for (int i = 0; i < m_entries.size(); ++i) {
        // The whole name must match, so libc6 and libc6:amd64 count as different packages.
        if (m_entries.at(i).toObject().value(KeyPackage).toString() == package)
            return i;
    }
    return -1;
}

bool K6BlockList::save() const
{
    return !m_file.isEmpty() && YB2File::saveJson(m_file, m_entries, false);
}
