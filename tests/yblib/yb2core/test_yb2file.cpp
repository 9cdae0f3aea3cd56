/*
 * Tries out YB2File's readers, writers and clean-up of temporary files on real files in a
 * temporary directory. The writers table puts saveText, saveBinary and saveJson behind one
 * signature, so that the tests on replacement, permission bits, links, shared directories and
 * failed writes hold all three to the same promises. Starting files come from writeRaw, content is
 * mostly read back through YB2File::readAll, and entries lists the directory to show that nothing
 * extra stays behind. Refused writes are also checked for what they print to standard error.
 */
#include "yb2core/yb2file.h"

#include "helpers/capturestdout.h"
#include "helpers/qtprint.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTextCodec>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <ostream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Seeds files with plain QFile so that the code under test never prepares its
// own preconditions.
bool writeRaw(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Every writer must be an atomic replacement, so the atomicity tests run over all of them.
struct Writer {
    const char *name;
    std::function<bool(const QString &path, const QByteArray &payload)> write;
    // The bytes the writer is expected to leave in the file for the payload.
    std::function<QByteArray(const QByteArray &payload)> bytes;
};

// saveJson refuses a bare string, so the payload travels as the only element of an array: the
// payload new is expected in the file as ["new"].
QByteArray jsonBytes(const QByteArray &payload)
{
    return QJsonDocument(QJsonArray{QString::fromLatin1(payload)}).toJson(QJsonDocument::Compact);
}

// The payloads must stay plain ASCII. For those, Latin-1 and UTF-8 give the same bytes, so
// saveText leaves the payload unchanged and can share its expectation with saveBinary. A new
// writer added here is picked up by each test that loops over the table.
const Writer writers[] = {
    {"saveText",
     [](const QString &path, const QByteArray &payload) {
         return YB2File::saveText(QString::fromLatin1(payload), path, QStringLiteral("UTF-8"));
     },
     [](const QByteArray &payload) { return payload; }},
    {"saveBinary", [](const QString &path, const QByteArray &payload) { return YB2File::saveBinary(payload, path); },
     [](const QByteArray &payload) { return payload; }},
    {"saveJson",
     [](const QString &path, const QByteArray &payload) {
         // The compact form is asked for because jsonBytes builds its expectation in that form.
         return YB2File::saveJson(path, QJsonArray{QString::fromLatin1(payload)}, true);
     },
     jsonBytes},
};

class YB2FileTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QString path(const QString &name) const { return dir.filePath(name); }

    // Hidden entries included: a leftover temporary file may start with a dot.
    QStringList entries(const QString &subdir = QString()) const
    {
        // Sorted by name, so expected lists have to be written in that order. The System flag
        // brings in links whose target is missing, which would otherwise be left out.
        return QDir(path(subdir)).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                            QDir::Name);
    }

    QTemporaryDir dir;
};

} // namespace

TEST_F(YB2FileTest, SaveJsonRejectsScalarsAndKeepsTheFile)
{
    const QString target = path("config.json");
    // The space after the colon and the final newline match neither form QJsonDocument writes, so
    // even a rewrite with the same data would be noticed.
    const QByteArray original = "{\"keep\": true}\n";
    ASSERT_TRUE(writeRaw(target, original));

    for (const QJsonValue &scalar : {QJsonValue(QStringLiteral("text")), QJsonValue(12), QJsonValue(1.5)}) {
        SCOPED_TRACE(QJsonDocument(QJsonArray{scalar}).toJson(QJsonDocument::Compact).toStdString());
        EXPECT_FALSE(YB2File::saveJson(target, scalar, false));
        EXPECT_EQ(YB2File::readAll(target), original);
        EXPECT_EQ(entries(), QStringList{"config.json"});
    }
}

TEST_F(YB2FileTest, SaveJsonCreatesMissingDirectories)
{
    const QString target = path("a/b/c/data.json");
    const QJsonObject object{{"k", "v"}};
    ASSERT_TRUE(YB2File::saveJson(target, object, true));
    EXPECT_EQ(YB2File::readAll(target), QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The first path would need a directory made below a regular file; the second has that file as its
// direct parent. Both must fail, and the file in the way must not be replaced by a directory.
TEST_F(YB2FileTest, SaveJsonFailsWhenAParentIsARegularFile)
{
    ASSERT_TRUE(writeRaw(path("plain"), "data"));
    EXPECT_FALSE(YB2File::saveJson(path("plain/sub/data.json"), QJsonObject{{"k", 1}}, false));
    EXPECT_FALSE(YB2File::saveJson(path("plain/data.json"), QJsonObject{{"k", 1}}, false));
    EXPECT_TRUE(QFileInfo(path("plain")).isFile());
    EXPECT_EQ(YB2File::readAll(path("plain")), QByteArray("data"));
}

TEST_F(YB2FileTest, SaveJsonWritesTheDocumentExactly)
{
    const QJsonObject object{{"name", "x"}, {"list", QJsonArray{1, 2.5, "three"}}, {"nested", QJsonObject{{"a", true}}}};
    const QJsonArray array{1, QJsonObject{{"b", QJsonValue::Null}}, "s"};
    const struct {
        const char *label;
        QJsonValue value;
        bool compact;
        QByteArray expected;
    } cases[] = {
        {"object indented", object, false, QJsonDocument(object).toJson(QJsonDocument::Indented)},
        {"object compact", object, true, QJsonDocument(object).toJson(QJsonDocument::Compact)},
        {"array indented", array, false, QJsonDocument(array).toJson(QJsonDocument::Indented)},
        {"array compact", array, true, QJsonDocument(array).toJson(QJsonDocument::Compact)},
    };
    // The four cases share one file name, so each save after the first also replaces a document of
    // another form. The content is compared byte by byte and then parsed back with the reader for
    // its kind.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const QString target = path("doc.json");
        ASSERT_TRUE(YB2File::saveJson(target, c.value, c.compact));
        EXPECT_EQ(YB2File::readAll(target), c.expected);
        if (c.value.isObject()) {
            EXPECT_EQ(YB2File::readJsonObject(target), c.value.toObject());
        } else {
            EXPECT_EQ(YB2File::readJsonArray(target), c.value.toArray());
        }
    }
}

TEST_F(YB2FileTest, SaveTextWithBareNameWritesIntoWorkingDirectory)
{
    const QString previous = QDir::currentPath();
    // The working directory belongs to the whole process. It is put back before the result is
    // checked, so a failed expectation cannot leave other tests in a directory about to be
    // removed.
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    const bool saved = YB2File::saveText(QStringLiteral("hello"), QStringLiteral("bare.txt"), QString());
    ASSERT_TRUE(QDir::setCurrent(previous));

    EXPECT_TRUE(saved);
    EXPECT_EQ(entries(), QStringList{"bare.txt"});
    EXPECT_EQ(YB2File::readAll(path("bare.txt")), QByteArray("hello"));
}

TEST_F(YB2FileTest, SaveTextEncodesWithTheNamedCodec)
{
    // With a non-UTF-8 locale codec, UTF-8 output can only come from the named codec.
    QTextCodec *const localeCodec = QTextCodec::codecForLocale();
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("ISO-8859-1"));
    // The euro sign and the Chinese character do not exist in ISO-8859-1, and the umlaut takes one
    // byte there but two in UTF-8, so output in the wrong codec cannot equal the expected bytes.
    const QString text = QStringLiteral("Gr\u00fc\u00dfe \u20ac \u4e2d");
    const bool saved = YB2File::saveText(text, path("utf8.txt"), QStringLiteral("UTF8"));
    QTextCodec::setCodecForLocale(localeCodec);

    EXPECT_TRUE(saved);
    EXPECT_EQ(YB2File::readAll(path("utf8.txt")), text.toUtf8());
}

// Both readers run on each content. A valid document of the other kind counts as empty: for [1, 2]
// the object reader gives {} while the array reader gives both numbers. A cut-off document yields
// nothing, not the part that could be parsed.
TEST_F(YB2FileTest, ReadJsonReturnsEmptyForWrongKindOrBadFile)
{
    const struct {
        const char *label;
        bool present;
        QByteArray content;
        QJsonObject object;
        QJsonArray array;
    } cases[] = {
        {"missing", false, "", {}, {}},
        {"empty", true, "", {}, {}},
        {"syntax error", true, "{\"a\": 1,", {}, {}},
        {"truncated array", true, "[1, 2", {}, {}},
        {"holds an array", true, "[1, 2]", {}, {1, 2}},
        {"holds an object", true, "{\"a\": 1}", {{"a", 1}}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const QString target = path("read.json");
        // Clears the file of the previous case, so that a case marked as not present really finds
        // none.
        QFile::remove(target);
        if (c.present) {
            ASSERT_TRUE(writeRaw(target, c.content));
        }
        EXPECT_EQ(YB2File::readJsonObject(target), c.object);
        EXPECT_EQ(YB2File::readJsonArray(target), c.array);
    }
}

TEST_F(YB2FileTest, ReadAllOfMissingOrEmptyFileIsEmpty)
{
    EXPECT_TRUE(YB2File::readAll(path("missing")).isEmpty());
    ASSERT_TRUE(writeRaw(path("empty"), QByteArray()));
    EXPECT_TRUE(YB2File::readAll(path("empty")).isEmpty());
}

TEST_F(YB2FileTest, ShorterContentReplacesLongerWithoutRemainderOrLeftovers)
{
    for (const Writer &writer : writers) {
        SCOPED_TRACE(writer.name);
        const QString target = path("target");
        // Writing the five bytes of "short" over this in place, without truncating, would leave
        // 4995 of the L bytes behind them.
        ASSERT_TRUE(writer.write(target, QByteArray(5000, 'L')));
        ASSERT_TRUE(writer.write(target, "short"));
        EXPECT_EQ(YB2File::readAll(target), writer.bytes("short"));
        EXPECT_EQ(entries(), QStringList{"target"});
    }
}

TEST_F(YB2FileTest, ReplacementKeepsPermissionBits)
{
    for (const Writer &writer : writers) {
        SCOPED_TRACE(writer.name);
        const QString target = path("secret");
        ASSERT_TRUE(writeRaw(target, "old"));
        // An atomic replacement puts a new file at the name, so the old mode survives only if the
        // writer carries it over. 0640 is neither the 0600 usual for temporary files nor the 0644
        // that a common umask gives, so a match is no accident.
        ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0640), 0);

        ASSERT_TRUE(writer.write(target, "new"));
        struct stat after{};
        ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, 0640u);
        EXPECT_EQ(YB2File::readAll(target), writer.bytes("new"));
        EXPECT_EQ(entries(), QStringList{"secret"});
    }
}

// The link might be another user's way to have root overwrite a file of its
// choice: nothing is written, neither where it points nor in its place.
TEST_F(YB2FileTest, WritingThroughSymlinkIsRefused)
{
    ASSERT_TRUE(QDir(dir.path()).mkdir("data"));
    const QString real = path("data/real");
    const QString link = path("link");
    // A relative link: it must be resolved against the link's own directory.
    ASSERT_EQ(::symlink("data/real", QFile::encodeName(link).constData()), 0);

    for (const Writer &writer : writers) {
        SCOPED_TRACE(writer.name);
        // Written afresh for each writer through its real name, so that one writer's failure does
        // not spoil the check of the next.
        ASSERT_TRUE(writeRaw(real, "old content"));
        bool written = true;
        const QByteArray told = captureStderr([&] { written = writer.write(link, "new"); });
        EXPECT_FALSE(written);
        // The link's path appears twice: first as the file that is not written, then as the
        // reason.
        EXPECT_EQ(told, "sysrenew: not writing " + QFile::encodeName(link) + ": " + QFile::encodeName(link)
                      + " is a symbolic link\n");
        EXPECT_EQ(YB2File::readAll(real), "old content");
        EXPECT_TRUE(QFileInfo(link).isSymLink());
        EXPECT_EQ(QFileInfo(link).symLinkTarget(), QFileInfo(real).absoluteFilePath());
        // Both directories are listed, since a temporary file could have been left beside the link
        // or beside its target.
        EXPECT_EQ(entries(), (QStringList{"data", "link"}));
        EXPECT_EQ(entries("data"), QStringList{"real"});
    }
}

// Another user who may write the directory could put a link at the name
// between the check and the write; nothing is created there.
TEST_F(YB2FileTest, WritingWhereOthersMayWriteTheDirectoryIsRefused)
{
    ASSERT_TRUE(QDir(dir.path()).mkdir("open"));
    // The sticky bit only keeps users from removing each other's files. Others can still create
    // names here, so the directory is refused despite it.
    ASSERT_EQ(::chmod(QFile::encodeName(path("open")).constData(), 01777), 0);
    for (const Writer &writer : writers) {
        SCOPED_TRACE(writer.name);
        bool written = true;
        const QByteArray told = captureStderr([&] { written = writer.write(path("open/state"), "new"); });
        EXPECT_FALSE(written);
        EXPECT_EQ(told.count('\n'), 1);
        EXPECT_TRUE(told.contains("is writable by group or others")) << told.toStdString();
        // The refusal has to come before any temporary file is made, or at least leave none.
        EXPECT_EQ(entries("open"), QStringList());
    }
}

TEST_F(YB2FileTest, FailedWriteLeavesTheOldFileWhole)
{
    const QByteArray original = "original content that must survive\n";
    // One mebibyte is far above the 4096 byte limit set in the child, so none of the writers can
    // finish.
    const QByteArray huge(1024 * 1024, 'x');

    for (const Writer &writer : writers) {
        SCOPED_TRACE(writer.name);
        const QString target = path("target");
        ASSERT_TRUE(writeRaw(target, original));

        // The size limit and the ignored signal last for the rest of a process, so they are set in
        // a child and the test process stays unaffected. Ignoring SIGXFSZ turns the kill into an
        // ordinary write error that the writer can handle. The child leaves through _exit, which
        // runs no destructors, so the temporary directory is still there for the parent to
        // inspect.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A file size limit makes the write fail part way, like a full disk.
            const rlimit limit{4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::signal(SIGXFSZ, SIG_IGN);
            ::_exit(writer.write(target, huge) ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // False if a signal ended the child, in which case there is no exit code to read.
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        // The child exits with 1 when the writer claimed success, so 0 means that the failure was
        // reported.
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the write reported success";
        EXPECT_EQ(YB2File::readAll(target), original);
        EXPECT_EQ(entries(), QStringList{"target"});
    }
}

// Only the temporary names a write of that very file uses are taken; a link is
// not followed, as writes never go through one.
TEST_F(YB2FileTest, RemoveLeftoversTakesOnlyTheTemporaryFilesOfThatFile)
{
    // Each name misses the pattern in one way: no suffix at all, nothing after the dash, something
    // after the hexadecimal digits, letters that are not hexadecimal, or another file's name in
    // front. Those in ofQueue have the exact name followed by hexadecimal digits only.
    const QStringList kept{"queue.json", "queue.json.tmp-", "queue.json.tmp-1a2b.old", "queue.json.tmp-zz",
                           "queue.jsonx.tmp-12", "xqueue.json.tmp-12"};
    const QStringList ofQueue{"queue.json.tmp-0", "queue.json.tmp-1a2b3c4d"};
    for (const QString &name : kept + ofQueue + QStringList{"link.tmp-1a2b"})
        ASSERT_TRUE(writeRaw(path(name), "x"));
    ASSERT_EQ(::symlink("queue.json", QFile::encodeName(path("link")).constData()), 0);
    YB2File::removeLeftovers(path("link"));
    // link.tmp-1a2b is absent from this list: it belongs to the name link and had to go. The
    // temporary files of queue.json stay, although the link points to that file.
    QStringList queueLeft = QStringList{"link"} + kept + ofQueue;
    queueLeft.sort();
    EXPECT_EQ(entries(), queueLeft);
    YB2File::removeLeftovers(path("queue.json"));
    EXPECT_EQ(entries(), QStringList{"link"} + kept);
    YB2File::removeLeftovers(QString());
    // An empty path removes nothing: the six kept names and the link make seven entries.
    EXPECT_EQ(entries().size(), kept.size() + 1);
}

// Where others may write, the names are not the service's own to remove.
TEST_F(YB2FileTest, RemoveLeftoversLeavesDirectoriesOthersMayWrite)
{
    ASSERT_TRUE(QDir(dir.path()).mkdir("open"));
    ASSERT_EQ(::chmod(QFile::encodeName(path("open")).constData(), 0777), 0);
    // The suffix is valid, so in a directory of the service's own this file would be removed. Only
    // the directory's mode can be what saves it.
    ASSERT_TRUE(writeRaw(path("open/queue.json.tmp-1a2b"), "x"));
    YB2File::removeLeftovers(path("open/queue.json"));
    EXPECT_EQ(entries("open"), QStringList{"queue.json.tmp-1a2b"});
}
