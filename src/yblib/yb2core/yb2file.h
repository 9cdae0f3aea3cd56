#ifndef YB2FILE_H
#define YB2FILE_H

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// Whole-file reads and writes of the service's small files. Writers replace the
// target atomically (temporary file in the same directory, fsync, rename), so a
// crash or a full disk leaves either the old content or the new one, never a
// truncated file. A file is written only where YB2SafePath allows, never through
// a symbolic link; such a refusal is told on standard error, other failures are
// reported by the result alone.
class YB2File
{
public:
    YB2File() = delete;

    static bool saveText(const QString &text, const QString &fileName, const QString &codecName);
    static bool saveBinary(const QByteArray &data, const QString &fileName);
    // For a file that other programs read: written only into a directory that
    // exists already (none is made), with mode 0644 whatever the umask.
    static bool saveReadable(const QByteArray &data, const QString &fileName);
    static bool saveJson(const QString &fileName, const QJsonValue &value, bool compact);

    // Removes the temporary files that writes of the file left behind when their
    // process died before renaming them. Only for a moment when nothing writes the
    // file, such as the start of the one program that does.
    static void removeLeftovers(const QString &fileName);

    static QByteArray readAll(const QString &fileName);
    static QJsonObject readJsonObject(const QString &fileName);
    static QJsonArray readJsonArray(const QString &fileName);
};

#endif
