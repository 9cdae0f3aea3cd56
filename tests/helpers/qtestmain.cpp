#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Outside the sandbox no test may change this machine's packages or clock, even
// by mistake: these programs are replaced on PATH by ones that refuse to run.
const char *const Forbidden[] = {"apt", "apt-get", "dpkg", "script", "ntpdate", "hwclock"};

bool guardPath(const QTemporaryDir &dir)
{
    for (const char *program : Forbidden) {
        QFile stub(dir.filePath(QString::fromLatin1(program)));
        if (!stub.open(QIODevice::WriteOnly))
            return false;
        stub.write(QByteArray("#!/bin/sh\necho \"") + program
                   + " must not run outside tests/sandbox/sandbox-run\" >&2\nexit 97\n");
        stub.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    qputenv("PATH", QFile::encodeName(dir.path()) + ':' + qgetenv("PATH"));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    QTemporaryDir forbidden;
    if (qgetenv("SYSRENEW_SANDBOX") != "1" && !guardPath(forbidden))
        return 2;
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
