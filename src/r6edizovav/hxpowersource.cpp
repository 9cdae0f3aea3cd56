#include "hxpowersource.h"

#include "k6settings.h"
#include "yb2core/yb2process.h"

#include <QStandardPaths>

bool HXPowerSource::onBattery(const K6Settings &settings)
{
    if (!settings.powerCheck.isEmpty())
        return !YB2Process::run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), settings.powerCheck}).succeeded();
    const QString program = acPowerProgram();
    return !program.isEmpty() && !YB2Process::run(program, {}).succeeded();
}

QString HXPowerSource::acPowerProgram()
{
    const QString name = QStringLiteral("systemd-ac-power");
    const QString inPath = QStandardPaths::findExecutable(name);
    if (!inPath.isEmpty())
        return inPath;
    return QStandardPaths::findExecutable(name, {QStringLiteral("/usr/lib/systemd"), QStringLiteral("/lib/systemd")});
}
