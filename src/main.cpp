#include "appdata.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    auto *application = new QCoreApplication(argc, argv);
    if (!AppData::create()->start()) {
        delete application;
        return -1;
    }
    const int code = QCoreApplication::exec();
    delete application;
    return code;
}
