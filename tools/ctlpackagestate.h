#ifndef CTLPACKAGESTATE_H
#define CTLPACKAGESTATE_H

#include <QString>

// Why a package the service does not report as installed is not: the service
// answers only "installed" or not, and an admin needs to tell a package that is
// absent from one that dpkg left unpacked or half-installed.
class CtlPackageState
{
public:
    // One line for the package, from dpkg's database on this machine.
    static QString describe(const QString &package);
    // The same from the selection ("install", "hold", ...) and state ("unpacked",
    // "config-files", ...) that dpkg-query reports; both empty when dpkg does not
    // know the package.
    static QString describe(const QString &package, const QString &want, const QString &state);
};

#endif
