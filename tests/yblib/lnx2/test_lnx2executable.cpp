// When a program counts as replaced: dpkg renames a new file over the old name,
// while writing into the file the process runs is no replacement.
#include "lnx2/lnx2executable.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

bool writeProgram(const QString &path, const QByteArray &content, bool executable = true)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return false;
    file.close();
    // The mode is set outright rather than left to the umask, so a file written with executable
    // false has no execute bit at all.
    QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
    if (executable)
        permissions |= QFile::ExeOwner;
    return file.setPermissions(permissions);
}

} // namespace

TEST(Lnx2Executable, RunningIsThisProgram)
{
    const Lnx2Executable running = Lnx2Executable::running();
    ASSERT_TRUE(running.isValid());
    EXPECT_EQ(running.path(), QCoreApplication::applicationFilePath());
    EXPECT_FALSE(running.replaced());
}

TEST(Lnx2Executable, ReplacedWhenTheNameLeadsToAnotherExecutableFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("sysrenew");
    ASSERT_TRUE(writeProgram(path, "#!/bin/sh\n"));
    // Made once, while the first file is in place; each later replaced() on this object is judged
    // against that file.
    const Lnx2Executable program(path);
    ASSERT_TRUE(program.isValid());
    EXPECT_FALSE(program.replaced());

    QFile file(path);
    // Appending changes size and time but keeps the same file behind the name, so neither may
    // count as a replacement.
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("exit 0\n");
    file.close();
    EXPECT_FALSE(program.replaced());

    // The new file is written while the old one still exists, so the two cannot share an inode
    // number. QFile::rename does not overwrite, which is why the old name is removed first.
    const QString unpacked = path + ".dpkg-new";
    ASSERT_TRUE(writeProgram(unpacked, "#!/bin/sh\nexit 1\n", false));
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QFile::rename(unpacked, path));
    EXPECT_FALSE(program.replaced()) << "not executable";
    // Only the mode changes here, and the answer turns to true: the file is looked at on each
    // call, not remembered.
    ASSERT_TRUE(QFile(path).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    EXPECT_TRUE(program.replaced());

    ASSERT_TRUE(QFile::remove(path));
    EXPECT_FALSE(program.replaced()) << "nothing to run";
    // A directory normally carries execute bits too, so the permission alone cannot decide.
    ASSERT_TRUE(QDir(dir.path()).mkdir("sysrenew"));
    EXPECT_FALSE(program.replaced()) << "a directory";
    EXPECT_FALSE(Lnx2Executable(path).isValid());
}
