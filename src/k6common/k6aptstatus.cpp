#include "k6aptstatus.h"

#include <QList>

#include <algorithm>
#include <utility>

namespace {

constexpr int DownloadShare = 20;

// How far dpkg has come with one package at each stage apt names. A stage not
// listed leaves the package's rate as it was.
const QList<std::pair<QLatin1String, int>> &stages()
{
    // Longer names first: "Preparing to configure" also starts with "Preparing".
    static const QList<std::pair<QLatin1String, int>> known{
        {QLatin1String("Preparing to configure"), 60}, {QLatin1String("Preparing for removal"), 10},
        {QLatin1String("Preparing"), 10},              {QLatin1String("Unpacking"), 30},
        {QLatin1String("Installing"), 50},             {QLatin1String("Configuring"), 80},
        {QLatin1String("Installed"), 100},             {QLatin1String("Removing"), 50},
        {QLatin1String("Removed"), 100},
    };
    return known;
}

// A percentage as apt prints it, "47.0588"; -1 when the field is not one.
double percentOf(const QByteArray &field)
{
    bool ok = false;
    const double value = field.toDouble(&ok);
    return ok && value >= 0 && value <= 100 ? value : -1;
}

struct Line
{
    QByteArray kind;
    QByteArray subject; // the item, package or deb file, which may hold a colon
    double percent = -1;
    QByteArray text;
};

// The percentage is the first field after the subject that reads as a number;
// the text after it may hold colons of its own.
bool split(const QByteArray &raw, Line &line)
{
    const QList<QByteArray> fields = raw.split(':');
    if (fields.size() < 4)
        return false;
    line.kind = fields.at(0);
    for (int at = 2; at + 1 < fields.size(); ++at) {
        const double percent = percentOf(fields.at(at));
        if (percent < 0)
            continue;
        line.subject = fields.mid(1, at - 1).join(':');
        line.percent = percent;
        line.text = fields.mid(at + 1).join(':');
        return !line.subject.isEmpty();
    }
    return false;
}

void readPackageLine(const Line &line, K6AptStatus::Progress &progress)
{
    // apt's own step between dpkg runs names no package.
    if (line.subject == "dpkg-exec")
        return;
    const QString package = QString::fromUtf8(line.subject.split(':').constFirst());
    if (package.isEmpty())
        return;
    if (package != progress.package) {
        progress.package = package;
        progress.packageRate = 0;
    }
    for (const auto &stage : stages()) {
        if (!line.text.startsWith(stage.first.data()))
            continue;
        progress.packageRate = std::max(progress.packageRate, stage.second);
        if (stage.first == QLatin1String("Installed") && !progress.installed.contains(package))
            progress.installed.append(package);
        break;
    }
}

} // namespace

K6AptStatus::Progress K6AptStatus::of(const QByteArray &status)
{
    Progress progress;
    const int end = status.lastIndexOf('\n');
    if (end < 0)
        return progress;
    for (const QByteArray &raw : status.left(end).split('\n')) {
        Line line;
        if (!split(raw.trimmed(), line))
            continue;
        int rate = -1;
        if (line.kind == "dlstatus") {
            rate = int(line.percent * DownloadShare / 100);
        } else if (line.kind == "pmstatus") {
            rate = DownloadShare + int(line.percent * (100 - DownloadShare) / 100);
            readPackageLine(line, progress);
        } else if (line.kind == "pmerror") {
            ++progress.errors;
        }
        progress.rate = std::max(progress.rate, rate);
    }
    return progress;
}
