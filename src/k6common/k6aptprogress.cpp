#include "k6aptprogress.h"

#include "k6common.h"

#include <QStringList>

#include <algorithm>
#include <cstring>

namespace {

const char PercentMark[] = "% [";
const char DatabaseMark[] = "(Reading database ... ";
const char UnpackingStart[] = "Unpacking ";
const char SettingUpStart[] = "Setting up ";
const char SummaryEnd[] = "not upgraded.";

template <size_t N>
bool startsWith(const char *begin, int size, const char (&prefix)[N])
{
    return size >= int(N - 1) && std::memcmp(begin, prefix, N - 1) == 0;
}

template <size_t N>
bool contains(const char *begin, int size, const char (&text)[N])
{
    return memmem(begin, size_t(size), text, N - 1) != nullptr;
}

// Whether the text holds anything QString::trimmed() would keep, so that a word
// follows the start of the line. Only text with bytes past ASCII needs decoding.
bool holdsWord(const char *begin, int size)
{
    for (int i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(begin[i]);
        if (c >= 0x80)
            return !QString::fromUtf8(begin, size).trimmed().isEmpty();
        if (c != ' ' && (c < '\t' || c > '\r'))
            return true;
    }
    return false;
}

// Finds MARK in the bytes not searched yet, starting early enough to catch one
// that straddles the previous end. Returns the last position found, or -1.
// glibc's memchr and memmem, not QByteArray::indexOf, which Qt 5 loops over byte
// by byte.
template <size_t N>
int lastMarkAfter(const QByteArray &output, const char (&mark)[N], int &scanned)
{
    const char *data = output.constData();
    const char *end = data + output.size();
    int last = -1;
    for (const char *from = data + std::max(0, scanned - int(N) + 2);;) {
        const auto *found = static_cast<const char *>(memmem(from, size_t(end - from), mark, N - 1));
        if (!found)
            break;
        last = int(found - data);
        from = found + 1;
    }
    scanned = output.size();
    return last;
}

QString lineText(const QByteArray &output, int at, int size)
{
    return QString::fromUtf8(output.constData() + at, size);
}

} // namespace

void K6AptProgress::remember(const QString &package)
{
    if (!package.isEmpty())
        m_package = package;
}

void K6AptProgress::rememberLast(const QByteArray &output, const Span &line,
                                 int (*reader)(QString &, const QStringList &))
{
    if (line.at < 0)
        return;
    QString package;
    reader(package, {lineText(output, line.at, line.size)});
    remember(package);
}

void K6AptProgress::readLine(Lines &lines, const char *data, int at, int size) const
{
    const char *begin = data + at;
    if (startsWith(begin, size, UnpackingStart)) {
        ++lines.unpacked;
        if (holdsWord(begin + sizeof UnpackingStart - 1, size - int(sizeof UnpackingStart - 1)))
            lines.unpacking = Span{at, size};
    } else if (startsWith(begin, size, SettingUpStart)) {
        ++lines.setUp;
        const char *rest = begin + sizeof SettingUpStart - 1;
        const int restSize = size - int(sizeof SettingUpStart - 1);
        bool names = false;
        if (std::memchr(rest, '[', size_t(restSize))) {
            // "[Waiting for headers]" is cut out before the words are taken.
            QString package;
            K6Common::aptSettingUp(package, {QString::fromUtf8(begin, size)});
            names = !package.isEmpty();
        } else {
            names = holdsWord(rest, restSize);
        }
        if (names)
            lines.settingUp = Span{at, size};
    }
    // The summary matters only until it is found.
    if (m_phase == 0 && contains(begin, size, SummaryEnd)) {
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
    while (m_linesEnd < end) {
        const auto *newline = static_cast<const char *>(std::memchr(data + m_linesEnd, '\n', size_t(end - m_linesEnd)));
        if (!newline)
            break;
        const int at = int(newline - data);
        readLine(m_complete, data, m_linesEnd, at - m_linesEnd);
        m_linesEnd = at + 1;
    }
    Lines now = m_complete;
    if (m_linesEnd < end)
        readLine(now, data, m_linesEnd, end - m_linesEnd);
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
            rememberLast(output, lines.unpacking, &K6Common::aptUnpacking);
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
            rememberLast(output, lines.settingUp, &K6Common::aptSettingUp);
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
