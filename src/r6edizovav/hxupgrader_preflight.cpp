/*
 * Finds out whether storage or power speaks against a pass now, and puts such a pass off by
 * emptying its queue and handing the reason to m_deferral.
 */
#include "hxupgrader.h"

#include "hxpowersource.h"
#include "hxstoragebusy.h"

#include "yb2core/yb2utils.h"

#include <QFile>

QString HXUpgrader::conditionReason()
{
    // Storage is asked first, so "storage busy" wins when both apply; an empty result lets the
    // pass run.
    if (m_settings.storageCheck && HXStorageBusy::busy(m_settings))
        return QStringLiteral("storage busy");
    if (HXPowerSource::onBattery(m_settings))
        return QStringLiteral("on battery");
    return QString();
}

void HXUpgrader::deferPass(const QString &reason, bool scheduled)
{
    YB2TRACE(QStringLiteral("deferred"), reason);
    // What was listed is no pass under way: a start must not resume it unchecked.
    m_queue.clear();
    QFile::remove(m_settings.queueFile());
    m_packageTotal = 0;
    const bool first = m_deferral.defer(reason, scheduled, HXDeferral::Clock::now(),
                                        std::chrono::minutes(m_settings.deferWindow),
                                        std::chrono::seconds(m_settings.deferRetry));
    emit passDeferred(reason, first);
}
