#ifndef ROOTEDSETTINGS_H
#define ROOTEDSETTINGS_H

#include "k6settings.h"

#include <QString>
#include <QTemporaryDir>

// The default settings with every path of the appliance and of apt and dpkg
// moved under root, their directories made: an engine given them touches
// nothing outside it, so the test needs no sandbox unless it runs apt or dpkg.
K6Settings settingsRootedAt(const QString &root);
K6Settings settingsRootedAt(const QTemporaryDir &dir);

#endif
