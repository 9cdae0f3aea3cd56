/*
 * Fixes how the text apt prints turns into a progress rate from 1 to 100. The first tests give the
 * static parsers of K6Common one text each and compare what they extract. The K6AptProgress tests
 * call step() repeatedly on one machine, as a poller would, because it keeps its phase and rate
 * between calls. They pass the whole output so far each time, not just the new part, and the
 * expected values depend on the number of calls as well as on the text.
 */
#include "k6aptprogress.h"
#include "k6common.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace {

const QByteArray summaryOne = "1 upgraded, 0 newly installed, 0 to remove and 3 not upgraded.\n";
const QByteArray summaryPurge = "0 upgraded, 0 newly installed, 1 to remove and 3 not upgraded.\n";

// Splits at the newline only, so a carriage return before it stays in the line and the parsers
// have to cope with it.
QStringList lines(const QByteArray &text)
{
    return QString::fromUtf8(text).split('\n', Qt::SkipEmptyParts);
}

} // namespace

// The amount is upgraded plus newly installed, as in 3 + 2 = 5. Removals do not count, so a purge
// is found with amount 0. A sum outside the range of int is held at its limit: 2147483647 + 1
// stays 2147483647.
TEST(K6AptParsers, Amounts)
{
    const struct
    {
        const char *name;
        QByteArray text;
        bool found;
        int amount;
    } cases[] = {
        {"upgrade", summaryOne, true, 1},
        {"upgraded plus newly installed", "  3 upgraded, 2 newly installed, 0 to remove and 0 not upgraded.\r\n", true, 5},
        {"purge", summaryPurge, true, 0},
        {"no summary", "Reading package lists...\nBuilding dependency tree...\n", false, 42},
        {"last of several wins", summaryOne + "7 upgraded, 1 newly installed, 0 to remove and 0 not upgraded.\n", true, 8},
        {"words missing", "1 upgraded, 0 newly installed and 3 not upgraded.\n", false, 42},
        // Adding these as ints overflowed, which is undefined behaviour.
        {"sum past int", "2147483647 upgraded, 1 newly installed, 0 to remove and 0 not upgraded.\n", true,
         2147483647},
        {"sum below int", "-2147483648 upgraded, -1 newly installed, 0 to remove and 0 not upgraded.\n", true,
         -2147483647 - 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A start value that no summary here adds up to, so the cases without a summary show that
        // the amount is left untouched.
        int amount = 42;
        EXPECT_EQ(K6Common::aptAmounts(amount, lines(c.text)), c.found);
        EXPECT_EQ(amount, c.amount);
    }
}

// The last percentage in the output counts, and the package comes from a numbered item in the
// brackets of that same status. The return value says something else: whether the database read,
// which follows the download, has been seen.
TEST(K6AptParsers, Downloading)
{
    const struct
    {
        const char *name;
        QByteArray output;
        int percent;
        const char *package;
        bool reading;
    } cases[] = {
        {"item with package", "Get:1 x\n 45% [1 tinya 2,345 B/5,000 B 47%]", 45, "tinya", false},
        {"carriage return before one digit", "\r 0% [Working]\r7% [2 tinyb 10 B/20 B 50%]", 7, "tinyb", false},
        {"waiting for headers is skipped", "xyz 12% [Waiting for headers] [3 tinyc 0 B/1 B 0%]", 12, "tinyc", false},
        {"only waiting for headers", "xyz 12% [Waiting for headers]", 12, "", false},
        {"connecting names no package", "\x1b[33m\r9% [Connecting to 127.0.0.1 (127.0.0.1)]", 9, "", false},
        {"connecting beside an item", "xy 25% [Connecting to mirror (10.0.0.1)] [2 tinyb 0 B/1 B 0%]", 25, "tinyb", false},
        {"a later line's brackets are not the status",
         "\x1b[33m\r25% [Connecting to 127.0.0.1 (127.0.0.1)]\x1b[0m   Get:2 http://h ./ tinyb 1.1 [710 B]", 25, "", false},
        {"at the very start", "5% [1 tinya 1 B]", 0, "", false},
        {"no percentage", "Reading package lists...", 0, "", false},
        {"last one counts", "ab 10% [1 tinya 1 B]\r 80% [2 tinyb 1 B]", 80, "tinyb", false},
        {"database read", "Fetched 5 kB\n(Reading database ... 5%\r(Reading database ... 100%", 0, "", true},
        {"not a number", "abcxy% [1 tinya 1 B]", 0, "tinya", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Neither start value is expected in any case, so the checks prove that both are
        // overwritten, with 0 and an empty name when nothing is found.
        int percent = -1;
        QString package = "stale";
        EXPECT_EQ(K6Common::aptDownloading(percent, package, c.output), c.reading);
        EXPECT_EQ(percent, c.percent);
        EXPECT_EQ(package, c.package);
    }
}

TEST(K6AptParsers, UnpackingAndSettingUp)
{
    // Two lines of each kind count. The bracketed status in the middle of a "Setting up" line is
    // passed over, so the package is still tinyb, and the indented line adds nothing.
    const QStringList output = lines("Preparing to unpack .../tinya_1.1_all.deb ...\n"
                                     "Unpacking tinya (1.1) over (1.0) ...\r\n"
                                     "Unpacking tinyb (1.1) over (1.0) ...\r\n"
                                     "Setting up tinya (1.1) ...\r\n"
                                     "Setting up [Waiting for headers] tinyb (1.1) ...\r\n"
                                     " Unpacking indented does not count\n");
    QString package = "stale";
    EXPECT_EQ(K6Common::aptUnpacking(package, output), 2);
    EXPECT_EQ(package, "tinyb");
    EXPECT_EQ(K6Common::aptSettingUp(package, output), 2);
    EXPECT_EQ(package, "tinyb");
    // With no lines the name is cleared too, not left at the last package.
    EXPECT_EQ(K6Common::aptUnpacking(package, {}), 0);
    EXPECT_EQ(package, "");
}

// The output never changes, so the polls alone move the machine on. With an amount of 0 there is
// nothing to wait for and each phase counts as complete at once: 30, 60, then 100.
TEST(K6AptProgress, PurgeGoesOneThirtySixtyHundred)
{
    K6AptProgress machine;
    QByteArray output = "Reading package lists...\n" + summaryPurge;
    QList<int> rates;
    for (int poll = 0; poll < 5; ++poll)
        rates << machine.step(output);
    EXPECT_EQ(rates, (QList<int>{1, 30, 60, 100, 100}));
}

TEST(K6AptProgress, SinglePackageUpgrade)
{
    K6AptProgress machine;
    QByteArray output = "Reading package lists...\n";
    EXPECT_EQ(machine.step(output), 1); // no summary yet
    output += summaryOne;
    EXPECT_EQ(machine.step(output), 1); // amount known now
    output += "Get:1 http://127.0.0.1 ./ tinya 1.1\r 50% [1 tinya 2,500 B/5,000 B 50%]";
    // Downloading covers the rate up to 30, so 50% gives 50 * 30 / 100 = 15. The 20% that follows
    // would give 6, and the rate stays at 15.
    EXPECT_EQ(machine.step(output), 15);
    output += "\r 20% [1 tinya 1,000 B/5,000 B 20%]";
    EXPECT_EQ(machine.step(output), 15); // never falls
    output += "\nFetched 5,000 B in 0s\n(Reading database ... 100%\n";
    EXPECT_EQ(machine.step(output), 15); // the database read moves on to unpacking
    // The poll before only changed the phase; this one finds nothing unpacked yet and reports the
    // start of unpacking, 30. One package of one unpacked then adds the full 30 for 60, and
    // setting it up brings 100.
    EXPECT_EQ(machine.step(output), 30);
    output += "Unpacking tinya (1.1) over (1.0) ...\n";
    EXPECT_EQ(machine.step(output), 60);
    output += "Setting up tinya (1.1) ...\n";
    EXPECT_EQ(machine.step(output), 100);
    EXPECT_EQ(machine.package(), "tinya");
    // After everything is set up it alternates phases; the rate stays.
    EXPECT_EQ(machine.step(output), 100);
    EXPECT_EQ(machine.step(output), 100);
}

// Without a summary the amount stays unknown and the machine does not leave its first phase,
// however often it is polled.
TEST(K6AptProgress, NoSummaryStaysAtOne)
{
    K6AptProgress machine;
    const QByteArray output = "E: Unable to locate package nosuch\n";
    for (int poll = 0; poll < 4; ++poll)
        EXPECT_EQ(machine.step(output), 1);
}

// Setting up runs from 60 to 100 but is full once four tenths of the packages are done. With 10
// packages that is 4, so 2 give 60 + 40 * 2 / 4 = 80 and 4 give 100.
TEST(K6AptProgress, SettingUpFullAtFourTenths)
{
    K6AptProgress machine;
    QByteArray output = "10 upgraded, 0 newly installed, 0 to remove and 0 not upgraded.\n(Reading database ... \n";
    // This call only takes the amount, 10, from the summary; a phase needs a poll of its own to
    // end, hence the second call on the same text.
    machine.step(output);
    machine.step(output); // downloading done: database read seen
    for (int i = 0; i < 10; ++i)
        output += "Unpacking p" + QByteArray::number(i) + " (1.1) over (1.0) ...\n";
    // All 10 packages are unpacked, which completes that phase at 60.
    EXPECT_EQ(machine.step(output), 60);
    output += "Setting up p0 (1.1) ...\nSetting up p1 (1.1) ...\n";
    EXPECT_EQ(machine.step(output), 80);
    output += "Setting up p2 (1.1) ...\nSetting up p3 (1.1) ...\n";
    EXPECT_EQ(machine.step(output), 100);
}
