#ifndef APPDATA_H
#define APPDATA_H

#include "lnx2/lnx2executable.h"
#include "r6edizovav/hxlogger.h"
#include "r6edizovav/hxupgraderrouter.h"
#include "yb2core/yb2localserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

class QSocketNotifier;

// The one application object: owns the long-lived service objects and holds the
// configuration, which is written only during start() and read-only afterwards.
class AppData : public QObject
{
    Q_OBJECT
public:
    static AppData *create();
    bool start();

    // First member: the router's event handlers write to it until the process ends.
    HXLogger eventLogger;
    QString appName;
    QString localListen;
    QString anotherListen;
    QDir cacheDir;
    QStringList preinstall;
    QString historyFile;
    YB2LocalServer localServer;
    HXUpgraderRouter router;
    QDir etcDir;
    bool debug = false;
    // Install packages whose signature apt cannot check; only for appliances
    // whose repository is unsigned.
    bool allowUnauthenticated = false;
    QString ntpServer = QStringLiteral("pool.ntp.org"); // the clock source of the repair

private:
    AppData();
    void printSettings(const QString &kevaLog) const;
    void onQuitSignal();
    void onEngineParked();
    void restartInPlace();

    QSocketNotifier *signalNotifier = nullptr;
    // As started: an upgrade may put a new program file in place of this one.
    const Lnx2Executable executable = Lnx2Executable::running();
    const QStringList arguments = QCoreApplication::arguments();
};

AppData *IAppData();

QHash<QString, QString> cmdArguments(const QStringList &arguments);

#endif
