#include "k6aptprogress.h"

#include "k6common.h"

#include <QStringList>

#include <algorithm>
#include <cstring>

namespace {

const char PercentMark[] = "% [";
const char DatabaseMark[] = "(Reading database ... ";

bool startsWith(const char *begin, int size, const char *prefix)
{
    const auto length = int(std::strlen(prefix));
    return size >= length && std::memcmp(begin, prefix, size_t(length)) == 0;
}

bool contains(const char *begin, int size, const char *text)
{
    return QByteArray::fromRawData(begin, size).contains(text);
}

// Finds MARK in the bytes not searched yet, starting early enough to catch one
// that straddles the previous end. Returns the last position found, or -1.
int lastMarkAfter(const QByteArray &output, const char *mark, int &scanned)
{
    const auto length = int(std::strlen(mark));
    int last = -1;
    for (int at = output.indexOf(mark, std::max(0, scanned - length + 1)); at >= 0; at = output.indexOf(mark, at + 1))
        last = at;
    scanned = output.size();
    return last;
}

} // namespace

void K6AptProgress::remember(const QString &package)
{
    if (!package.isEmpty())
        m_package = package;
}

void K6AptProgress::readLine(Lines &lines, const char *begin, int size)
{
    // Most lines are none of these; only those that are get decoded.
    QString package;
    if (startsWith(begin, size, "Unpacking ")) {
        ++lines.unpacked;
        K6Common::aptUnpacking(package, {QString::fromUtf8(begin, size)});
        if (!package.isEmpty())
            lines.unpackedPackage = package;
    } else if (startsWith(begin, size, "Setting up ")) {
        ++lines.setUp;
        K6Common::aptSettingUp(package, {QString::fromUtf8(begin, size)});
        if (!package.isEmpty())
            lines.setUpPackage = package;
    }
    if (contains(begin, size, "not upgraded.")) {
        int amount = 0;
        if (K6Common::aptAmounts(amount, {QString::fromUtf8(begin, size)})) {
            lines.amountFound = true;
            lines.amount = amount;
        }
    }
}

K6AptProgress::Lines K6AptProgress::readLines(const QByteArray &output)
{
    if (m_textEnd < 0) {
        const int nul = output.indexOf('\0', m_nulScanned);
        m_nulScanned = output.size();
        if (nul >= 0)
            m_textEnd = nul;
    }
    const int end = m_textEnd < 0 ? output.size() : m_textEnd;
    const char *data = output.constData();
    for (int newline = output.indexOf('\n', m_linesEnd); newline >= 0 && newline < end;
         newline = output.indexOf('\n', m_linesEnd)) {
        readLine(m_complete, data + m_linesEnd, newline - m_linesEnd);
        m_linesEnd = newline + 1;
    }
    Lines now = m_complete;
    if (m_linesEnd < end)
        readLine(now, data + m_linesEnd, end - m_linesEnd);
    return now;
}

void K6AptProgress::readDownload(const QByteArray &output)
{
    const int percentAt = lastMarkAfter(output, PercentMark, m_percentScanned);
    if (percentAt >= 0)
        m_percentAt = percentAt;
    if (!m_readingDatabase)
        m_readingDatabase = lastMarkAfter(output, DatabaseMark, m_databaseScanned) >= 0;
}

int K6AptProgress::step(const QByteArray &output)
{
    if (output.size() < m_linesEnd || output.size() < m_nulScanned) {
        // Not the same run any more: read it from its start.
        m_complete = Lines();
        m_linesEnd = 0;
        m_textEnd = -1;
        m_nulScanned = 0;
        m_percentAt = -1;
        m_percentScanned = 0;
        m_readingDatabase = false;
        m_databaseScanned = 0;
    }
    const Lines lines = readLines(output);
    readDownload(output);
    switch (m_phase) {
    case 0:
        if (lines.amountFound) {
            m_amount = lines.amount;
            m_phase = 1;
        }
        m_rate = std::max(m_rate, 1);
        break;
    case 1:
        if (m_amount > 0) {
            int percent = 0;
            QString package;
            // Reading from a little before the last mark finds that mark and
            // nothing earlier, as a search of the whole output would.
            if (m_percentAt > 3)
                K6Common::aptDownloading(percent, package, output.mid(m_percentAt - 4));
            remember(package);
            m_rate = std::clamp(std::max(m_rate, percent * 30 / 100), 1, 100);
            if (m_readingDatabase)
                m_phase = 2;
        } else {
            m_rate = std::min(100, std::max(m_rate, 30));
            m_phase = 2;
        }
        break;
    case 2:
        if (m_amount > 0) {
            remember(lines.unpackedPackage);
            m_rate = std::min(100, std::max(m_rate, lines.unpacked * 30 / m_amount + 30));
            if (lines.unpacked >= m_amount)
                m_phase = 3;
        } else {
            m_rate = std::min(100, std::max(m_rate, 60));
            m_phase = 3;
        }
        break;
    default:
        if (m_amount > 0) {
            remember(lines.setUpPackage);
            // Deliberately 100, not 40: the rate is full once four tenths are set up.
            m_rate = std::min(100, std::max(m_rate, lines.setUp * 100 / m_amount + 60));
            if (lines.setUp >= m_amount)
                m_phase = 2;
        } else {
            m_rate = 100;
        }
        break;
    }
    return m_rate;
}
