#ifndef K6BLOCKLIST_H
#define K6BLOCKLIST_H

#include <QJsonArray>
#include <QString>

#include <mutex>

// The candidate versions that broke the health gate and stay out of every pass
// until an admin lifts them: one entry per package, the newest blocked version.
// The engine's worker writes, the router's threads read; every member is used
// under m_mutex. The file is read once, when it is named, and written through on
// every change, so that an entry survives a restart of the service.
class K6BlockList
{
public:
    K6BlockList() = default;
    K6BlockList(const K6BlockList &) = delete;
    K6BlockList &operator=(const K6BlockList &) = delete;

    // Before the worker starts. A file that does not hold a list of entries is
    // moved aside to NAME.corrupt, where the admin can still read it, and the
    // list starts empty.
    void setFile(const QString &file);
    QString file() const;

    // [{"package", "version", "time", "check", "output"}], in the file's order;
    // time is ISO 8601 local time with its offset.
    QJsonArray entries() const;
    bool isBlocked(const QString &package, const QString &version) const;
    // Adds the package's entry or replaces the one it has. False when the file
    // could not be written; the list in memory keeps the entry all the same, so
    // the running service still leaves the version alone.
    bool add(const QString &package, const QString &version, const QString &check, const QString &output);
    // False when the package had no entry. Should the file not be written, the
    // block is lifted until the service starts again, and that is told on
    // standard error and in the trace.
    bool remove(const QString &package);

private:
    int indexOf(const QString &package) const;
    bool save() const;

    mutable std::mutex m_mutex;
    QString m_file;      // guarded by m_mutex
    QJsonArray m_entries; // guarded by m_mutex
};

#endif
