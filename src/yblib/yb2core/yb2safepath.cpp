#include "yb2safepath.h"

#include "yb2utils.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Beyond this many links a path is taken as a loop, as the kernel does.
constexpr int MaxLinks = 40;

bool trustedOwner(uid_t owner)
{
    return owner == 0 || owner == ::geteuid();
}

bool othersMayWrite(mode_t mode)
{
    return (mode & (S_IWGRP | S_IWOTH)) != 0;
}

QString systemError(const QString &path)
{
    return path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

QString parentOf(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

QString childOf(const QString &directory, const QString &name)
{
    return directory == QLatin1String("/") ? QLatin1Char('/') + name : directory + QLatin1Char('/') + name;
}

// The rule for a directory above the file's own one.
QString ancestorProblem(const QString &path, const struct stat &status)
{
    if (!S_ISDIR(status.st_mode))
        return path + QStringLiteral(" is not a directory");
    if (!trustedOwner(status.st_uid))
        return path + QStringLiteral(" belongs to uid ") + QString::number(status.st_uid);
    if (othersMayWrite(status.st_mode) && (status.st_mode & S_ISVTX) == 0)
        return path + QStringLiteral(" is writable by group or others");
    return QString();
}

// A link may be swapped by whoever may write the directory that holds it.
QString linkProblem(const QString &path, const struct stat &link, const QString &holder)
{
    struct stat status{};
    if (::lstat(QFile::encodeName(holder).constData(), &status) != 0)
        return systemError(holder);
    if (othersMayWrite(status.st_mode) && !trustedOwner(link.st_uid))
        return path + QStringLiteral(" is a symbolic link of uid ") + QString::number(link.st_uid);
    return QString();
}

// As written in the link: Qt's own reading tidies ".." away by the letters,
// which is wrong when what precedes it is itself a link.
bool readLink(const QString &path, QString &target)
{
    QByteArray buffer(PATH_MAX, '\0');
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), buffer.data(), size_t(buffer.size()));
    if (length >= buffer.size())
        errno = ENAMETOOLONG;
    if (length <= 0 || length >= buffer.size())
        return false;
    target = QFile::decodeName(buffer.left(int(length)));
    return true;
}

// Made absolute by the letters only: QDir and QFileInfo would also drop each
// ".." with the name before it, which is not where the kernel goes when that
// name is a link.
QString absoluteAsWritten(const QString &path)
{
    return path.startsWith(QLatin1Char('/')) ? path : QDir::currentPath() + QLatin1Char('/') + path;
}

QStringList componentsOf(const QString &path)
{
    return path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

} // namespace

// The path is resolved one name at a time, as the kernel resolves it, so that
// every directory and link actually passed through is the one checked; ".."
// steps back within what is already resolved.
QString YB2SafePath::directoryProblem(const QString &directory)
{
    QString resolved = QStringLiteral("/");
    struct stat status{};
    if (::lstat("/", &status) != 0)
        return systemError(resolved);
    QString problem = ancestorProblem(resolved, status);
    QStringList rest = componentsOf(absoluteAsWritten(directory));
    int links = 0;
    while (problem.isEmpty() && !rest.isEmpty()) {
        const QString name = rest.takeFirst();
        if (name == QLatin1String("."))
            continue;
        if (name == QLatin1String("..")) {
            resolved = parentOf(resolved);
            continue;
        }
        const QString next = childOf(resolved, name);
        if (::lstat(QFile::encodeName(next).constData(), &status) != 0)
            return systemError(next);
        if (S_ISLNK(status.st_mode)) {
            if (++links > MaxLinks)
                return next + QStringLiteral(": too many symbolic links");
            problem = linkProblem(next, status, resolved);
            QString target;
            if (!readLink(next, target))
                return systemError(next);
            // A relative target goes on from the directory that holds the link.
            rest = componentsOf(target) + rest;
            if (target.startsWith(QLatin1Char('/')))
                resolved = QStringLiteral("/");
            continue;
        }
        problem = ancestorProblem(next, status);
        resolved = next;
    }
    if (!problem.isEmpty())
        return problem;
    if (::lstat(QFile::encodeName(resolved).constData(), &status) != 0)
        return systemError(resolved);
    if (othersMayWrite(status.st_mode))
        return resolved + QStringLiteral(" is writable by group or others");
    return QString();
}

QString YB2SafePath::fileProblem(const QString &fileName)
{
    const QString path = absoluteAsWritten(fileName);
    const QString problem = directoryProblem(parentOf(path));
    if (!problem.isEmpty())
        return problem;
    struct stat status{};
    if (::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISLNK(status.st_mode))
        return path + QStringLiteral(" is a symbolic link");
    return QString();
}

bool YB2SafePath::mayWrite(const QString &fileName, QString *problem)
{
    const QString found = fileProblem(fileName);
    if (found.isEmpty())
        return true;
    if (problem)
        *problem = found;
    const QString line = QStringLiteral("not writing ") + fileName + QStringLiteral(": ") + found;
    std::fprintf(stderr, "sysrenew: %s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
    YB2TRACE(QStringLiteral("refused"), line);
    return false;
}
