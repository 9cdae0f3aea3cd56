#include "hxpowersource.h"

#include "k6settings.h"
#include "yb2core/yb2process.h"

#include <QStandardPaths>

bool HXPowerSource::onBattery(const K6Settings &settings, int limitMs)
{
    YB2Process::Options options;
    options.finishTimeout = limitMs;
    // A check past its time goes with all it started: the "upsc" of a pipe,
    // say, waiting on a UPS server that never answers, would otherwise be left
    // behind at every try.
    options.ownProcessGroup = true;
    if (!settings.powerCheck.isEmpty())
        return !YB2Process::run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), settings.powerCheck}, options)
                    .succeeded();
    const QString program = acPowerProgram();
    return !program.isEmpty() && !YB2Process::run(program, {}, options).succeeded();
}

QString HXPowerSource::acPowerProgram()
{
    const QString name = QStringLiteral("systemd-ac-power");
    const QString inPath = QStandardPaths::findExecutable(name);
    if (!inPath.isEmpty())
        return inPath;
    return QStandardPaths::findExecutable(name, {QStringLiteral("/usr/lib/systemd"), QStringLiteral("/lib/systemd")});
}
