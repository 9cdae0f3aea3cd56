/*
 * Holds one entry for each queued record and turns the entries' done and handled flags into counts
 * and an overall rate. The order the code needs is begin(), setQueue(), then the marks, whose
 * indexes are positions in that queue, and setLast() before the next begin() clears the entries it
 * counts. A listing given to noteInstalled() can set or clear done, while handled stays set until
 * the entries are replaced.
 */
#include "hxpassprogress.h"

#include <QtGlobal>

#include <algorithm>

void HXPassProgress::begin()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
    m_running = true;
    m_listed = false;
    m_highest = 0;
    m_leadShare = 0;
    m_leadDone = 0;
}

void HXPassProgress::end()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = false;
}

void HXPassProgress::setQueue(const QList<K6QueueRecord> &records)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
    // Set even for an empty queue, so addTo() then reports 0 of 0 rather than no counts. m_highest
    // stays, so a queue set again within a pass cannot lower the rate.
    m_listed = true;
    for (const K6QueueRecord &record : records)
        m_entries.push_back(Entry{record.packageName(), record.versionText()});
}

QStringList HXPassProgress::pending() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QStringList names;
    for (const Entry &entry : m_entries) {
        if (!entry.done && !names.contains(entry.package))
            names << entry.package;
    }
    return names;
}

void HXPassProgress::noteInstalled(const QList<QJsonObject> &packages)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const QJsonObject &listed : packages) {
        // dpkg names a Multi-Arch: same package with its architecture; the queue does not.
        const QString name = listed.value(QStringLiteral("package")).toString().section(QLatin1Char(':'), 0, 0);
        const QString status = listed.value(QStringLiteral("status")).toString();
        const QString version = listed.value(QStringLiteral("version")).toString();
        // No break at a match: a package may be queued more than once, and each entry is judged by
        // its own version. The assignment also clears done when dpkg holds another version.
        for (Entry &entry : m_entries) {
            if (entry.package == name)
                entry.done = status == QLatin1String("ii") && version == entry.version;
        }
    }
}

void HXPassProgress::markDone(int index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index >= 0 && index < int(m_entries.size()))
        m_entries[size_t(index)].done = true;
}

// Handled counts whole in rate() but not in done(), and pending() still names the package.
void HXPassProgress::markHandled(int index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index >= 0 && index < int(m_entries.size()))
        m_entries[size_t(index)].handled = true;
}

// The caller holds m_mutex, which is not recursive: setLast() and addTo() would deadlock if they
// called done() instead.
int HXPassProgress::doneLocked() const
{
    return int(std::count_if(m_entries.begin(), m_entries.end(), [](const Entry &entry) { return entry.done; }));
}

int HXPassProgress::done() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return doneLocked();
}

int HXPassProgress::total() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(m_entries.size());
}

bool HXPassProgress::running() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running;
}

double HXPassProgress::rate(int currentIndex, int currentRate, bool finished, double floor, int downloadPercent)
{
    const double DownloadShare = 10;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (downloadPercent >= 0) {
        m_leadShare = DownloadShare;
        m_leadDone = qBound(0, downloadPercent, 100);
    } else if (m_leadShare > 0) {
        // A download was seen and is over, so its share counts as full, even if the last
        // percentage read was below 100.
        m_leadDone = 100;
    }
    double rate = 0;
    if (finished) {
        rate = 100;
    } else if (!m_entries.empty()) {
        double units = 0;
        for (size_t index = 0; index < m_entries.size(); ++index) {
            const Entry &entry = m_entries[index];
            if (entry.done || entry.handled)
                units += 100;
            else if (int(index) == currentIndex)
                units += qBound(0, currentRate, 100);
        }
        // With four records, two done and the third at 50, units is 250 and the rate 62.5.
        rate = qBound(0.0, units / double(m_entries.size()), 100.0);
    }
    rate = std::max(rate, qBound(0.0, floor, 100.0));
    // After a download, 62.5 becomes 10 + 90 * 62.5 / 100 = 66.25. A finished pass skips this and
    // stays at 100.
    if (!finished)
        rate = m_leadShare * m_leadDone / 100 + (100 - m_leadShare) * rate / 100;
    // A run of records already at their version, or a package whose command was
    // read a moment before the index moved on, must not pull the figure back.
    m_highest = std::max(m_highest, rate);
    return m_highest;
}

void HXPassProgress::setPass(qint64 id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pass = id;
}

void HXPassProgress::setLast(qint64 id, const QString &outcome, const QString &end)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_last = QJsonObject{{QStringLiteral("outcome"), outcome},
                         {QStringLiteral("end"), end},
                         {QStringLiteral("done"), doneLocked()},
                         {QStringLiteral("total"), int(m_entries.size())}};
    // A negative id means the history has no such pass, so the summary goes without "pass".
    if (id >= 0)
        m_last.insert(QStringLiteral("pass"), id);
}

void HXPassProgress::addTo(QJsonObject &answer, bool parked) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (parked) {
        if (!m_last.isEmpty())
            answer.insert(QStringLiteral("last"), m_last);
        return;
    }
    if (m_pass >= 0)
        answer.insert(QStringLiteral("pass"), m_pass);
    // Until apt has listed the pass's packages there is nothing to count.
    if (m_running && m_listed) {
        answer.insert(QStringLiteral("done"), doneLocked());
        answer.insert(QStringLiteral("total"), int(m_entries.size()));
    }
}
