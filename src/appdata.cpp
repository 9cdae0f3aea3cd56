#include "appdata.h"

#include "yb2core/yb2file.h"
#include "yb2core/yb2logger.h"
#include "yb2core/yb2rpcpacket.h"
#include "yb2core/yb2utils.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonObject>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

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

// Looked up once: group changes take effect at the next start, as a changed
// membership does at the member's next login.
qint64 adminGroupId(const QString &name)
{
    if (name.isEmpty())
        return YB2PeerCredentials::Unknown;
    const group *entry = ::getgrnam(name.toLocal8Bit().constData());
    return entry ? qint64(entry->gr_gid) : YB2PeerCredentials::Unknown;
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
        m_signalNotifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, this);
        connect(m_signalNotifier, &QSocketNotifier::activated, this, &AppData::onQuitSignal);
    }
    installHandler(SIGHUP);
    installHandler(SIGPIPE);
    installHandler(SIGTERM);
    qRegisterMetaType<YB2RpcPacket>("YB2RpcPacket");
    localServer.add(&router);
    // A worker still in a request when the application object goes would run on
    // into what Qt has already torn down.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &localServer,
            &YB2LocalServer::waitForWorkers);
    connect(&router, &HXUpgraderRouter::engineParked, this, &AppData::onEngineParked);
    YB2Logger::i()->setFilePath(m_settings.traceFile);
    YB2Logger::i()->setMaxSize(m_settings.traceFileMaxSize);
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
    if (!m_executable.replaced())
        return;
    // A request that woke the engine since it parked wins: the park after that
    // pass comes back here.
    router.whileEngineParked([this] { restartInPlace(); });
}

// Runs on the main thread with the engine parked and held there, and once the
// server's workers are done: no request is being served, and neither the engine's
// worker, whose apt and dpkg have all ended and been reaped, nor a request runs a
// child that the new image would not know about, nor leaves the package lists
// moved aside by a refresh.
void AppData::restartInPlace()
{
    YB2TRACE(QStringLiteral("restart"), m_executable.path());
    localServer.waitForWorkers();
    eventLogger.flush();
    // The listening socket closes with the old image; the new one takes over its
    // socket file as it would one left by an earlier run.
    m_executable.execInPlace(m_arguments);
    const int error = errno;
    YB2TRACE(QStringLiteral("restart failed"), QString::fromLocal8Bit(std::strerror(error)));
}

bool AppData::start()
{
    const QHash<QString, QString> options = cmdArguments(m_arguments);
    const QString etcDirName = options.value(QStringLiteral("--etcdir")).trimmed();
    if (!etcDirName.isEmpty() && QDir(etcDirName).exists())
        m_settings.etcDir = QDir(etcDirName);

    m_settings.readConfig(YB2File::readJsonObject(m_settings.etcDir.absoluteFilePath(QStringLiteral("config.json"))));
    if (m_settings.localListen.isEmpty())
        return false;
    raiseOpenFileLimit();
    localServer.setAccess(adminGroupId(m_settings.adminGroup), m_settings.openAccess);
    if (!localServer.start(m_settings.localListen))
        return false;

    if (!m_settings.kevaLog.isEmpty())
        eventLogger.setStorage(m_settings.kevaLog, QStringLiteral(":/hxlogger/creator.sql"),
                               QStringLiteral(":/hxlogger/engine.sql"));
    if (m_settings.debug)
        printSettings();
    router.start(m_settings, eventLogger);
    return true;
}

void AppData::printSettings() const
{
    PRINTLN(QStringLiteral("Listen name   : ") + m_settings.localListen);
    PRINTLN(QStringLiteral("Another listen: ") + m_settings.anotherListen);
    PRINTLN(QStringLiteral("KEVALog       : ") + m_settings.kevaLog);
    PRINTLN(QStringLiteral("Cache dir     : ") + m_settings.cacheDir.absolutePath());
    const QStringList &preinstall = m_settings.preinstall;
    if (preinstall.isEmpty()) {
        PRINTLN(QStringLiteral("Pre-install   : None"));
    } else {
        PRINTLN(QStringLiteral("Pre-install   : ") + preinstall.first());
        for (int i = 1; i < preinstall.size(); ++i)
            PRINTLN(QString(16, QLatin1Char(' ')) + preinstall.at(i));
    }
    PRINTLN(QStringLiteral("History file  : ") + m_settings.historyFile);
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
