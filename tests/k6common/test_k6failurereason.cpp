// The reason of a failed package command, read from the output of real failed
// apt runs recorded in the test sandbox (see tests/data/README.md), and from
// made-up output where apt cannot be made to fail that way.
#include "k6failurereason.h"

#include <QFile>

#include <gtest/gtest.h>

#include <string>

namespace {

QByteArray recorded(const QString &name)
{
    QFile file(QStringLiteral(SYSRENEW_TEST_DATA "/") + name);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    return file.readAll();
}

// The exit status each recording ended with, as tests/data/exit-statuses.txt lists it.
int exitStatusOf(const QString &name)
{
    // Drops ".txt", as the list has the bare names: apt-install-failpost.txt is looked up as
    // apt-install-failpost.
    const QString base = name.chopped(4);
    for (const QByteArray &line : recorded(QStringLiteral("exit-statuses.txt")).split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        // Only lines of exactly two words count, which also passes over the empty piece after the
        // last newline.
        if (words.size() == 2 && words.at(0) == base.toUtf8())
            return words.at(1).toInt();
    }
    // Fails the test but goes on with -1, the status that the reader words as apt not ending
    // normally.
    ADD_FAILURE() << "no exit status for " << name.toStdString();
    return -1;
}

// What holds for every reason, whatever the output: a code from the published list and a message
// that is not empty, keeps to the limit and has at most three lines, that is two newlines.
void expectBounded(const K6FailureReason &reason)
{
    EXPECT_TRUE(K6FailureReason::codes().contains(reason.code)) << reason.code.toStdString();
    EXPECT_FALSE(reason.message.isEmpty());
    EXPECT_LE(reason.message.size(), K6FailureReason::MessageLimit);
    EXPECT_LE(reason.message.count(QLatin1Char('\n')), 2) << reason.message.toStdString();
}

} // namespace

TEST(K6FailureReason, RecordedFailures)
{
    const struct
    {
        const char *file;
        bool timedOut; // ended by `timeout`, as the service's time limit would end it
        const char *code;
        // Null where the text changes from one recording to the next. Only the code and the bounds
        // are checked then, and the next test looks at the fixed parts of those messages.
        const char *message;
    } cases[] = {
        {"apt-install-failpost.txt", false, "maintainer-script",
         "failpost's post-installation script failed with exit status 1\nfailpost: postinst fails on purpose"},
        {"apt-install-failpre.txt", false, "maintainer-script",
         "failpre's pre-installation script failed with exit status 1\nfailpre: preinst fails on purpose"},
        {"apt-install-failprermup.txt", false, "maintainer-script",
         "failprermup's pre-removal script failed with exit status 1\nfailprermup: prerm fails on purpose"},
        {"apt-purge-failprerm.txt", false, "maintainer-script",
         "failprerm's pre-removal script failed with exit status 1\nfailprerm: prerm fails on purpose"},
        {"apt-install-depbreak.txt", false, "dependency", "depbreak depends on tinyc (>= 2.0) but 1.0 is to be installed"},
        {"apt-purge-held.txt", false, "dependency", "apt would have to change held packages: tinyb"},
        {"apt-install-download-cut.txt", false, "download", "Download of tinya_1.1_all.deb failed: Undetermined Error"},
        {"apt-install-download-404.txt", false, "download", "Download of tinya_1.1_all.deb failed: 404 File not found"},
        {"apt-install-hashsum.txt", false, "download", "Hash sum mismatch for tinya_1.1_all.deb"},
        {"apt-update-server-down.txt", false, "download", nullptr},
        {"apt-install-server-down.txt", false, "download", nullptr},
        {"apt-install-disk-full-cache.txt", false, "disk-full",
         "No space left on device while downloading tinya_1.1_all.deb"},
        {"apt-install-disk-full-unpack.txt", false, "disk-full", "No space left on device while unpacking tinyb"},
        {"apt-install-lock.txt", true, "lock", nullptr},
        {"apt-install-conffile-prompt.txt", true, "conffile",
         "dpkg asked what to do with /etc/sysrenew-test/confpkg.conf, changed on this system, and waited for an answer "
         "until the time limit"},
    };
    // A cause found in the output goes before the time limit: the lock and conffile recordings
    // were both timed out, yet their code is not "timeout". The limit only shows in the wording of
    // the conffile message.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const QByteArray output = recorded(QString::fromLatin1(c.file));
        const K6FailureReason reason = K6FailureReason::of(output, exitStatusOf(QString::fromLatin1(c.file)), c.timedOut);
        EXPECT_EQ(reason.code.toStdString(), c.code) << reason.message.toStdString();
        if (c.message) {
            EXPECT_EQ(reason.message.toStdString(), c.message);
        }
        expectBounded(reason);
    }
}

// Port numbers and process ids differ between recordings: the parts that do not.
TEST(K6FailureReason, RecordedFailuresNameWhatTheyCouldNotReach)
{
    const K6FailureReason down = K6FailureReason::of(recorded(QStringLiteral("apt-install-server-down.txt")), 100);
    EXPECT_TRUE(down.message.startsWith(QLatin1String("Download of manypkg01_1.1_all.deb failed: "))) << down.message.toStdString();
    // apt adds the address it tried in brackets at the end of such a line, and the message leaves
    // that out.
    EXPECT_FALSE(down.message.contains(QLatin1String("[IP:")));

    const K6FailureReason lists = K6FailureReason::of(recorded(QStringLiteral("apt-update-server-down.txt")), 100);
    EXPECT_TRUE(lists.message.startsWith(QLatin1String("Download of "))) << lists.message.toStdString();

    // 124 is the status `timeout` gives when it had to end the command. The message still names
    // the holder of the lock, with its process id and program.
    const K6FailureReason lock = K6FailureReason::of(recorded(QStringLiteral("apt-install-lock.txt")), 124, true);
    EXPECT_TRUE(lock.message.startsWith(QLatin1String("dpkg is held by another process (pid "))) << lock.message.toStdString();
    EXPECT_TRUE(lock.message.endsWith(QLatin1String(" python3)"))) << lock.message.toStdString();
}

// A recording that fails one way does not read as another when apt's lines
// about its own work come before: a successful run with its exit status forced.
TEST(K6FailureReason, SuccessfulOutputReadsAsUnknownWithItsLastLines)
{
    const K6FailureReason reason = K6FailureReason::of(recorded(QStringLiteral("apt-install-one.txt")), 1);
    EXPECT_EQ(reason.code, "unknown");
    // Two newlines are three lines, the most a message may have. With no known failure in the
    // output, the last lines are all there is to show.
    EXPECT_EQ(reason.message.count(QLatin1Char('\n')), 2) << reason.message.toStdString();
    EXPECT_TRUE(reason.message.endsWith(QLatin1String("Setting up tinya (1.1) ..."))) << reason.message.toStdString();
    expectBounded(reason);
}

TEST(K6FailureReason, MadeUpOutput)
{
    // The message joins the first two lines into one and leaves out the version line. apt's
    // closing "E: Sub-process" line only says that dpkg failed, so it must not be taken as the
    // reason.
    const QByteArray dependencyNotConfigured = "dpkg: dependency problems prevent configuration of tinyd:\r\n"
                                               " tinyd depends on tinyc (>= 2.0); however:\r\n"
                                               "  Version of tinyc on system is 1.0.\r\n"
                                               "\x1b[1;31mE: \x1b[0mSub-process /usr/bin/dpkg returned an error code (1)\r\n";
    // The colour codes stand before and after the text and must not hide the "E:". The path, 42
    // and apt-get in the expected message all come from the first line, and the second adds
    // nothing.
    const QByteArray lockRefused = "\x1b[1;31mE: \x1b[0mCould not get lock /var/cache/apt/archives/lock. It is held by "
                                   "process 42 (apt-get)\x1b[0m\r\n"
                                   "\x1b[1;31mE: \x1b[0mUnable to lock directory /var/cache/apt/archives/\x1b[0m\r\n";
    // Here the script ended by a signal, so the message has to say "was killed by signal" where
    // the recordings have an exit status.
    const QByteArray killedScript = "Setting up tinyd (1.1) ...\r\n"
                                    "dpkg: error processing package tinyd (--configure):\r\n"
                                    " installed tinyd package post-installation script subprocess was killed by signal "
                                    "(Terminated)\r\n";
    // The question ends without a newline, so dpkg's error follows on the same line. The path
    // comes from the first line, in quotes. As the input ended and no time limit struck, the
    // message says "got no answer" instead of naming the limit.
    const QByteArray conffileEnd = "Configuration file '/etc/tinyd.conf'\r\n"
                                   " ==> Modified (by you or by a script) since installation.\r\n"
                                   "   *** tinyd.conf (Y/I/N/O/D/Z) [default=N] ? dpkg: error processing archive "
                                   "/var/cache/apt/archives/tinyd_1.1_all.deb (--unpack):\r\n"
                                   " end of file on stdin at conffile prompt\r\n";
    // A progress line that was never finished with a newline still counts as the last line,
    // without its colour codes.
    const QByteArray stillDownloading = "\x1b[33m\r0% [1 tinya 0 B/700 B 0%]\x1b[0m";
    const struct
    {
        const char *what;
        // A QByteArray and not a char pointer, because one case has a NUL in the middle: a pointer
        // would end there and the text behind it would never reach the reader.
        QByteArray output;
        // -1 stands for a command that did not end normally. With timedOut set, the message speaks
        // of the time limit instead.
        int exitStatus;
        bool timedOut;
        const char *code;
        const char *message;
    } cases[] = {
        {"no output", "", 100, false, "unknown", "apt ended with exit status 100 and printed nothing"},
        {"killed before printing", "", -1, false, "unknown", "apt did not end normally and printed nothing"},
        {"only rewrites of blanks", "\r   \r\n\x1b[0m\r\n", 1, false, "unknown", "apt ended with exit status 1 and printed nothing"},
        {"text after a NUL is not apt's", QByteArray("E: first") + '\0' + "E: No space left on device\r\n", 100, false, "unknown",
         "E: first"},
        {"dpkg's own dependency check", dependencyNotConfigured, 100, false, "dependency",
         "dpkg: dependency problems prevent configuration of tinyd: tinyd depends on tinyc (>= 2.0); however:"},
        {"the lock of the download cache", lockRefused, 100, false, "lock",
         "/var/cache/apt/archives/lock is held by another process (pid 42 apt-get)"},
        {"a script killed", killedScript, 100, false, "maintainer-script",
         "tinyd's post-installation script was killed by signal (Terminated)"},
        {"the end of input at the conffile question", conffileEnd, 100, false, "conffile",
         "dpkg asked what to do with /etc/tinyd.conf, changed on this system, and got no answer"},
        {"cut by the time limit", stillDownloading, -1, true, "timeout",
         "apt was stopped at its time limit; its last line: 0% [1 tinya 0 B/700 B 0%]"},
        {"cut by the time limit before printing", "", -1, true, "timeout", "apt was stopped at its time limit"},
        {"no space for the downloads", "E: You don't have enough free space in /var/cache/apt/archives/.\r\n", 100, false,
         "disk-full", "Not enough free space in /var/cache/apt/archives/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Where the output shows no cause, timedOut decides between "timeout" and "unknown".
        // Output that is empty or only blanks gets a sentence of its own, so the message is never
        // empty.
        const K6FailureReason reason = K6FailureReason::of(c.output, c.exitStatus, c.timedOut);
        EXPECT_EQ(reason.code.toStdString(), c.code);
        EXPECT_EQ(reason.message.toStdString(), c.message);
        expectBounded(reason);
    }
}

TEST(K6FailureReason, MessagesStayShort)
{
    const QByteArray longLine = "E: " + QByteArray(5000, 'x') + "\r\n";
    K6FailureReason reason = K6FailureReason::of(longLine + longLine + longLine, 100);
    EXPECT_EQ(reason.code, "unknown");
    // Exactly the limit, so the ellipsis is counted in it and does not come on top.
    EXPECT_EQ(reason.message.size(), K6FailureReason::MessageLimit);
    EXPECT_TRUE(reason.message.endsWith(QChar(0x2026)));

    // A message put together from a file name is cut just the same, and the code stays "download"
    // however long the name is.
    reason = K6FailureReason::of("E: Failed to fetch http://127.0.0.1/pool/" + QByteArray(4000, 'y') + ".deb  404  Not Found\r\n", 100);
    EXPECT_EQ(reason.code, "download");
    EXPECT_EQ(reason.message.size(), K6FailureReason::MessageLimit);

    QByteArray many;
    for (int i = 0; i < 50; ++i)
        many += "line " + QByteArray::number(i) + "\r\n";
    reason = K6FailureReason::of(many, 100);
    EXPECT_EQ(reason.message, "line 47\nline 48\nline 49");
}

TEST(K6FailureReason, ScreenLinesAreWhatTheTerminalShows)
{
    // A carriage return goes back to the start of the line and later text overwrites it: "0%"
    // becomes "Done", and "0% [Working]" is blanked and then replaced by the Get line. Cursor
    // moves, colours, the window title and the character set switch vanish, blank lines are
    // dropped and the tab stays. The final backspace only moves the cursor, so "text" keeps its
    // last letter. The literals are split after "\x1b" because a 7 or 8 right behind it would be
    // read as another hex digit.
    const QByteArray output = "\rReading package lists... 0%\r\rReading package lists... Done\r\r\n"
                              "\x1b[33m\r0% [Working]\x1b[0m\r            \rGet:1 http://127.0.0.1:1/full ./ tinya 1.1 [700 B]\r\n"
                              "\x1b" "7\x1b[24;0f\x1b[42m\x1b[30mProgress: [ 40%]\x1b[49m\x1b[39m\x1b" "8\r\n"
                              "\x1b]0;title\x07\x1b(Bplain\ttext\b\r\n"
                              "\r\n   \r\n";
    EXPECT_EQ(K6FailureReason::screenLines(output),
              (QStringList{"Reading package lists... Done", "Get:1 http://127.0.0.1:1/full ./ tinya 1.1 [700 B]",
                           "Progress: [ 40%]", "plain\ttext"}));
    // An escape sequence cut off by the end of the output yields no line: its unfinished text is
    // swallowed, not shown.
    EXPECT_EQ(K6FailureReason::screenLines("\x1b["), QStringList());
    EXPECT_EQ(K6FailureReason::screenLines("\x1b]unfinished"), QStringList());
}

TEST(K6FailureReason, CodesAreTheOnesReportedToClients)
{
    // The comparison covers the order too. expectBounded relies on this list, so a code that is
    // returned but not listed here fails there.
    EXPECT_EQ(K6FailureReason::codes(), (QStringList{"download", "dependency", "maintainer-script", "conffile", "lock",
                                                     "disk-full", "timeout", "unknown"}));
}
