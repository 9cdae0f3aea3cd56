#include "appdata.h"

#include <QCoreApplication>

#include <cstdio>

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char *argv[])
{
    // Qt's GLib event loop wakes itself through an eventfd whenever a socket
    // notifier is switched on or off, which QLocalSocket does twice for every
    // reply; Qt's own Unix event loop only updates its poll set. Read when the
    // application object is made; apt and dpkg, which inherit it, ignore it.
    qputenv("QT_NO_GLIB", "1");
    auto *application = new QCoreApplication(argc, argv);
    if (!AppData::create()->start()) {
        delete application;
        return -1;
    }
    const int code = QCoreApplication::exec();
    // The engine's threads may be in the middle of apt now, and they use Qt's
    // global data, which the static destructors of a normal exit would free
    // under them. The events queued so far reach the log; the process then ends
    // without those destructors.
    AppData *app = AppData::create();
    // No destructor runs to remove the socket file; closing the listener does.
    app->localServer.stop();
    app->router.stopHistory();
    app->eventLogger.flush();
#if defined(__SANITIZE_ADDRESS__)
    // _exit skips the leak check that a normal exit runs.
    __lsan_do_leak_check();
#endif
    std::fflush(nullptr);
    ::_exit(code);
}
