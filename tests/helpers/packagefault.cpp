#include "packagefault.h"

#include "sandboxrepo.h"

#include <QByteArray>
#include <QString>

#include <cstring>

#include <gtest/gtest.h>

namespace {

// repo-server cuts a download short while this file names it; the server gets
// the variable from this process's environment.
const char CutControl[] = "/tmp/sysrenew-repo-cut";

} // namespace

const std::vector<PackageFault> &PackageFault::all()
{
    static const std::vector<PackageFault> faults{
        {"the postinst fails", "failpost=1.0", "true", "dpkg -P --force-remove-reinstreq failpost", "failpost",
         "maintainer-script",
         "failpost's post-installation script failed with exit status 1\nfailpost: postinst fails on purpose"},
        {"a dependency no repository holds", "tinyc=1.0 depbreak=1.0", "true", "true", "depbreak", "dependency",
         "depbreak depends on tinyc (>= 2.0) but 1.0 is to be installed"},
        {"the server closes the connection halfway", "tinya=1.0",
         "echo tinya_1.1_all.deb $(($(stat -c %s /tmp/sysrenew-repos/full/pool/tinya_1.1_all.deb) / 2)) "
         ">/tmp/sysrenew-repo-cut",
         "rm /tmp/sysrenew-repo-cut", "tinya", "download", "Download of tinya_1.1_all.deb failed: Undetermined Error"},
        {"the server has lost the package", "tinya=1.0",
         "mv /tmp/sysrenew-repos/full/pool/tinya_1.1_all.deb /tmp/tinya.deb",
         "mv /tmp/tinya.deb /tmp/sysrenew-repos/full/pool/tinya_1.1_all.deb", "tinya", "download",
         "Download of tinya_1.1_all.deb failed: 404 File not found"},
        // The filler sits in a directory of its own, where the "apt clean" of the
        // service's repair before a pass leaves it.
        {"no space left in apt's download cache", "tinya=1.0",
         "mount -t tmpfs -o size=8k tmpfs /var/cache/apt/archives && mkdir /var/cache/apt/archives/partial"
         " /var/cache/apt/archives/full"
         " && { dd if=/dev/zero of=/var/cache/apt/archives/full/filler bs=1k count=64 2>/dev/null; true; }",
         "umount /var/cache/apt/archives", "tinya", "disk-full",
         "No space left on device while downloading tinya_1.1_all.deb"},
    };
    return faults;
}

const PackageFault *PackageFault::named(const char *what)
{
    for (const PackageFault &fault : all()) {
        if (std::strcmp(fault.what, what) == 0)
            return &fault;
    }
    return nullptr;
}

void PackageFault::installRepo()
{
    qputenv("REPO_SERVER_CUT", CutControl);
    SandboxRepo::install();
}

void PackageFault::putInPlace() const
{
    // A package left upgradable by an earlier test would join the pass.
    SandboxRepo::sh(QStringLiteral("dpkg --purge --force-remove-reinstreq failpost failpre depbreak tinya tinyb tinyc "
                                   ">/dev/null 2>&1"));
    SandboxRepo::packagesAt(QString::fromLatin1(installed));
    ASSERT_EQ(SandboxRepo::sh(QStringLiteral("apt-get clean && ") + QLatin1String(fault)), 0);
}

bool PackageFault::takeAway() const
{
    return SandboxRepo::sh(QString::fromLatin1(repair)) == 0;
}
