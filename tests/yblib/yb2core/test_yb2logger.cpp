/*
 * Runs the trace logger against real files in a temporary directory and reads back what landed
 * there. Most tests take the clock before and after their writes; bodies() then splits the file
 * into lines, checks each time stamp against that window and hands back the rest for comparison
 * with the expected text. Covered are the line layout, a link in the file's place, rotation by
 * size, lines queued until a path is usable, and writers on several threads. The last test needs
 * no directory and asks for the shared instance from several threads at once.
 */
#include "yb2core/yb2logger.h"

#include "helpers/capturestdout.h"
#include "helpers/qtprint.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QTime>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <thread>
#include <vector>

namespace {

// Group 1 is the 23-character stamp, group 2 everything after the first tab, later tabs included:
// a stamp followed by "\t[INFO]\tm" leaves "[INFO]\tm".
const QRegularExpression StampedLine(QStringLiteral("^(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3})\\t(.*)$"));

// A file that cannot be opened reads as empty, so a missing file shows up as a failed comparison
// in the caller and not as an error here.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList readLines(const QString &path)
{
    const QString text = QString::fromUtf8(readAll(path));
    if (text.isEmpty())
        return {};
    // The last line must be complete too. Chopping its line break keeps split() from adding an
    // empty entry at the end: "a\nb\n" gives two lines, not three.
    EXPECT_TRUE(text.endsWith(QLatin1Char('\n'))) << text.toStdString();
    return text.chopped(1).split(QLatin1Char('\n'));
}

// A short write counts as failure. The file is closed when the function returns, so the logger
// under test finds all the bytes on disk.
bool writeRaw(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A time stamp in local time, to the millisecond, taken between the two moments.
// The wall clock is not monotonic: time synchronisation of the machine may step
// it by a fraction of a second between two readings, so a second of slack.
void expectStampWithin(const QString &stamp, const QDateTime &before, const QDateTime &after)
{
    constexpr qint64 SlackMs = 1000;
    const QDateTime at = QDateTime::fromString(stamp, QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    // ASSERT needs a function returning void and leaves just this helper; bodies(), which returns
    // a list, goes on with its next line.
    ASSERT_TRUE(at.isValid()) << stamp.toStdString();
    EXPECT_LE(before.addMSecs(-SlackMs), at) << stamp.toStdString();
    EXPECT_LE(at, after.addMSecs(SlackMs)) << stamp.toStdString();
}

// The lines of the file without their time stamps, each stamp checked on the way.
QStringList bodies(const QString &path, const QDateTime &before, const QDateTime &after)
{
    QStringList result;
    for (const QString &line : readLines(path)) {
        const QRegularExpressionMatch match = StampedLine.match(line);
        // A line without a stamp is reported but still adds an entry, an empty one, so the result
        // has as many entries as the file has lines.
        EXPECT_TRUE(match.hasMatch()) << line.toStdString();
        expectStampWithin(match.captured(1), before, after);
        result << match.captured(2);
    }
    return result;
}

class YB2LoggerTest : public testing::Test
{
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works with paths below
    // a directory that was not made.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QString path(const QString &name) const { return dir.filePath(name); }

    QTemporaryDir dir;
};

struct Line {
    // Selects the tag. The table expects 0, 6, 12 and 14 to share [DEBUG], while 1 to 5, 11 and 13
    // have tags of their own.
    int level;
    const char *message;
    // Stands after the second text in the line, despite its name: "a", "b" and 7 come out as
    // "b#7\ta". An empty text takes its tab with it.
    const char *first;
    const char *second;
    // Joined with "#" to the second text, or straight to the tag if that is empty, as in
    // "[FATAL]#12". The rows with 0 and -3 expect no number at all.
    int number;
    const char *body; // the line after its time stamp and tab
};

TEST_F(YB2LoggerTest, linesCarryStampTagContextNumberAndMessage)
{
    const Line lines[] = {
        {1, "message", "a", "b", 7, "[INFO]\tb#7\ta\tmessage"},
        {2, "message", "", "", 0, "[WARN]\tmessage"},
        {3, "m", "a", "", -3, "[ERROR]\ta\tm"},
        {4, "m", "", "b", 0, "[TRACE]\tb\tm"},
        {5, "m", "", "", 12, "[FATAL]#12\tm"},
        {11, "m", "", "", 0, "[MEM-TRACE]\tm"},
        {13, "m", "", "", 0, "[DB]\tm"},
        {0, "m", "", "", 0, "[DEBUG]\tm"},
        {6, "m", "", "", 0, "[DEBUG]\tm"},
        {12, "m", "", "", 0, "[DEBUG]\tm"},
        {14, "m", "", "", 0, "[DEBUG]\tm"},
        // The whole line is trimmed: the message's trailing blanks go, its leading
        // ones stand inside the line and stay.
        {1, "  padded \r\n", "", "", 0, "[INFO]\t  padded"},
        {1, "", "", "", 0, "[INFO]"},
    };

    YB2Logger logger;
    logger.setFilePath(path(QStringLiteral("trace.log")));
    const QDateTime before = QDateTime::currentDateTime();
    QStringList expected;
    for (const Line &line : lines) {
        const QString message = QString::fromUtf8(line.message);
        // The caller gets the message back as passed, blanks included, although the line in the
        // file is trimmed: "  padded \r\n" returns whole while the file holds "  padded".
        EXPECT_EQ(logger.write(message, line.level, QString::fromUtf8(line.first), QString::fromUtf8(line.second),
                               line.number),
                  message);
        expected << QString::fromUtf8(line.body);
    }
    const QDateTime after = QDateTime::currentDateTime();

    EXPECT_EQ(bodies(path(QStringLiteral("trace.log")), before, after), expected);
    // C++ leaves open which argument is evaluated first, so the upper bound may be read before the
    // stamp itself; the slack in expectStampWithin covers that.
    expectStampWithin(logger.yyyymmddhhmmsszzz(), after, QDateTime::currentDateTime());
}

// A link at the trace file's name is no way to have root append to another file.
TEST_F(YB2LoggerTest, aLinkAtTheFileNameIsNotWrittenThrough)
{
    const QString target = path(QStringLiteral("elsewhere"));
    const QString link = path(QStringLiteral("trace.log"));
    {
        // The inner scope closes the file, so its text is on disk before the logger runs and any
        // change seen later comes from the logger.
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("root's own\n");
    }
    ASSERT_TRUE(QFile::link(target, link));
    YB2Logger logger;
    logger.setFilePath(link);
    QByteArray told;
    const QByteArray traced = captureStdout([&] {
        told = captureStderr([&] { logger.write(QStringLiteral("message"), 1); });
    });
    EXPECT_EQ(readAll(target), "root's own\n");
    EXPECT_EQ(told, "sysrenew: not writing " + QFile::encodeName(link) + ": " + QFile::encodeName(link)
                  + " is a symbolic link\n");
    // The trace repeats the message from standard error without its first 10 characters, the
    // prefix "sysrenew: ", and keeps the line break.
    EXPECT_TRUE(traced.endsWith("refused = " + told.mid(10))) << traced.toStdString();
}

TEST_F(YB2LoggerTest, messagesComeBackWhetherWrittenOrDropped)
{
    YB2Logger logger;
    const QString file = path(QStringLiteral("trace.log"));
    logger.setFilePath(file);

    EXPECT_EQ(logger.write(QStringLiteral("dropped"), -1), QStringLiteral("dropped"));
    // A line of level -1 must not even create the file, so the three writes below account for all
    // its lines.
    EXPECT_FALSE(QFile::exists(file));

    const QDateTime before = QDateTime::currentDateTime();
    EXPECT_EQ(logger.write("utf-8 \xc3\xa4", 2), QStringLiteral("utf-8 \u00e4"));
    // A null pointer gives an empty message but still writes a line, which after trimming is the
    // bare tag; hence three lines below, not two.
    EXPECT_EQ(logger.write(static_cast<const char *>(nullptr), 1), QString());
    EXPECT_EQ(logger.write("plain", 1, QStringLiteral("a"), QStringLiteral("b"), 7), QStringLiteral("plain"));
    const QDateTime after = QDateTime::currentDateTime();

    const QStringList lines = bodies(file, before, after);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("[WARN]\tutf-8 "))) << lines[0].toStdString();
    EXPECT_EQ(lines[1], QStringLiteral("[INFO]"));
    EXPECT_EQ(lines[2], QStringLiteral("[INFO]\tb#7\ta\tplain"));
}

struct Rotation {
    const char *name;
    const char *file;
    // A file moves aside when it is larger than this: with 100, a file of 101 bytes moves and one
    // of 100 stays. 0 sets no limit, so 5000 bytes stay.
    qint64 maxSize;
    int existingBytes;
    bool rotated;
    // The time goes before the last suffix, so at 14:30:05 "trace.1.log" becomes
    // "trace.1.143005.log". A name without a suffix ends in a dot: "trace.143005.".
    const char *rotatedPattern; // the rotated name with (\d{6}) for the time of day
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Rotation; without it a failure would print the raw bytes of the struct.
void PrintTo(const Rotation &rotation, std::ostream *os)
{
    *os << rotation.name;
}

class YB2LoggerRotation : public YB2LoggerTest, public testing::WithParamInterface<Rotation>
{
};

// The size is checked before a run appends, so a file one byte over the maximum
// moves aside and the line starts a new file.
TEST_P(YB2LoggerRotation, fileOverTheMaximumMovesToANameWithTheTimeOfDay)
{
    const Rotation rotation = GetParam();
    const QString file = path(QString::fromUtf8(rotation.file));
    const QByteArray existing(rotation.existingBytes, 'x');
    ASSERT_TRUE(writeRaw(file, existing));

    YB2Logger logger;
    logger.setFilePath(file);
    logger.setMaxSize(rotation.maxSize);
    const QDateTime before = QDateTime::currentDateTime();
    logger.write(QStringLiteral("after"), 1);
    const QDateTime after = QDateTime::currentDateTime();

    const QStringList names = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
    if (!rotation.rotated) {
        // The existing bytes end without a line break, so the line follows them directly.
        EXPECT_EQ(names, QStringList{QString::fromUtf8(rotation.file)});
        const QByteArray content = readAll(file);
        EXPECT_EQ(content.left(existing.size()), existing);
        const QString appended = QString::fromUtf8(content.mid(existing.size()));
        EXPECT_TRUE(appended.endsWith(QLatin1Char('\n')));
        EXPECT_EQ(StampedLine.match(appended.chopped(1)).captured(2), QStringLiteral("[INFO]\tafter"));
        return;
    }

    ASSERT_EQ(names.size(), 2) << names.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(bodies(file, before, after), QStringList{QStringLiteral("[INFO]\tafter")});
    // The anchors make the pattern cover the whole name, so the new file, which has no six digits
    // in its name, cannot be taken for the one moved aside.
    const QRegularExpression pattern(QStringLiteral("^%1$").arg(QString::fromUtf8(rotation.rotatedPattern)));
    QString rotatedName;
    for (const QString &name : names) {
        if (pattern.match(name).hasMatch())
            rotatedName = name;
    }
    ASSERT_FALSE(rotatedName.isEmpty()) << names.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(readAll(path(rotatedName)), existing);

    const QTime at = QTime::fromString(pattern.match(rotatedName).captured(1), QStringLiteral("HHmmss"));
    ASSERT_TRUE(at.isValid());
    // Hour first and local time; around midnight the window wraps and proves nothing.
    const QTime from = before.time();
    const QTime to = after.time();
    if (from <= to) {
        // The name has no milliseconds, so the lower bound drops them too: a run starting at
        // 14:30:05.700 may rightly produce 143005, which is earlier than the full time.
        EXPECT_LE(QTime(from.hour(), from.minute(), from.second()), at);
        EXPECT_LE(at, to);
    }
}

// The lambda makes the row's name part of the test's name, so names must be unique and hold no
// blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Sizes, YB2LoggerRotation,
    testing::Values(Rotation{"oneByteOver", "trace.log", 100, 101, true, "trace\\.(\\d{6})\\.log"},
                    Rotation{"exactlyAtMaximum", "trace.log", 100, 100, false, ""},
                    Rotation{"noMaximum", "trace.log", 0, 5000, false, ""},
                    Rotation{"withoutSuffix", "trace", 100, 101, true, "trace\\.(\\d{6})\\."},
                    Rotation{"lastSuffixOnly", "trace.1.log", 100, 101, true, "trace\\.1\\.(\\d{6})\\.log"}),
    [](const testing::TestParamInfo<Rotation> &info) { return std::string(info.param.name); });

struct Unwritable {
    const char *name;
    // Prepares the directory and gives the path to set first ("" sets none).
    std::function<QString(const QTemporaryDir &dir)> prepare;
};

// Lines that cannot be written yet wait in the queue and reach the file, in order,
// with the first write after a usable path is set; missing directories are made.
TEST_F(YB2LoggerTest, linesWaitUntilTheFileCanBeWritten)
{
    const Unwritable cases[] = {
        {"no path", [](const QTemporaryDir &) { return QString(); }},
        {"parent is a file",
         [](const QTemporaryDir &dir) {
             EXPECT_TRUE(writeRaw(dir.filePath(QStringLiteral("plain")), "x"));
             return dir.filePath(QStringLiteral("plain/trace.log"));
         }},
        {"path is a directory",
         [](const QTemporaryDir &dir) {
             EXPECT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("taken")));
             return dir.filePath(QStringLiteral("taken"));
         }},
    };
    for (const Unwritable &unwritable : cases) {
        SCOPED_TRACE(unwritable.name);
        // Each case gets a directory of its own, so neither the obstacles nor the log of one case
        // are there for the next.
        QTemporaryDir scratch;
        ASSERT_TRUE(scratch.isValid());
        YB2Logger logger;
        logger.setFilePath(unwritable.prepare(scratch));
        // Taken before the early writes, so their stamps pass whether the logger sets them when a
        // line is queued or when it reaches the file.
        const QDateTime before = QDateTime::currentDateTime();
        logger.write(QStringLiteral("early 1"), 1);
        logger.write(QStringLiteral("early 2"), 1);

        const QString file = scratch.filePath(QStringLiteral("logs/deeper/trace.log"));
        logger.setFilePath(file);
        logger.write(QStringLiteral("late"), 1);
        const QDateTime after = QDateTime::currentDateTime();
        EXPECT_EQ(bodies(file, before, after),
                  (QStringList{QStringLiteral("[INFO]\tearly 1"), QStringLiteral("[INFO]\tearly 2"),
                               QStringLiteral("[INFO]\tlate")}));
    }
}

// Writers on several threads: every line lands whole, once, and each thread's lines
// keep their order.
TEST_F(YB2LoggerTest, concurrentWritesAllLandAsWholeLines)
{
    constexpr int Writers = 4;
    constexpr int PerWriter = 300;
    const QString file = path(QStringLiteral("trace.log"));
    YB2Logger logger;
    logger.setFilePath(file);

    const QDateTime before = QDateTime::currentDateTime();
    std::vector<std::thread> writers;
    for (int w = 0; w < Writers; ++w) {
        // The writer's number is captured by value because the loop changes it while the threads
        // run; the logger is shared by reference on purpose.
        writers.emplace_back([&logger, w] {
            for (int n = 0; n < PerWriter; ++n)
                logger.write(QStringLiteral("%1 %2").arg(w).arg(n), 1, QStringLiteral("writer"));
        });
    }
    for (std::thread &writer : writers)
        writer.join();
    // A line queued just as another thread's writer found the queue empty waits for
    // the next write.
    logger.write(QStringLiteral("done"), 1);
    const QDateTime after = QDateTime::currentDateTime();

    const QStringList lines = bodies(file, before, after);
    // 4 writers with 300 lines each and the final "done" make 1201. A lost or doubled line already
    // shows here, before the order is examined.
    ASSERT_EQ(lines.size(), Writers * PerWriter + 1);
    EXPECT_EQ(lines.constLast(), QStringLiteral("[INFO]\tdone"));
    std::vector<int> next(Writers, 0);
    const QRegularExpression written(QStringLiteral("^\\[INFO\\]\\twriter\\t(\\d+) (\\d+)$"));
    for (int i = 0; i < lines.size() - 1; ++i) {
        const QRegularExpressionMatch match = written.match(lines[i]);
        ASSERT_TRUE(match.hasMatch()) << lines[i].toStdString();
        const int w = match.captured(1).toInt();
        ASSERT_LT(w, Writers);
        // Counts per writer, as lines of different writers may mix freely: writer 2's lines must
        // read 0, 1, 2 and so on, whatever stands between them.
        EXPECT_EQ(match.captured(2).toInt(), next[w]++) << "writer " << w;
    }
    EXPECT_EQ(next, std::vector<int>(Writers, PerWriter));
}

TEST(YB2Logger, processWideInstanceIsOneEvenWhenFirstAskedFromSeveralThreads)
{
    constexpr int Threads = 4;
    std::atomic<bool> go{false};
    std::vector<YB2Logger *> seen(Threads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&go, &seen, t] {
            // Holds the threads until all are started, so that their calls fall together as
            // closely as possible. Each thread fills its own element of a vector that no longer
            // grows, so no lock is needed.
            while (!go)
                std::this_thread::yield();
            seen[t] = YB2Logger::i();
        });
    }
    go = true;
    for (std::thread &thread : threads)
        thread.join();
    // Without this check, a null pointer returned to every thread would pass the comparison below.
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen, std::vector<YB2Logger *>(Threads, seen[0]));
    EXPECT_EQ(YB2Logger::i(), seen[0]);
}

} // namespace
