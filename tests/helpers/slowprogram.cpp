#include "slowprogram.h"

#include "yb2core/yb2file.h"

#include <QFile>

namespace {

// apt runs dpkg with a PATH of its own (its DPkg::Path, /usr/sbin first),
// which the sandbox's PATH also searches before /usr/bin, where the programs
// slowed here live; /usr/sbin holds none of them on the machine the sandbox
// copies.
const QString StandInDir = QStringLiteral("/usr/sbin/");
const QString RealDir = QStringLiteral("/usr/bin/");

} // namespace

SlowProgram::SlowProgram(const QString &name, int delayMs)
    : m_path(StandInDir + name)
{
    const QString real = RealDir + name;
    if (qgetenv("SYSRENEW_SANDBOX") != "1" || QFile::exists(m_path) || !QFile::exists(real))
        return;
    const QByteArray script = QStringLiteral("#!/bin/sh\nsleep %1.%2\nexec %3 \"$@\"\n")
                                  .arg(delayMs / 1000)
                                  .arg(delayMs % 1000, 3, 10, QLatin1Char('0'))
                                  .arg(real)
                                  .toUtf8();
    if (!YB2File::saveBinary(script, m_path))
        return;
    m_inPlace = QFile::setPermissions(m_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                  | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                                  | QFileDevice::ReadOther | QFileDevice::ExeOther);
    if (!m_inPlace)
        QFile::remove(m_path);
}

SlowProgram::~SlowProgram()
{
    if (m_inPlace)
        QFile::remove(m_path);
}
