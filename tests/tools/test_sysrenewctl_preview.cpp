// "sysrenewctl preview" against a peer that answers with a reply the real
// service gave in the sandbox (tests/data/preview-reply.json).
#include "ctlpreview.h"

#include "helpers/ctlrun.h"
#include "helpers/fakepeer.h"
#include "helpers/rawrpcclient.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

// A file that can't be opened or parsed yields an empty object. EXPECT_TRUE only records the
// failure and lets the caller go on, so a caller that needs the data has to check the reply
// itself, as the table test does with "err".
QJsonObject recordedReply()
{
    QFile file(QStringLiteral(SYSRENEW_TEST_DATA "/preview-reply.json"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(file.readAll()).object();
}

// sysrenewctl's run against a peer that answers every request with the reply.
CtlRun previewAnswered(const QJsonObject &reply, const QStringList &options = {})
{
    // The handler holds its own copy of the reply, so each request gets the same answer whatever
    // the caller does with its object.
    FakePeer peer([reply](int fd, const QByteArray &request) {
        // The JSON starts after the 16 bytes at the front of the frame. The whole object is
        // compared, so an extra key next to "cmd" fails as well. The inner parentheses keep the
        // commas in the braces from splitting the macro's arguments.
        EXPECT_EQ(QJsonDocument::fromJson(request.mid(16)).object(), (QJsonObject{{"cmd", "upgrade_preview"}}));
        sendAll(fd, RawRpcClient::frame(reply));
    });
    return runCtl(QStringList{"--socket", QString::fromStdString(peer.path)} + options + QStringList{"preview"}, 30000);
}

} // namespace

TEST(SysrenewctlPreview, TableInThePassesOrderWithVersionsSizesAndReasons)
{
    const QJsonObject reply = recordedReply();
    // Stops here if the recording did not load: an empty object has no "err", and a missing value
    // does not equal 0.
    ASSERT_EQ(reply.value("err"), 0);
    const CtlRun run = previewAnswered(reply);
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    // The total covers only what will be fetched: 768 + 700 + 714 = 2182 B, shown as 2.2 kB. With
    // the 698 B of the skipped tinyb it would be 2880 B, or 2.9 kB.
    EXPECT_EQ(run.out, QString::fromUtf8("The next upgrade pass takes these packages, in this order:\n"
                                         "  failpre       1.0 \u2192 1.1  768 B  upgrade\n"
                                         "  tinya         1.0 \u2192 1.1  700 B  upgrade\n"
                                         "  tinyb         1.0 \u2192 1.1  698 B  skip: held back by the edition's special rules\n"
                                         "  version-keva  1.0 \u2192 2.0  714 B  upgrade\n"
                                         "3 to upgrade, 1 skipped; 2.2 kB to download.\n"));
    EXPECT_TRUE(run.err.isEmpty());
}

TEST(SysrenewctlPreview, JsonIsTheResultsOnOneLine)
{
    const QJsonObject reply = recordedReply();
    const CtlRun run = previewAnswered(reply, {"--json"});
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    // Exactly one newline means the object is printed compactly, since an indented one would span
    // several lines.
    EXPECT_EQ(run.out.count('\n'), 1);
    // Only the value of "results" is printed; the "err" around it is dropped.
    EXPECT_EQ(QJsonDocument::fromJson(run.out.toUtf8()).object(), reply.value("results").toObject());
}

TEST(SysrenewctlPreview, NothingToUpgrade)
{
    const QJsonObject empty{{"err", 0}, {"results", QJsonObject{{"packages", QJsonArray()}, {"download", 0}, {"pending", 0}}}};
    const CtlRun run = previewAnswered(empty);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Nothing to upgrade.\n");
}

TEST(SysrenewctlPreview, ARefusalIsReported)
{
    // The reply has an error number and no "results". The message belongs on stderr and stdout
    // stays empty, so a script reading the output never takes a refusal for a preview.
    const CtlRun run = previewAnswered(QJsonObject{{"err", 9972}});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_TRUE(run.err.contains("no command \"upgrade_preview\"")) << run.err.toStdString();
}

TEST(SysrenewctlPreview, PackagesNotInstalledAndOtherReasons)
{
    // newdep has no "installed" key and shows as (none), which also sets the width the 6.1.3 below
    // it is padded to. The 65 MB of the skipped kernel-image stay out of the download, so 1234567
    // bytes give 1.2 MB.
    const QJsonObject preview{
        {"packages", QJsonArray{QJsonObject{{"package", "newdep"}, {"candidate", "2.0-1"}, {"action", "install"},
                                            {"size", 1234567}},
                                QJsonObject{{"package", "kernel-image"}, {"installed", "6.1.3"}, {"candidate", "6.1.4"},
                                            {"action", "skip"}, {"reason", "blocked"}, {"size", 65000000}}}},
        {"download", 1234567},
        {"pending", 1}};
    EXPECT_EQ(CtlPreview::text(preview),
              QString::fromUtf8("The next upgrade pass takes these packages, in this order:\n"
                                "  newdep        (none) \u2192 2.0-1   1.2 MB  install\n"
                                "  kernel-image  6.1.3  \u2192 6.1.4  65.0 MB  skip: this version was blocked by a health check\n"
                                "0 to upgrade, 1 to install, 1 skipped; 1.2 MB to download.\n"));
}

TEST(SysrenewctlPreview, SizesCountInPowersOfAThousand)
{
    // The pairs sit on both sides of a rounding step. 1049 rounds down to 1.0 kB and 1051 up to
    // 1.1 kB; 999949 is still 999.9 kB, while 999950 would round to 1000.0 kB and so moves on to
    // 1.0 MB. TB is the last unit, hence 9000.0 TB.
    const struct
    {
        qint64 bytes;
        const char *shown;
    } cases[] = {{0, "0 B"},          {999, "999 B"},          {1000, "1.0 kB"},          {1049, "1.0 kB"},
                 {1051, "1.1 kB"},    {999949, "999.9 kB"},    {999950, "1.0 MB"},        {35000000, "35.0 MB"},
                 {2500000000, "2.5 GB"}, {7000000000000, "7.0 TB"}, {9000000000000000, "9000.0 TB"}};
    for (const auto &c : cases)
        EXPECT_EQ(CtlPreview::size(c.bytes), c.shown) << c.bytes;
}
