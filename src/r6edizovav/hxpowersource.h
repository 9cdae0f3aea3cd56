#ifndef HXPOWERSOURCE_H
#define HXPOWERSOURCE_H

#include <QString>

struct K6Settings;

// Whether the appliance runs on battery. The configured command knows the
// appliance's UPS, so it is asked first; else systemd-ac-power, which sees the
// power supplies the kernel knows; with neither there is nothing to ask.
class HXPowerSource
{
public:
    HXPowerSource() = delete;

    // The command run by /bin/sh -c exits 0 on mains power; any other end,
    // including none within limitMs, counts as battery.
    static bool onBattery(const K6Settings &settings, int limitMs = 30000);
    // systemd-ac-power in PATH or where systemd keeps it; empty when absent.
    static QString acPowerProgram();
};

#endif
