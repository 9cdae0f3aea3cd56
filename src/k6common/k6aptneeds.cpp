/*
 * Turns the text apt prints for an install into byte counts and a list of archives, matching it
 * line by line against three patterns and skipping lines that fit none. Sizes in the summary go
 * through bytesOf, which scales them by unitOf. Listings can then be merged by archive file name,
 * and a single archive can be looked up by package or used to pick its own lines out of later
 * output.
 */
#include "k6aptneeds.h"

#include <QRegularExpression>

#include <cmath>

namespace {

// apt prints sizes in powers of 1000.
qint64 unitOf(const QString &unit)
{
    if (unit == QLatin1String("B"))
        return 1;
    if (unit == QLatin1String("kB"))
        return 1000;
    if (unit == QLatin1String("MB"))
        return 1000LL * 1000;
    if (unit == QLatin1String("GB"))
        return 1000LL * 1000 * 1000;
    if (unit == QLatin1String("TB"))
        return 1000LL * 1000 * 1000 * 1000;
    return -1;
}

} // namespace

QString K6AptNeeds::Archive::package() const
{
    // "tinyb_1.1_all.deb" gives "tinyb"; a name without "_" comes back whole.
    return file.section(QLatin1Char('_'), 0, 0);
}

bool K6AptNeeds::Archive::local() const
{
    return uri.startsWith(QLatin1String("file:")) || uri.startsWith(QLatin1String("cdrom:"));
}

QByteArray K6AptNeeds::Archive::linesIn(const QByteArray &output) const
{
    // Both come at the end of a path or URI: "tinyb_1.1_all.deb" alone would
    // also find "xtinyb_1.1_all.deb".
    const QByteArray cached = '/' + file.toUtf8();
    const QByteArray served = '/' + uri.section(QLatin1Char('/'), -1).toUtf8();
    QByteArray about;
    for (const QByteArray &line : output.split('\n')) {
        // An empty name leaves only "/", which would match nearly every line with a path, hence
        // the size tests. A line naming the archive both ways is still taken once.
        if ((cached.size() > 1 && line.contains(cached)) || (served.size() > 1 && line.contains(served)))
            about += line + '\n';
    }
    return about;
}

qint64 K6AptNeeds::bytesOf(const QString &display)
{
    static const QRegularExpression size(QStringLiteral("^([0-9][0-9,]*(?:\\.[0-9]+)?) ([kMGT]?B)$"));
    const QRegularExpressionMatch match = size.match(display.trimmed());
    if (!match.hasMatch())
        return -1;
    QString number = match.captured(1);
    number.remove(QLatin1Char(','));
    bool ok = false;
    const double value = number.toDouble(&ok);
    const qint64 unit = unitOf(match.captured(2));
    // The bound lies just under the largest qint64, about 9.22e18, so llround below cannot
    // overflow.
    if (!ok || unit < 0 || value * double(unit) > 9.0e18)
        return -1;
    return std::llround(value * double(unit));
}

K6AptNeeds K6AptNeeds::of(const QByteArray &output)
{
    // "Need to get 698 B/1398 B of archives.": what is left to fetch, then the
    // whole; without the slash nothing is cached yet.
    static const QRegularExpression need(QStringLiteral("^Need to get ([^/]+?)(?:/.+)? of archives\\.$"));
    // "After this operation, 2048 kB of additional disk space will be used." or
    // "After this operation, 12.3 kB disk space will be freed."
    static const QRegularExpression after(
        QStringLiteral("^After this operation, (.+?) (of additional disk space will be used|disk space will be freed)\\.$"));
    // "'http://host/pool/tinyb_1.1_all.deb' tinyb_1.1_all.deb 698 MD5Sum:917a..."
    static const QRegularExpression uri(QStringLiteral("^'([^']+)' (\\S+\\.deb) ([0-9]+)(?: |$)"));

    K6AptNeeds needs;
    const QList<QByteArray> lines = output.split('\n');
    for (const QByteArray &raw : lines) {
        const QString line = QString::fromUtf8(raw).trimmed();
        QRegularExpressionMatch match = need.match(line);
        if (match.hasMatch()) {
            // An unreadable size, -1 from bytesOf, counts as 0 so that it cannot lower a total.
            needs.m_downloadBytes = qMax<qint64>(0, bytesOf(match.captured(1)));
            continue;
        }
        match = after.match(line);
        if (match.hasMatch()) {
            const qint64 bytes = qMax<qint64>(0, bytesOf(match.captured(1)));
            // The wording carries the sign: "12.3 kB disk space will be freed" is stored as
            // -12300.
            needs.m_installBytes = match.captured(2).startsWith(QLatin1String("of")) ? bytes : -bytes;
            continue;
        }
        match = uri.match(line);
        if (match.hasMatch())
            needs.m_archives.append(Archive{match.captured(2), match.captured(3).toLongLong(), match.captured(1)});
    }
    return needs;
}

void K6AptNeeds::add(const K6AptNeeds &other)
{
    for (const Archive &archive : other.m_archives) {
        if (holds(archive.file))
            continue;
        m_archives.append(archive);
        // Adds the archive's listed size, not the other summary's total, which would count shared
        // archives twice.
        m_downloadBytes += archive.size;
    }
    m_installBytes += other.m_installBytes;
}

bool K6AptNeeds::holds(const QString &file) const
{
    for (const Archive &archive : m_archives) {
        if (archive.file == file)
            return true;
    }
    return false;
}

// The first match in listing order wins, and the caller gets a copy.
std::optional<K6AptNeeds::Archive> K6AptNeeds::archiveOf(const QString &package) const
{
    for (const Archive &archive : m_archives) {
        if (archive.package() == package)
            return archive;
    }
    return std::nullopt;
}
