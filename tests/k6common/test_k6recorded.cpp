// The readers of apt's and dpkg's output, over output recorded from real runs in
// the test sandbox (see tests/data/README.md).
#include "k6aptprogress.h"
#include "k6common.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

QByteArray recorded(const char *name)
{
    QFile file(QStringLiteral(SYSRENEW_TEST_DATA "/") + QLatin1String(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

QStringList lines(const QByteArray &output)
{
    return QString::fromUtf8(output).split('\n', Qt::SkipEmptyParts);
}

// Feeds the output as the 500 ms polls see it: a growing prefix, one arrival at a
// time. Returns the rate after each poll.
QList<int> ratesOver(const QByteArray &output, int arrival, K6AptProgress &machine)
{
    QList<int> rates;
    for (int end = arrival; end < output.size() + arrival; end += arrival)
        rates << machine.step(output.left(end));
    // apt has ended; the last polls see the whole output.
    for (int poll = 0; poll < 4; ++poll)
        rates << machine.step(output);
    return rates;
}

bool nonDecreasing(const QList<int> &rates)
{
    return std::is_sorted(rates.cbegin(), rates.cend());
}

} // namespace

TEST(K6Recorded, DpkgListing)
{
    const QByteArray listing = recorded("dpkg-l.txt");
    const QList<QJsonObject> packages = K6Common::dpkgPackagesIn(listing);
    EXPECT_GT(packages.size(), 800);
    const QJsonObject archq{{"status", "ii"}, {"package", "archq:amd64"}, {"version", "1.0"}};
    const QJsonObject leftrc{{"status", "rc"}, {"package", "leftrc"}, {"version", "1.0"}};
    const QJsonObject failpost{{"status", "iF"}, {"package", "failpost"}, {"version", "1.1"}};
    const QJsonObject tinyb{{"status", "hi"}, {"package", "tinyb"}, {"version", "1.0"}};
    for (const QJsonObject &record : {archq, leftrc, failpost, tinyb})
        EXPECT_TRUE(packages.contains(record)) << record.value("package").toString().toStdString();
    // The header above the rule does not become a record.
    EXPECT_EQ(packages.first().value("status"), "ii");

    // Held packages count as installed: only the unfinished and the leftovers.
    EXPECT_EQ(K6Common::dpkgBrokensIn(packages), (QList<QJsonObject>{failpost, leftrc}));

    const struct
    {
        const char *package;
        bool listed;
        const char *status;
        const char *version;
    } cases[] = {
        {"archq", true, "ii", "1.0"},       // the listed name loses its qualifier
        {"archq:amd64", false, "", ""},     // the asked name does not
        {"leftrc", true, "rc", "1.0"},
        {"tinyb", true, "hi", "1.0"},
        {"failpos", false, "", ""},
        {"nosuchpackage", false, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.package);
        QString status;
        QString version;
        EXPECT_EQ(K6Common::dpkgStatusIn(listing, c.package, status, version), c.listed);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(version, c.version);
    }

    QString status;
    QString version;
    EXPECT_TRUE(K6Common::dpkgStatusIn(recorded("dpkg-l-one.txt"), "tinya", status, version));
    EXPECT_EQ(version, "1.1");
}

TEST(K6Recorded, DpkgListingWithoutRuleIsReadFromTheTop)
{
    const QByteArray listing = "ii  first 1.0 all x\nsome header words\n";
    EXPECT_EQ(K6Common::dpkgPackagesIn(listing).size(), 2);
    EXPECT_TRUE(K6Common::dpkgBrokensIn({QJsonObject{{"status", "ii"}}}).isEmpty());
}

TEST(K6Recorded, AptShow)
{
    const QJsonObject info = K6Common::debInfoFrom(recorded("apt-show-tinya.txt"));
    const QJsonObject objects = info.value("objects").toObject();
    EXPECT_EQ(objects.value("Package"), "tinya");
    EXPECT_EQ(objects.value("Version"), "1.1");
    EXPECT_EQ(objects.value("Installed-Size"), "1024 B");
    // Continuation lines keep their leading blank.
    EXPECT_EQ(objects.value("Description"), "sysrenew test package tinya\n"
                                            " A tiny package for sysrenew's tests; it installs\n"
                                            " /usr/share/sysrenew-test/tinya and nothing else of note.");
    EXPECT_EQ(info.value("strings").toArray().size(), 12);
    EXPECT_EQ(info.value("strings").toArray().first(), "Package: tinya");

    // Several paragraphs: the topmost value of a key stays.
    const QJsonObject both = K6Common::debInfoFrom(recorded("apt-show-all-version-keva.txt")).value("objects").toObject();
    EXPECT_EQ(both.value("Version"), "2.0");
    EXPECT_EQ(both.value("APT-Manual-Installed"), "yes");
}

TEST(K6Recorded, AmountsAndDownloads)
{
    int amount = -1;
    EXPECT_TRUE(K6Common::aptAmounts(amount, lines(recorded("apt-upgrade-many.txt"))));
    EXPECT_EQ(amount, 25);
    EXPECT_TRUE(K6Common::aptAmounts(amount, lines(recorded("apt-purge.txt"))));
    EXPECT_EQ(amount, 0);

    const QByteArray install = recorded("apt-install-one.txt");
    const int fetched = install.indexOf("Fetched");
    int percent = -1;
    QString package;
    EXPECT_FALSE(K6Common::aptDownloading(percent, package, install.left(install.indexOf("100% [Working]"))));
    EXPECT_EQ(percent, 0);
    EXPECT_EQ(package, "tinya");
    EXPECT_FALSE(K6Common::aptDownloading(percent, package, install.left(fetched)));
    EXPECT_EQ(percent, 100);
    EXPECT_EQ(package, "");  // "[Working]" names no package
    EXPECT_TRUE(K6Common::aptDownloading(percent, package, install));

    const QStringList many = lines(recorded("apt-upgrade-many.txt"));
    EXPECT_EQ(K6Common::aptUnpacking(package, many), 25);
    EXPECT_EQ(package, "manypkg25");
    EXPECT_EQ(K6Common::aptSettingUp(package, many), 25);
    EXPECT_EQ(package, "manypkg21"); // dpkg sets them up in its own order
}

TEST(K6Recorded, PhaseMachineOverRealRuns)
{
    const struct
    {
        const char *file;
        int arrival;
        const char *package;
    } cases[] = {
        {"apt-install-one.txt", 64, "tinya"},
        {"apt-install-one.txt", 4096, "tinya"},
        {"apt-install-confpkg-edited.txt", 128, "confpkg"},
        // Once all are set up the machine alternates between the unpacking and the
        // setting-up phase, so the name is the last unpacked or the last set up.
        {"apt-upgrade-many.txt", 256, nullptr},
        {"apt-upgrade-many.txt", 4096, nullptr},
        // apt counts neither a removal nor a reinstall in its upgraded and newly
        // installed numbers: the rate moves by phases alone and names nothing.
        {"apt-purge.txt", 128, ""},
        {"apt-reinstall.txt", 128, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " in arrivals of " + std::to_string(c.arrival));
        K6AptProgress machine;
        const QList<int> rates = ratesOver(recorded(c.file), c.arrival, machine);
        EXPECT_TRUE(nonDecreasing(rates));
        // Every run ends with the rate at 100, whatever apt counted.
        EXPECT_EQ(rates.last(), 100);
        if (c.package)
            EXPECT_EQ(machine.package(), c.package);
        else
            EXPECT_TRUE(machine.package() == "manypkg25" || machine.package() == "manypkg21");
    }

    // Many packages pass through every band on the way.
    K6AptProgress machine;
    const QList<int> rates = ratesOver(recorded("apt-upgrade-many.txt"), 128, machine);
    for (int band : {30, 60})
        EXPECT_TRUE(std::any_of(rates.cbegin(), rates.cend(), [band](int rate) { return rate >= band && rate < band + 30; }))
            << band;

    // The purge goes 1, 30, 60, 100 once apt has printed its summary.
    K6AptProgress purge;
    const QByteArray output = recorded("apt-purge.txt");
    QList<int> seen;
    for (int poll = 0; poll < 4; ++poll)
        seen << purge.step(output);
    EXPECT_EQ(seen, (QList<int>{1, 30, 60, 100}));
}

namespace {

// What the text so far says, read the plain way at every arrival: its lines up
// to the first NUL, the unfinished last one too, counted by how apt and dpkg
// begin them.
struct LineCounts
{
    bool summary = false; // apt's "N upgraded, M newly installed, ..." line
    int amount = 0;
    int unpacked = 0;
    int setUp = 0;
};

LineCounts countLines(const QByteArray &text)
{
    const int end = text.indexOf('\0');
    const QStringList all = QString::fromUtf8(end < 0 ? text : text.left(end)).split('\n');
    LineCounts counts;
    counts.summary = K6Common::aptAmounts(counts.amount, all);
    for (const QString &line : all) {
        counts.unpacked += line.startsWith(QLatin1String("Unpacking ")) ? 1 : 0;
        counts.setUp += line.startsWith(QLatin1String("Setting up ")) ? 1 : 0;
    }
    return counts;
}

// The rate a poll reports, against the counts of the lines so far: 1 while apt
// has not said how many packages it unpacks; with nothing to unpack the phases
// alone; else at most 30 (downloading) until dpkg unpacks, and in the unpacking
// band (30 to 60) the share of packages unpacked, exactly whenever the rate is
// inside that band. The machine moves on one phase per poll, so what the counts
// of two polls before say must have been reached.
void expectRateAgrees(int rate, const LineCounts &now, const LineCounts &twoPollsBefore)
{
    if (!now.summary) {
        EXPECT_EQ(rate, 1);
        return;
    }
    if (now.amount <= 0) {
        EXPECT_TRUE(rate == 1 || rate == 30 || rate == 60 || rate == 100) << rate;
        return;
    }
    const int unpackingRate = std::min(100, 30 + 30 * now.unpacked / now.amount);
    if (now.setUp == 0) {
        EXPECT_LE(rate, unpackingRate);
        if (now.unpacked > 0 && now.unpacked < now.amount && rate > 30) {
            EXPECT_EQ(rate, unpackingRate);
        }
    }
    if (twoPollsBefore.summary && twoPollsBefore.amount > 0 && twoPollsBefore.unpacked > 0) {
        EXPECT_GE(rate, std::min(60, 30 + 30 * twoPollsBefore.unpacked / twoPollsBefore.amount));
    }
}

} // namespace

// Every arrival of every recorded run, in the 4 KiB reads of a pipe and in sizes
// that cut lines, marks and UTF-8 sequences anywhere.
TEST(K6Recorded, KeptReadingAgreesWithTheLinesSoFarAtEveryArrival)
{
    QDir data(QStringLiteral(SYSRENEW_TEST_DATA));
    QStringList files;
    for (const QString &name : data.entryList({QStringLiteral("apt-*.txt"), QStringLiteral("script-*.txt")}, QDir::Files))
        if (!name.endsWith(QLatin1String(".stderr.txt")))
            files << name;
    ASSERT_TRUE(files.contains(QStringLiteral("apt-upgrade-220.txt")));
    // A NUL byte ends the text for the line readers but not for the download marks.
    const QByteArray upgrade = recorded("apt-upgrade-many.txt");
    const int cut = upgrade.indexOf("Unpacking manypkg03");
    ASSERT_GT(cut, 0);
    const QByteArray withNul = upgrade.left(cut) + '\0' + upgrade.mid(cut);
    for (const QString &file : files) {
        const QByteArray output = recorded(file.toUtf8().constData());
        for (const QByteArray &text : {output, file == QLatin1String("apt-upgrade-many.txt") ? withNul : QByteArray()}) {
            if (text.isEmpty())
                continue;
            for (int arrival : {4096, 1000, 61, 7}) {
                if (arrival < 61 && text.size() > 20000)
                    continue;
                SCOPED_TRACE(file.toStdString() + (text.contains('\0') ? " with a NUL" : "") + " in arrivals of "
                             + std::to_string(arrival));
                K6AptProgress kept;
                QList<LineCounts> counts{LineCounts(), LineCounts()};
                int previous = 0;
                for (int end = arrival; end < text.size() + arrival; end += arrival) {
                    const QByteArray seen = text.left(end);
                    SCOPED_TRACE("after " + std::to_string(seen.size()) + " bytes");
                    const int rate = kept.step(seen);
                    counts << countLines(seen);
                    expectRateAgrees(rate, counts.last(), counts.at(counts.size() - 3));
                    ASSERT_GE(rate, previous);
                    previous = rate;
                    // The name comes from the text so far (an unfinished line may cut it short).
                    ASSERT_TRUE(kept.package().isEmpty() || seen.contains(kept.package().toUtf8()))
                        << kept.package().toStdString();
                    if (::testing::Test::HasFailure())
                        return;
                }
            }
        }
    }
}
