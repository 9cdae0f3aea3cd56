#ifndef K6APTNEEDS_H
#define K6APTNEEDS_H

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// What apt says an install of some packages needs, read from the output of
// "apt-get --print-uris install": the archives still to download (the ones in
// apt's cache already are not listed) and the change of the installed size.
class K6AptNeeds
{
public:
    struct Archive
    {
        QString file; // the name it gets in apt's cache
        qint64 size = 0;
        QString uri;
        // The package it holds: the part of its name before the first "_", which
        // no package name contains.
        QString package() const;
        // The lines of apt's output that name this archive. apt's messages
        // about a fetch name it by its URI, whose file name can differ from the
        // one in the cache: a version's epoch is there as "%3a" only.
        QByteArray linesIn(const QByteArray &output) const;
        // From a repository on this machine ("file:", "cdrom:"): apt reads it
        // where it is and downloads nothing.
        bool local() const;
    };

    // Reads the listing; an output without apt's summary reads as needing nothing.
    static K6AptNeeds of(const QByteArray &output);
    // apt's size display ("1398 B", "12.3 kB", "1,234 MB") in bytes; -1 when it
    // is none.
    static qint64 bytesOf(const QString &display);

    // Adds another listing's needs: an archive both of them name is counted once.
    void add(const K6AptNeeds &other);
    qint64 downloadBytes() const { return m_downloadBytes; }
    // Negative when the install frees space.
    qint64 installBytes() const { return m_installBytes; }
    const QList<Archive> &archives() const { return m_archives; }
    // The archive of package; none when apt fetches none for it.
    std::optional<Archive> archiveOf(const QString &package) const;

private:
    bool holds(const QString &file) const;

    qint64 m_downloadBytes = 0;
    qint64 m_installBytes = 0;
    QList<Archive> m_archives;
};

#endif
