#include "hxupgrader.h"

#include "hxschedule.h"

#include "yb2core/yb2utils.h"

#include <chrono>

namespace {

// The thread checks for deactivation this often and looks at the clock every
// SleepSlices of them, so a due moment is acted on within about 20 seconds.
constexpr int SliceMs = 10;
constexpr int SleepSlices = 2000;

} // namespace

using namespace HXProtocol;

bool HXUpgrader::activeSchedule(const QJsonObject &schedule)
{
    m_scheduleActive = false;
    YB2TRACE(QStringLiteral("value"), schedule);
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime next = schedule.isEmpty() ? QDateTime() : nextScheduledDateTime(schedule, now);
    YB2TRACE(now, next);
    if (!next.isValid() || next <= now) {
        // With the schedule gone nothing tries its deferred moment again.
        giveUpDeferral();
        return false;
    }

    // The old thread ends within one slice once it sees the schedule inactive;
    // joining it means there is never more than one.
    if (m_scheduleThread.joinable())
        m_scheduleThread.join();
    m_schedule = schedule;
    {
        std::lock_guard<std::mutex> lock(m_nextTimeMutex);
        m_scheduledMoment = next;
        m_scheduledNextTime = randomlyDelayed(next, m_settings.randomDelay);
    }
    m_scheduleActive = true;
    m_scheduleThreadRunning = true;
    m_scheduleThread = std::thread([this] { scheduledThread(); });
    return true;
}

QDateTime HXUpgrader::nextScheduledRun() const
{
    if (!m_scheduleActive)
        return QDateTime();
    std::lock_guard<std::mutex> lock(m_nextTimeMutex);
    return m_scheduledNextTime;
}

void HXUpgrader::scheduledThread()
{
    m_scheduleThreadRunning = true;
    while (m_scheduleActive) {
        YB2TRACE(QStringLiteral("m_scheduledNextTime"), m_scheduledNextTime);
        const QDateTime now = QDateTime::currentDateTime();
        if (m_scheduledNextTime < now) {
            // An earlier moment whose window is over is given up first: this one
            // is no further try of it, and is deferred with a window of its own.
            if (suspended() && m_deferral.windowOver(HXDeferral::Clock::now()))
                giveUpDeferral();
            // The next moment is fixed before asking, so a moment at which the
            // engine is busy is reported and not retried.
            const DelayedMoment next = followingMoment(m_schedule, m_scheduledMoment, now, m_settings.randomDelay);
            if (!next.moment.isValid())
                m_scheduleActive = false;
            {
                std::lock_guard<std::mutex> lock(m_nextTimeMutex);
                m_scheduledMoment = next.moment;
                m_scheduledNextTime = next.due;
            }
            emit scheduled(aptUpgrade(QString(), QLatin1String(TriggerScheduled)) ? 0 : ErrScheduledBusy);
        }
        tryDeferredAgain();
        for (int slice = 0; slice < SleepSlices && m_scheduleActive; ++slice)
            std::this_thread::sleep_for(std::chrono::milliseconds(SliceMs));
    }
    m_scheduleThreadRunning = false;
}

void HXUpgrader::tryDeferredAgain()
{
    // A pass under way settles the deferral itself.
    if (!suspended())
        return;
    switch (m_deferral.due(HXDeferral::Clock::now())) {
    case HXDeferral::Due::Retry:
        aptUpgrade(QString(), QLatin1String(TriggerScheduled));
        break;
    case HXDeferral::Due::GiveUp:
        giveUpDeferral();
        break;
    case HXDeferral::Due::Nothing:
        break;
    }
}

void HXUpgrader::giveUpDeferral()
{
    const QString reason = m_deferral.giveUp();
    if (!reason.isEmpty())
        emit deferralGivenUp(reason);
}
