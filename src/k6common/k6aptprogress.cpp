#include "k6aptprogress.h"

#include "k6common.h"

#include "yb2core/yb2process.h"

#include <algorithm>

void K6AptProgress::remember(const QString &package)
{
    if (!package.isEmpty())
        m_package = package;
}

int K6AptProgress::step(const QByteArray &output)
{
    const QStringList lines = YB2Process::text(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QString package;
    switch (m_phase) {
    case 0:
        if (K6Common::aptAmounts(m_amount, lines))
            m_phase = 1;
        m_rate = std::max(m_rate, 1);
        break;
    case 1:
        if (m_amount > 0) {
            int percent = 0;
            const bool reading = K6Common::aptDownloading(percent, package, output);
            remember(package);
            m_rate = std::clamp(std::max(m_rate, percent * 30 / 100), 1, 100);
            if (reading)
                m_phase = 2;
        } else {
            m_rate = std::min(100, std::max(m_rate, 30));
            m_phase = 2;
        }
        break;
    case 2:
        if (m_amount > 0) {
            const int unpacked = K6Common::aptUnpacking(package, lines);
            remember(package);
            m_rate = std::min(100, std::max(m_rate, unpacked * 30 / m_amount + 30));
            if (unpacked >= m_amount)
                m_phase = 3;
        } else {
            m_rate = std::min(100, std::max(m_rate, 60));
            m_phase = 3;
        }
        break;
    default:
        if (m_amount > 0) {
            const int setUp = K6Common::aptSettingUp(package, lines);
            remember(package);
            // Deliberately 100, not 40: the rate is full once four tenths are set up.
            m_rate = std::min(100, std::max(m_rate, setUp * 100 / m_amount + 60));
            if (setUp >= m_amount)
                m_phase = 2;
        } else {
            m_rate = 100;
        }
        break;
    }
    return m_rate;
}
