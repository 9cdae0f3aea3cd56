#include "appdata.h"

#include <QCoreApplication>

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
    delete application;
    return code;
}
