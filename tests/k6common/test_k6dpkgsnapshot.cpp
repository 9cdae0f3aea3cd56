#include "k6dpkgsnapshot.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// As dpkg writes its status file: a new file renamed over the old one.
bool replaceStatus(const QTemporaryDir &admin, const QByteArray &content)
{
    return writeFile(admin.filePath("status-new"), content)
        && ::rename(QFile::encodeName(admin.filePath("status-new")).constData(),
                    QFile::encodeName(admin.filePath("status")).constData())
        == 0;
}

const QList<QJsonObject> Listing{{{"status", "ii"}, {"package", "tinya"}, {"version", "1.0"}}};

} // namespace

TEST(K6DpkgSnapshot, AListingHoldsUntilDpkgChangesItsDatabase)
{
    QTemporaryDir admin;
    ASSERT_TRUE(admin.isValid());
    K6DpkgSnapshot snapshot(admin.path());
    snapshot.store(snapshot.stamp(), Listing);
    EXPECT_FALSE(snapshot.current()) << "no status file, nothing to go by";

    ASSERT_TRUE(QDir(admin.path()).mkdir("updates"));
    ASSERT_TRUE(replaceStatus(admin, "Package: tinya\n"));
    snapshot.store(snapshot.stamp(), Listing);
    ASSERT_TRUE(snapshot.current());
    EXPECT_EQ(*snapshot.current(), Listing);

    // A journal entry for each change, then the status file written anew with
    // the same content and the journal emptied.
    ASSERT_TRUE(writeFile(admin.filePath("updates/0000"), "Package: tinya\nVersion: 1.1\n"));
    EXPECT_FALSE(snapshot.current());
    snapshot.store(snapshot.stamp(), Listing);
    ASSERT_TRUE(writeFile(admin.filePath("updates/0000"), "Package: tinya\nVersion: 1.10\n"));
    EXPECT_FALSE(snapshot.current()) << "the same entry rewritten";
    ASSERT_TRUE(QFile::remove(admin.filePath("updates/0000")));
    snapshot.store(snapshot.stamp(), Listing);
    ASSERT_TRUE(replaceStatus(admin, "Package: tinya\n"));
    EXPECT_FALSE(snapshot.current());

    // A listing read while dpkg changed its database is out of date at once.
    const QByteArray before = snapshot.stamp();
    ASSERT_TRUE(replaceStatus(admin, "Package: tinya\nVersion: 1.1\n"));
    snapshot.store(before, Listing);
    EXPECT_FALSE(snapshot.current());
}
