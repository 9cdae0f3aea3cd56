#include "appdata.h"

#include "yb2core/yb2file.h"
#include "yb2core/yb2logger.h"
#include "yb2core/yb2rpcpacket.h"
#include "yb2core/yb2utils.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

const QString DefaultEtcDir = QStringLiteral("/keva/etc/upgrader");
const QString DefaultCacheDir = QStringLiteral("/keva/etc/installer");
const QString TraceFile = QStringLiteral("/var/log/r6edizovav.log");
const qint64 TraceFileMaxSize = 134217728;

AppData *instance = nullptr;

// Self-pipe between the signal handler and the event loop: a handler may only make
// async-signal-safe calls, so it writes the signal number here and the main thread
// does the printing and quitting.
int quitPipe[2] = {-1, -1};

void sigInt_AppQuit(int signal)
{
    if (signal != SIGINT && signal != SIGTERM)
        return;
    const int savedErrno = errno;
    const char byte = char(signal);
    [[maybe_unused]] const ssize_t written = ::write(quitPipe[1], &byte, 1);
    errno = savedErrno;
}

void installHandler(int signal)
{
    struct sigaction action{};
    action.sa_handler = sigInt_AppQuit;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

// systemd starts services with a soft limit of 1024 open files, which a thousand
// local clients use up; the hard limit is the bound the system means.
void raiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

AppData *IAppData()
{
    return instance;
}

AppData *AppData::create()
{
    if (!instance)
        instance = new AppData();
    return instance;
}

AppData::AppData()
{
    if (::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        signalNotifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, this);
        connect(signalNotifier, &QSocketNotifier::activated, this, &AppData::onQuitSignal);
    }
    installHandler(SIGHUP);
    installHandler(SIGPIPE);
    installHandler(SIGTERM);
    qRegisterMetaType<YB2RpcPacket>("YB2RpcPacket");
    localServer.add(&router);
    connect(&router, &HXUpgraderRouter::engineParked, this, &AppData::onEngineParked);
    YB2Logger::i()->setFilePath(TraceFile);
    YB2Logger::i()->setMaxSize(TraceFileMaxSize);
    installHandler(SIGINT);
}

void AppData::onQuitSignal()
{
    char pending[64];
    while (::read(quitPipe[0], pending, sizeof pending) > 0) {
    }
    PRINTLN(QStringLiteral("Wait for quit ..."));
    QCoreApplication::exit(0);
}

// A pass may have upgraded this service's own package. dpkg's maintainer scripts
// leave the running service alone, since stopping it would end the pass that
// runs them; instead the service finishes the pass and, parked, runs its new
// program in place: same PID, same arguments, so a supervisor sees no restart.
void AppData::onEngineParked()
{
    if (!executable.replaced())
        return;
    // A request that woke the engine since it parked wins: the park after that
    // pass comes back here.
    router.whileEngineParked([this] { restartInPlace(); });
}

// Runs on the main thread with the engine parked and held there: no request is
// being served, and the worker, whose apt and dpkg have all ended and been
// reaped, runs no child that the new image would not know about.
void AppData::restartInPlace()
{
    YB2TRACE(QStringLiteral("restart"), executable.path());
    eventLogger.flush();
    // The listening socket closes with the old image; the new one takes over its
    // socket file as it would one left by an earlier run.
    executable.execInPlace(arguments);
    const int error = errno;
    YB2TRACE(QStringLiteral("restart failed"), QString::fromLocal8Bit(std::strerror(error)));
}

bool AppData::start()
{
    const QHash<QString, QString> options = cmdArguments(arguments);
    const QString etcDirName = options.value(QStringLiteral("--etcdir")).trimmed();
    etcDir = QDir(!etcDirName.isEmpty() && QDir(etcDirName).exists() ? etcDirName : DefaultEtcDir);

    const QJsonObject config = YB2File::readJsonObject(etcDir.absoluteFilePath(QStringLiteral("config.json")));
    debug = toBool(config.value(QStringLiteral("debug")));
    localListen = config.value(QStringLiteral("locallisten")).toString();
    if (localListen.isEmpty())
        return false;
    raiseOpenFileLimit();
    if (!localServer.start(localListen))
        return false;

    appName = config.value(QStringLiteral("appname")).toString().trimmed();
    anotherListen = config.value(QStringLiteral("anotherlisten")).toString();
    const QString kevaLog = config.value(QStringLiteral("kevalog")).toString().trimmed();
    if (!kevaLog.isEmpty())
        eventLogger.setStorage(kevaLog, QStringLiteral(":/hxlogger/creator.sql"), QStringLiteral(":/hxlogger/engine.sql"));
    const QString cacheDirName = config.value(QStringLiteral("cachedir")).toString();
    cacheDir = QDir(cacheDirName.isEmpty() ? DefaultCacheDir : cacheDirName);
    preinstall = toStrings(config.value(QStringLiteral("preinstall")), false);
    historyFile = config.value(QStringLiteral("history")).toString();
    allowUnauthenticated = toBool(config.value(QStringLiteral("allowunauthenticated")));
    const QString ntp = config.value(QStringLiteral("ntpserver")).toString().trimmed();
    if (!ntp.isEmpty())
        ntpServer = ntp;

    if (debug)
        printSettings(kevaLog);
    router.start();
    return true;
}

void AppData::printSettings(const QString &kevaLog) const
{
    PRINTLN(QStringLiteral("Listen name   : ") + localListen);
    PRINTLN(QStringLiteral("Another listen: ") + anotherListen);
    PRINTLN(QStringLiteral("KEVALog       : ") + kevaLog);
    PRINTLN(QStringLiteral("Cache dir     : ") + cacheDir.absolutePath());
    if (preinstall.isEmpty()) {
        PRINTLN(QStringLiteral("Pre-install   : None"));
    } else {
        PRINTLN(QStringLiteral("Pre-install   : ") + preinstall.first());
        for (int i = 1; i < preinstall.size(); ++i)
            PRINTLN(QString(16, QLatin1Char(' ')) + preinstall.at(i));
    }
    PRINTLN(QStringLiteral("History file  : ") + historyFile);
}

QHash<QString, QString> cmdArguments(const QStringList &arguments)
{
    QHash<QString, QString> options;
    QString pending;
    for (const QString &argument : arguments) {
        if (argument.startsWith(QLatin1Char('-'))) {
            if (!pending.isEmpty())
                options.insert(pending, QString());
            pending = argument;
        } else if (!pending.isEmpty()) {
            options.insert(pending, argument);
            pending.clear();
        }
    }
    if (!pending.isEmpty())
        options.insert(pending, QString());
    return options;
}
