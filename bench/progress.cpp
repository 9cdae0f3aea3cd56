// progress OUTPUT FEEDS
//
// progress_parse: the CPU time of K6AptProgress over the recorded output of one
// apt run, fed as the service's polls see it: after each 4 KiB arrival, the whole
// output so far. The prefixes are built beforehand, so only the parsing is timed.
// Prints the median over FEEDS feeds, each with a fresh machine, in µs.
#include "k6aptprogress.h"

#include <QByteArray>
#include <QFile>
#include <QVector>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr int Arrival = 4096;

double cpuMicroseconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

} // namespace

int main(int argc, char *argv[])
{
    const long feeds = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
    if (feeds <= 0) {
        std::fprintf(stderr, "usage: progress OUTPUT FEEDS\n");
        return 2;
    }
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "progress: cannot read %s\n", argv[1]);
        return 1;
    }
    const QByteArray output = file.readAll();
    QVector<QByteArray> polls;
    for (int end = Arrival; end < output.size() + Arrival; end += Arrival)
        polls.append(output.left(end));

    QVector<double> times;
    int rate = 0;
    for (long feed = 0; feed < feeds; ++feed) {
        K6AptProgress machine;
        const double start = cpuMicroseconds();
        for (const QByteArray &seen : polls)
            rate = machine.step(seen);
        times.append(cpuMicroseconds() - start);
    }
    std::sort(times.begin(), times.end());
    // Not a figure: the rate shows that the machine followed the run to its end.
    std::fprintf(stderr, "progress: %d polls, final rate %d\n", int(polls.size()), rate);
    std::printf("%.1f\n", times.at(times.size() / 2));
    return 0;
}
