#ifndef K6VERSIONKEEPER_H
#define K6VERSIONKEEPER_H

#include <QByteArray>
#include <QDir>
#include <QJsonArray>
#include <QList>
#include <QString>

// Keeps the installed version of every package a command is about to change as
// a .deb, so that it can be put back: one folder per pass under a root folder,
// with a list of what each command changed (kept.json). The repository's own
// .deb when it still offers that version, else one rebuilt from the installed
// files by dpkg-repack, conffiles as they are now.
class K6VersionKeeper
{
public:
    struct Change
    {
        QString package;
        QString before; // empty: the command installs it newly
        QString after;  // empty: the command removes it
        QString deb;    // the kept .deb of before, a file name in the pass folder
    };

    // What `apt-get -s` says the command would do, from its "Inst" and "Remv"
    // lines:
    //   Inst tinya [1.0] (1.1 localhost [all])
    //   Inst newdep (1.0 localhost [all])
    //   Remv oldpkg [2.3]
    static QList<Change> changesIn(const QByteArray &simulated);

    explicit K6VersionKeeper(const QDir &root);

    // Names a new pass folder. Once it records its first change, the folders of
    // older passes beyond the newest keepPasses (this one counted) go.
    void beginPass(int keepPasses);
    // The newest pass folder whose changes have not been put back yet; empty
    // when there is none.
    QString newestUndoable() const;
    void usePass(const QString &folder);
    QString passFolder() const { return m_folder; }

    // What installing packages (names or NAME=VERSION) in one command would
    // change, simulated; false when apt cannot tell (it would fail the same way
    // for real).
    bool simulate(const QStringList &packages, QList<Change> &changes, const QStringList &aptOptions) const;
    // Keeps the before version of each change and records the changes in the
    // pass folder; false with the reason when a version could not be kept.
    bool keep(QList<Change> &changes, QString *error);
    // The changes of the pass folder not put back yet, each package once, at its
    // earliest kept version.
    QList<Change> pending() const;
    // Installs the kept versions of changes and removes what they installed
    // newly, in one apt command; marks them put back when it succeeds.
    bool putBack(const QList<Change> &changes, QString *error);

private:
    bool keepOne(Change &change, QString *error) const;
    void makeRoom() const;
    QJsonArray recorded() const;
    bool record(const QJsonArray &changes) const;

    QDir m_root;
    QString m_folder; // absolute path of the current pass folder
    int m_keepPasses = 1;
};

#endif
