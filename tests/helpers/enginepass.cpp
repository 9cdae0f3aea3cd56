// Runs one upgrade pass with the real engine and prints "executed NAME ERR" for
// each package as it is reported, so that a test can kill the process at a
// chosen moment. Usage: enginepass QUEUE-FILE
#include "r6edizovav/hxupgrader.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <thread>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    if (argc != 2) {
        fprintf(stderr, "usage: enginepass QUEUE-FILE\n");
        return 2;
    }
    HXUpgrader engine;
    engine.setQueueFile(QString::fromLocal8Bit(argv[1]));
    engine.setVersionPackage(QStringLiteral("version-keva"));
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
