#include "lnx2/lnx2executable.h"

#include <QByteArray>
#include <QFile>

#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

bool identify(const QByteArray &path, dev_t &device, ino_t &inode)
{
    struct stat status{};
    if (::stat(path.constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    device = status.st_dev;
    inode = status.st_ino;
    return true;
}

} // namespace

Lnx2Executable Lnx2Executable::running()
{
    Lnx2Executable executable;
    // The link's text names the file the process was started from; stat follows
    // the link to the image itself, which stays reachable even after an upgrade
    // has removed its name.
    executable.m_path = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    executable.m_valid = !executable.m_path.isEmpty()
        && identify(QByteArrayLiteral("/proc/self/exe"), executable.m_device, executable.m_inode);
    return executable;
}

Lnx2Executable::Lnx2Executable(const QString &path)
    : m_path(path)
{
    m_valid = identify(QFile::encodeName(path), m_device, m_inode);
}

bool Lnx2Executable::replaced() const
{
    if (!m_valid)
        return false;
    const QByteArray name = QFile::encodeName(m_path);
    dev_t device = 0;
    ino_t inode = 0;
    return identify(name, device, inode) && ::access(name.constData(), X_OK) == 0
        && (device != m_device || inode != m_inode);
}

void Lnx2Executable::execInPlace(const QStringList &arguments) const
{
    std::vector<QByteArray> words;
    words.reserve(arguments.size());
    for (const QString &argument : arguments)
        words.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (QByteArray &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    // A descriptor without close-on-exec would live on, unknown to the new image:
    // an old listening socket, an old database handle. Qt and SQLite open theirs
    // close-on-exec already; this also covers any a library opened otherwise. A
    // kernel before 5.11 refuses the call and leaves those flags to decide.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(QFile::encodeName(m_path).constData(), argv.data());
}
