#include "yb2file.h"

#include "yb2safepath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTextCodec>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool writeAll(int fd, const QByteArray &data)
{
    const char *at = data.constData();
    qint64 left = data.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, at, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        at += written;
        left -= written;
    }
    return true;
}

void syncDirectory(const QString &directory)
{
    const int fd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Replaces the file with the data or leaves it exactly as it was: the bytes go to a
// temporary file beside the target, reach the disk, and only then take its name.
// A mode below 0 keeps the bits of the file replaced, or lets the umask decide.
bool replaceFile(const QString &fileName, const QByteArray &data, int mode = -1)
{
    // The name as given: made absolute, Qt would tidy ".." away by the letters,
    // and the file written would not be the one checked.
    const QString &target = fileName;
    const QString directory = QFileInfo(target).absolutePath();
    if (!YB2SafePath::mayWrite(target))
        return false;

    // The name itself is looked at and replaced, never what a link there points to.
    struct stat existing{};
    const bool exists = ::lstat(QFile::encodeName(target).constData(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode))
        return false;

    QByteArray temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = QFile::encodeName(target) + ".tmp-"
            + QByteArray::number(QRandomGenerator::global()->generate(), 16);
        // 0666 lets the umask decide the bits of a new file, as a plain create would.
        fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;

    bool ok = writeAll(fd, data);
    if (ok && mode >= 0)
        ok = ::fchmod(fd, mode_t(mode)) == 0;
    else if (ok && exists)
        ok = ::fchmod(fd, existing.st_mode & 07777) == 0;
    if (ok)
        ok = ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok)
        ok = ::rename(temporary.constData(), QFile::encodeName(target).constData()) == 0;
    if (!ok) {
        ::unlink(temporary.constData());
        return false;
    }
    syncDirectory(directory);
    return true;
}

QJsonDocument readJsonDocument(const QString &fileName)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(YB2File::readAll(fileName), &error);
    return error.error == QJsonParseError::NoError ? document : QJsonDocument();
}

} // namespace

bool YB2File::saveText(const QString &text, const QString &fileName, const QString &codecName)
{
    if (fileName.contains(QLatin1Char('/')))
        QDir().mkpath(QFileInfo(fileName).absolutePath());

    QTextCodec *codec = codecName.isEmpty() ? nullptr : QTextCodec::codecForName(codecName.toLatin1());
    if (!codec)
        codec = QTextCodec::codecForLocale();
    return replaceFile(fileName, codec->fromUnicode(text));
}

bool YB2File::saveBinary(const QByteArray &data, const QString &fileName)
{
    QDir().mkpath(QFileInfo(fileName).absolutePath());
    return replaceFile(fileName, data);
}

bool YB2File::saveReadable(const QByteArray &data, const QString &fileName)
{
    if (!QFileInfo(QFileInfo(fileName).absolutePath()).isDir())
        return false;
    return replaceFile(fileName, data, 0644);
}

bool YB2File::saveJson(const QString &fileName, const QJsonValue &value, bool compact)
{
    const QString directory = QFileInfo(fileName).absolutePath();
    if (!QDir(directory).exists())
        QDir().mkpath(directory);
    if (!QDir(directory).exists())
        return false;

    QJsonDocument document;
    if (value.isObject())
        document = QJsonDocument(value.toObject());
    else if (value.isArray())
        document = QJsonDocument(value.toArray());
    else
        return false;
    return saveBinary(document.toJson(compact ? QJsonDocument::Compact : QJsonDocument::Indented), fileName);
}

void YB2File::removeLeftovers(const QString &fileName)
{
    if (fileName.isEmpty())
        return;
    const QFileInfo target(fileName);
    // Only where the service may write: elsewhere the names are not its own.
    if (!YB2SafePath::directoryProblem(target.absolutePath()).isEmpty())
        return;
    const QRegularExpression temporary(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(target.fileName()) + QStringLiteral("\\.tmp-[0-9a-f]+")));
    QDir directory = target.absoluteDir();
    for (const QString &name : directory.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (temporary.match(name).hasMatch())
            directory.remove(name);
    }
}

QByteArray YB2File::readAll(const QString &fileName)
{
    QByteArray content;
    QFile file(fileName);
    if (file.open(QIODevice::ReadOnly)) {
        content = file.readAll();
        file.close();
    }
    return content;
}

QJsonObject YB2File::readJsonObject(const QString &fileName)
{
    return readJsonDocument(fileName).object();
}

QJsonArray YB2File::readJsonArray(const QString &fileName)
{
    return readJsonDocument(fileName).array();
}
