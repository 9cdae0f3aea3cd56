#include "k6dpkgsnapshot.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

const QByteArray Listing = "ii  tinya  1.0  all  tiny package\n";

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
    const std::string before = snapshot.stamp();
    ASSERT_TRUE(replaceStatus(admin, "Package: tinya\nVersion: 1.1\n"));
    snapshot.store(before, Listing);
    EXPECT_FALSE(snapshot.current());
}

// The engine's thread stores while the workers read: each reader gets a whole
// listing of its own, one of those stored, and may change it freely.
TEST(K6DpkgSnapshot, ThreadsShareIt)
{
    QTemporaryDir admin;
    ASSERT_TRUE(admin.isValid());
    ASSERT_TRUE(replaceStatus(admin, "Package: tinya\n"));
    K6DpkgSnapshot snapshot(admin.path());
    const QByteArray other = "ii  tinyb  2.0  all  another tiny package\n";
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<int> seen{0};
    std::vector<std::thread> readers;
    for (int n = 0; n < 3; ++n) {
        readers.emplace_back([&] {
            while (!stop) {
                std::optional<QByteArray> listing = snapshot.current();
                if (!listing)
                    continue;
                ++seen;
                if (*listing != Listing && *listing != other)
                    ++wrong;
                listing->append("changed by a reader");
            }
        });
    }
    for (int round = 0; round < 2000; ++round)
        snapshot.store(snapshot.stamp(), round % 2 ? other : Listing);
    while (seen < 100)
        std::this_thread::yield();
    stop = true;
    for (std::thread &reader : readers)
        reader.join();
    EXPECT_EQ(wrong, 0);
    const std::optional<QByteArray> last = snapshot.current();
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, other);
}
