#ifndef TESTUPGRADER_H
#define TESTUPGRADER_H

#include "r6edizovav/hxupgrader.h"

// The engine with its state open to the tests.
class TestUpgrader : public HXUpgrader
{
public:
    using HXUpgrader::m_currentPackage;
    using HXUpgrader::m_packageMutex;
    using HXUpgrader::m_packageTotal;
    using HXUpgrader::m_parked;
    using HXUpgrader::m_queue;
    using HXUpgrader::m_queueIndex;
    using HXUpgrader::m_queueMutex;
    using HXUpgrader::m_rate;
    using HXUpgrader::m_reboot;
    using HXUpgrader::m_scheduleActive;
    using HXUpgrader::m_scheduledNextTime;
    using HXUpgrader::m_scheduleThreadRunning;
    using HXUpgrader::m_step;
    using HXUpgrader::stopWorker;
};

#endif
