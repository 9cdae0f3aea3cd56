#ifndef LNX2EXECUTABLE_H
#define LNX2EXECUTABLE_H

#include <QString>
#include <QStringList>

#include <sys/types.h>

// A program file as it was when recorded. A package upgrade does not write into
// the old file: dpkg unpacks the new version under a temporary name and renames
// it over the old one, so the name then leads to another inode while a process
// started from it still runs the old image.
class Lnx2Executable
{
public:
    // The program of this process: its path and the image it runs.
    static Lnx2Executable running();
    // The file at path as it is now.
    explicit Lnx2Executable(const QString &path);

    const QString &path() const { return m_path; }
    bool isValid() const { return m_valid; }
    // path now names an executable regular file other than the recorded one.
    bool replaced() const;
    // Replaces the process image by the file now at path, keeping the PID; the
    // arguments start with argv[0]. Every descriptor above stderr is closed by
    // the exec. Returns only when the exec failed, with errno set.
    void execInPlace(const QStringList &arguments) const;

private:
    Lnx2Executable() = default;

    QString m_path;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    bool m_valid = false;
};

#endif
