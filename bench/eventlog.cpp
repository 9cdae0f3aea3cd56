// eventlog DATABASE CREATOR_SQL EVENTS
//
// eventlog_ingest: EVENTS package-command events written through HXLogger::write
// from four threads at once, timed until the logger has committed them all (its
// destructor returns only then). Prints events/s; fails unless every row of
// KEVALOG arrived.
#include "eventlogschema.h"

#include "hxlogger.h"

#include <QCoreApplication>
#include <QString>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int Writers = 4;

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const long events = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 0;
    if (events <= 0) {
        std::fprintf(stderr, "usage: eventlog DATABASE CREATOR_SQL EVENTS\n");
        return 2;
    }
    const char *path = argv[1];
    if (eventlog_create(path, argv[2]) != 0) {
        std::fprintf(stderr, "eventlog: cannot create %s\n", path);
        return 1;
    }

    auto logger = std::make_unique<HXLogger>();
    logger->setStorage(QString::fromLocal8Bit(path), QString(), QString());
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> writers;
    for (int writer = 0; writer < Writers; ++writer) {
        writers.emplace_back([&logger, events, writer] {
            for (long n = writer; n < events; n += Writers) {
                // The service's own event for a package command.
                logger->write(QStringLiteral("Information"),
                              QStringLiteral("Upgrade: manypkg%1").arg(n % 25 + 1, 2, 10, QLatin1Char('0')),
                              QStringLiteral("bench"), QString(), QString(), QString());
            }
        });
    }
    for (std::thread &writer : writers)
        writer.join();
    logger.reset();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

    const long rows = eventlog_rows(path);
    if (rows != events) {
        std::fprintf(stderr, "eventlog: %ld of %ld rows arrived\n", rows, events);
        return 1;
    }
    std::printf("%.0f\n", double(events) / elapsed.count());
    return 0;
}
