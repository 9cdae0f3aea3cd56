#ifndef TESTUPGRADER_H
#define TESTUPGRADER_H

#include "helpers/testengine.h"
#include "hxupgrader.h"

// The engine with what has no public way in or out open to the tests.
class TestUpgrader : public HXUpgrader
{
public:
    using HXUpgrader::m_currentPackage;
    using HXUpgrader::m_packageTotal;
    using HXUpgrader::m_reboot;
    using HXUpgrader::m_scheduleActive;
    using HXUpgrader::m_scheduledNextTime;
    using HXUpgrader::m_scheduleThreadRunning;
    using HXUpgrader::stopWorker;
};

#endif
