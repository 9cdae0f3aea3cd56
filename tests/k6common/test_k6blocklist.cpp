/*
 * Checks that K6BlockList keeps blocked package versions in the JSON file given to setFile, with
 * one entry per package. The tests drive it through add, remove and isBlocked, then compare what
 * entries returns with what the file holds, since memory and file can differ when a write fails.
 * Each test has its own temporary directory, so no entries pass from one to another. The last test
 * shares one list between a writing thread and three reading ones.
 */
#include "k6blocklist.h"

#include "yb2core/yb2file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

QStringList packagesOf(const QJsonArray &entries)
{
    QStringList packages;
    // Keeps the order of the entries, so the comparisons below also check order. An entry without
    // a package would show up as an empty string.
    for (const QJsonValue &entry : entries)
        packages.append(entry.toObject().value("package").toString());
    return packages;
}

} // namespace

TEST(K6BlockList, MissingFileIsEmpty)
{
    QTemporaryDir dir;
    K6BlockList list;
    list.setFile(dir.filePath("blocked.json"));
    EXPECT_TRUE(list.entries().isEmpty());
    EXPECT_FALSE(list.isBlocked("tinya", "2.0"));
    EXPECT_FALSE(list.remove("tinya"));
    // A remove that finds nothing does not create the file either.
    EXPECT_FALSE(QFile::exists(dir.filePath("blocked.json")));
}

TEST(K6BlockList, BlocksThatVersionOnly)
{
    QTemporaryDir dir;
    K6BlockList list;
    list.setFile(dir.filePath("blocked.json"));
    ASSERT_TRUE(list.add("tinya", "2.0", "curl -fsS http://127.0.0.1:8080/", "curl: (7) refused"));
    EXPECT_TRUE(list.isBlocked("tinya", "2.0"));
    EXPECT_FALSE(list.isBlocked("tinya", "2.1"));
    EXPECT_FALSE(list.isBlocked("tinya", "1.0"));
    EXPECT_FALSE(list.isBlocked("tinyb", "2.0"));

    const QJsonObject entry = list.entries().at(0).toObject();
    EXPECT_EQ(entry.value("package").toString(), "tinya");
    EXPECT_EQ(entry.value("version").toString(), "2.0");
    EXPECT_EQ(entry.value("check").toString(), "curl -fsS http://127.0.0.1:8080/");
    EXPECT_EQ(entry.value("output").toString(), "curl: (7) refused");
    // Local time with its offset, as the other times the service reports.
    const QString time = entry.value("time").toString();
    // The form has to be checked apart from the age: secsTo gives 0 for a time that cannot be
    // parsed, which would pass the comparison below.
    EXPECT_TRUE(time.contains(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d([+-]\\d\\d:\\d\\d|Z)$")))
        << time.toStdString();
    EXPECT_LE(qAbs(QDateTime::fromString(time, Qt::ISODate).secsTo(QDateTime::currentDateTime())), 60);
}

TEST(K6BlockList, NewerBlockReplacesThePackagesEntry)
{
    QTemporaryDir dir;
    K6BlockList list;
    list.setFile(dir.filePath("blocked.json"));
    ASSERT_TRUE(list.add("tinya", "2.0", "check", "first"));
    ASSERT_TRUE(list.add("tinyb", "1.1", "check", "second"));
    ASSERT_TRUE(list.add("tinya", "2.1", "other", "third"));
    // The third add replaces tinya's entry instead of appending one, so there are two entries,
    // tinya is still first, and 2.0 is free again.
    EXPECT_EQ(packagesOf(list.entries()), QStringList({"tinya", "tinyb"}));
    EXPECT_FALSE(list.isBlocked("tinya", "2.0"));
    EXPECT_TRUE(list.isBlocked("tinya", "2.1"));
    EXPECT_EQ(list.entries().at(0).toObject().value("output").toString(), "third");
}

TEST(K6BlockList, SurvivesARestartAndRemoves)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("blocked.json");
    {
        // This list is gone before the next one is made, so the entries can reach that one only
        // through the file.
        K6BlockList list;
        list.setFile(file);
        ASSERT_TRUE(list.add("tinya", "2.0", "check", "out"));
        ASSERT_TRUE(list.add("tinyb", "1.1", "check", "out"));
    }
    K6BlockList list;
    list.setFile(file);
    EXPECT_TRUE(list.isBlocked("tinya", "2.0"));
    EXPECT_TRUE(list.remove("tinya"));
    EXPECT_FALSE(list.remove("tinya"));
    EXPECT_FALSE(list.isBlocked("tinya", "2.0"));
    EXPECT_EQ(packagesOf(YB2File::readJsonArray(file)), QStringList({"tinyb"}));

    K6BlockList again;
    again.setFile(file);
    EXPECT_EQ(packagesOf(again.entries()), QStringList({"tinyb"}));
}

TEST(K6BlockList, CorruptFileIsKeptAside)
{
    // One bad entry spoils the whole list: in the third content tinya is well formed, yet nothing
    // of it is taken over.
    const QByteArray contents[] = {
        "[{\"package\": \"tinya\", \"version\": \"2.0\"", // cut short
        "{\"package\": \"tinya\"}",                      // not a list
        "[{\"package\": \"tinya\"}, \"tinyb\"]",          // an entry that is no object
        "[{\"version\": \"2.0\"}]",                       // an entry without its package
    };
    for (const QByteArray &content : contents) {
        SCOPED_TRACE(content.toStdString());
        QTemporaryDir dir;
        const QString file = dir.filePath("blocked.json");
        ASSERT_TRUE(YB2File::saveBinary(content, file));
        K6BlockList list;
        list.setFile(file);
        EXPECT_TRUE(list.entries().isEmpty());
        EXPECT_EQ(YB2File::readAll(file + ".corrupt"), content);
        // The first add after the damage writes a new file at the old name and has to leave the
        // copy set aside as it was.
        ASSERT_TRUE(list.add("tinyc", "3.0", "check", "out"));
        EXPECT_EQ(YB2File::readAll(file + ".corrupt"), content);
        EXPECT_EQ(packagesOf(YB2File::readJsonArray(file)), QStringList({"tinyc"}));
    }
}

TEST(K6BlockList, UnwritableFileStillBlocksInThisRun)
{
    QTemporaryDir dir;
    // A directory at the name: no file can be written there.
    const QString file = dir.filePath("blocked.json");
    ASSERT_TRUE(QDir().mkpath(file));
    K6BlockList list;
    list.setFile(file);
    // False tells that the entry was not saved, not that it was refused: it blocks from memory.
    // The remove below still returns true, because there was an entry to take out.
    EXPECT_FALSE(list.add("tinya", "2.0", "check", "out"));
    EXPECT_TRUE(list.isBlocked("tinya", "2.0"));
    EXPECT_TRUE(list.remove("tinya"));
    EXPECT_FALSE(list.isBlocked("tinya", "2.0"));
}

TEST(K6BlockList, WriterAndReadersAtOnce)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("blocked.json");
    K6BlockList list;
    list.setFile(file);
    // The readers only count what they see, and the main thread judges the count after joining
    // them.
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                // tinyb is there before tinya comes and stays: a list with
                // tinya alone was read halfway through a change.
                const QStringList packages = packagesOf(list.entries());
                if (packages.contains("tinya") && !packages.contains("tinyb"))
                    ++torn;
                // The answer depends on timing, as tinya is at version 1 only during the second
                // round. The call is there to run alongside the writer.
                list.isBlocked("tinya", "1");
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        // tinyb has to be added first in each round, or the readers' check would count a proper
        // list as torn.
        list.add("tinyb", QString::number(i), "check", "out");
        list.add("tinya", QString::number(i), "check", "out");
        list.remove("tinya");
    }
    // Has to come before the joins: the readers loop until they see it.
    done = true;
    for (std::thread &reader : readers)
        reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(packagesOf(YB2File::readJsonArray(file)), QStringList({"tinyb"}));
}
