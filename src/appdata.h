#ifndef APPDATA_H
#define APPDATA_H

#include "k6settings.h"
#include "lnx2/lnx2executable.h"
#include "hxlogger.h"
#include "hxupgraderrouter.h"
#include "yb2core/yb2localserver.h"

#include <QCoreApplication>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

class QSocketNotifier;

// The one application object: owns the long-lived service objects and holds the
// settings, which are written only during start() and read-only afterwards.
class AppData : public QObject
{
    Q_OBJECT
public:
    static AppData *create();
    bool start();
    const K6Settings &settings() const { return m_settings; }

    // First member: the router's event handlers write to it until the process ends.
    HXLogger eventLogger;
    // Before the server, which waits for its workers, still in the router, when it goes.
    HXUpgraderRouter router;
    YB2LocalServer localServer;

private:
    AppData();
    void printSettings() const;
    void onQuitSignal();
    void onEngineParked();
    void restartInPlace();

    K6Settings m_settings;
    QSocketNotifier *m_signalNotifier = nullptr;
    // As started: an upgrade may put a new program file in place of this one.
    const Lnx2Executable m_executable = Lnx2Executable::running();
    const QStringList m_arguments = QCoreApplication::arguments();
};

AppData *IAppData();

QHash<QString, QString> cmdArguments(const QStringList &arguments);

#endif
