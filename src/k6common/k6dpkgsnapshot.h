#ifndef K6DPKGSNAPSHOT_H
#define K6DPKGSNAPSHOT_H

#include <QByteArray>
#include <QString>

#include <mutex>
#include <optional>
#include <string>

// What dpkg listed of every package it has, kept while its database is the one
// that was listed. A pass asks for the state of packages several times between
// two package commands, and each dpkg run reads the whole status file again.
// dpkg changes its database only by adding journal entries and by replacing
// the status file, so both together tell whether a listing still holds,
// whoever ran dpkg in the meantime.
//
// Any thread may ask. The listing is kept as a plain copy and handed out as a
// new one each time: Qt's shared buffers count their owners inside Qt, where
// ThreadSanitizer cannot follow a buffer from one thread to the next.
class K6DpkgSnapshot
{
public:
    explicit K6DpkgSnapshot(QString adminDir = QStringLiteral("/var/lib/dpkg"));

    // The database as it is now: the status file's identity and times and the
    // journal's entries; empty when there is no status file to go by.
    std::string stamp() const;
    // The listing stored with the current stamp, if any.
    std::optional<QByteArray> current() const;
    // A listing read after stamp was taken: a change while dpkg listed leaves it
    // out of date at once.
    void store(const std::string &stampBefore, const QByteArray &listing);

private:
    const QString m_adminDir;
    mutable std::mutex m_mutex;
    std::string m_stamp;   // guarded by m_mutex
    std::string m_listing; // guarded by m_mutex
};

#endif
