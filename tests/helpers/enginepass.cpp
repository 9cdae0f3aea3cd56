// Runs one upgrade pass with the real engine and prints "executed NAME ERR" for
// each package as it is reported, so that a test can kill the process at a
// chosen moment. Usage: enginepass CACHE-DIR (of the work-queue file)
#include "hxupgrader.h"

#include <QCoreApplication>
#include <QDir>

#include <chrono>
#include <cstdio>
#include <thread>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    if (argc != 2) {
        fprintf(stderr, "usage: enginepass CACHE-DIR\n");
        return 2;
    }
    HXUpgrader engine;
    K6Settings settings;
    settings.cacheDir = QDir(QString::fromLocal8Bit(argv[1]));
    engine.setSettings(settings);
    QObject::connect(
        &engine, &K6Common::executed, &engine,
        [](const QString &package, int, int err, const QJsonObject &) {
            printf("executed %s %d\n", qUtf8Printable(package), err);
            fflush(stdout);
        },
        Qt::DirectConnection);
    engine.start();
    while (!engine.aptUpgrade(QString()))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    printf("started\n");
    fflush(stdout);
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}
