/*
 * Saves the installed versions of packages before apt changes them and reinstalls them on request.
 * A pass starts with beginPass(); for each command, simulate() lists the changes and keep() stores
 * the old packages and appends the changes to the folder's list. For an undo, newestUndoable()
 * finds a folder, usePass() selects it, pending() reads what is left and putBack() runs apt and
 * marks the entries. The list on disk is the shared state, so an undo also works from a new
 * object.
 */
#include "k6versionkeeper.h"

#include "yb2core/yb2file.h"
#include "yb2core/yb2process.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonObject>
#include <QSet>

namespace {

// Its presence also marks a folder as worth keeping: makeRoom() deletes other pass folders that
// lack it.
const QString Manifest = QStringLiteral("kept.json");
constexpr int DownloadTimeout = 600000;
constexpr int PutBackTimeout = 1200000;

const QHash<QString, QString> &nonInteractive()
{
    // Keeps debconf from asking questions, which would hold up a command that nobody is watching.
    static const QHash<QString, QString> environment{{QStringLiteral("DEBIAN_FRONTEND"), QStringLiteral("noninteractive")}};
    return environment;
}

// "[1.0]" and "(1.1 localhost [all])": the version inside the brackets.
QString bracketed(const QString &word, QChar open, QChar close)
{
    // A word without the opening bracket gives an empty string, which the caller takes as "no such
    // version". The closing one may be missing: "(1.1" gives "1.1", as its bracket stands some
    // words later.
    if (!word.startsWith(open))
        return QString();
    QString inside = word.mid(1);
    if (inside.endsWith(close))
        inside.chop(1);
    return inside;
}

QJsonObject toJson(const K6VersionKeeper::Change &change)
{
    return QJsonObject{{QStringLiteral("package"), change.package},
                       {QStringLiteral("before"), change.before},
                       {QStringLiteral("after"), change.after},
                       {QStringLiteral("deb"), change.deb}};
}

// The "putback" mark has no field in Change, so a record rebuilt through this and toJson() would
// lose it; putBack() edits the JSON objects for that reason.
K6VersionKeeper::Change changeOf(const QJsonObject &object)
{
    return K6VersionKeeper::Change{object.value(QStringLiteral("package")).toString(),
                                   object.value(QStringLiteral("before")).toString(),
                                   object.value(QStringLiteral("after")).toString(),
                                   object.value(QStringLiteral("deb")).toString()};
}

} // namespace

QList<K6VersionKeeper::Change> K6VersionKeeper::changesIn(const QByteArray &simulated)
{
    QList<Change> changes;
    for (const QString &line : QString::fromUtf8(simulated).split(QLatin1Char('\n'))) {
        // Only apt's own lines: they start in the first column.
        if (!line.startsWith(QLatin1String("Inst ")) && !line.startsWith(QLatin1String("Remv ")))
            continue;
        const QStringList words = line.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.size() < 2)
            continue;
        Change change;
        change.package = words.at(1);
        // value() gives an empty word past the end of a short line. For "Inst newdep (1.0
        // localhost [all])" word 2 is "(1.0", so before stays empty and after becomes "1.0".
        change.before = bracketed(words.value(2), QLatin1Char('['), QLatin1Char(']'));
        if (words.at(0) == QLatin1String("Inst")) {
            // Without an installed version the word after the name opens the new one.
            change.after = bracketed(change.before.isEmpty() ? words.value(2) : words.value(3), QLatin1Char('('),
                                     QLatin1Char(')'));
        }
        changes.append(change);
    }
    return changes;
}

K6VersionKeeper::K6VersionKeeper(const QDir &root)
    : m_root(root)
{
}

void K6VersionKeeper::beginPass(int keepPasses)
{
    // Only chooses the name; the folder is made when something is stored. UTC and fixed-width
    // fields make name order equal time order, which makeRoom() and newestUndoable() rely on.
    m_folder = m_root.filePath(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")));
    // At least 1, since the current pass is counted: with 0, the loop in makeRoom() would go on
    // taking from an empty list.
    m_keepPasses = qMax(1, keepPasses);
}

void K6VersionKeeper::makeRoom() const
{
    // Names sort by time: the first ones are the oldest. A folder without a
    // list of changes kept nothing that could be put back.
    QStringList folders;
    for (const QString &name : m_root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString path = m_root.filePath(name);
        // The current folder may have no list yet and would be deleted below. The comparison is by
        // text, so m_folder must be spelled as m_root.filePath() gives it.
        if (path == m_folder)
            continue;
        if (QFileInfo::exists(QDir(path).filePath(Manifest)))
            folders.append(path);
        else
            QDir(path).removeRecursively();
    }
    // With 3 passes to keep and four older folders, the two oldest go; two remain beside the
    // current one.
    while (folders.size() > m_keepPasses - 1)
        QDir(folders.takeFirst()).removeRecursively();
}

QString K6VersionKeeper::newestUndoable() const
{
    QStringList folders = m_root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    while (!folders.isEmpty()) {
        // A separate object does the looking, so this one's current folder stays as it is. Folders
        // already put back have nothing pending and are passed over, so repeated undos walk back
        // in time.
        K6VersionKeeper probe(m_root);
        probe.usePass(m_root.filePath(folders.takeLast()));
        if (!probe.pending().isEmpty())
            return probe.passFolder();
    }
    return QString();
}

void K6VersionKeeper::usePass(const QString &folder)
{
    m_folder = folder;
}

bool K6VersionKeeper::simulate(const QStringList &packages, QList<Change> &changes,
                               const QStringList &aptOptions) const
{
    YB2Process::Options options;
    options.environment = nonInteractive();
    options.finishTimeout = DownloadTimeout;
    const YB2Process::Result result
        = YB2Process::run(QStringLiteral("apt-get"),
                          QStringList{QStringLiteral("-s"), QStringLiteral("install"), QStringLiteral("-y")} + aptOptions
                              + QStringList{QStringLiteral("--")} + packages,
                          options);
    // Filled even when apt fails, so the list counts only if the return value is true.
    changes = changesIn(result.output);
    return result.succeeded();
}

bool K6VersionKeeper::keep(QList<Change> &changes, QString *error)
{
    bool kept = true;
    for (Change &change : changes) {
        // A newly installed package has no old version to store but is still recorded below, so
        // that putBack() can remove it. One failure does not stop the others from being kept.
        if (!change.before.isEmpty() && !keepOne(change, error))
            kept = false;
    }
    QJsonArray all = recorded();
    for (const Change &change : changes)
        all.append(toJson(change));
    // record() stands first so that it also runs when a version could not be kept.
    return record(all) && kept;
}

bool K6VersionKeeper::keepOne(Change &change, QString *error) const
{
    // Old passes go before the download, so that their space is free for it.
    if (!QFileInfo::exists(QDir(m_folder).filePath(Manifest)))
        makeRoom();
    // Colons are kept out of the file name: package foo:i386 at version 1:2.0 becomes
    // foo_i386_1%3a2.0.deb.
    QString safeVersion = change.before;
    safeVersion.replace(QLatin1Char(':'), QLatin1String("%3a"));
    QString safeName = change.package;
    safeName.replace(QLatin1Char(':'), QLatin1Char('_'));
    change.deb = QStringLiteral("%1_%2.deb").arg(safeName, safeVersion);
    const QDir folder(m_folder);
    // An earlier command of the pass may have stored this version already; change.deb is set by
    // now, so the new entry names the same file.
    if (QFileInfo::exists(folder.filePath(change.deb)))
        return true;
    // Each tool names its file its own way: it writes into an empty folder and
    // the one file there is moved to the name kept.json records.
    QDir work(folder.filePath(QStringLiteral(".work")));
    // Leftovers of an interrupted run would spoil the count of exactly one .deb below.
    work.removeRecursively();
    if (!QDir().mkpath(work.absolutePath())) {
        if (error)
            *error = QStringLiteral("cannot make ") + work.absolutePath();
        return false;
    }
    YB2Process::Options options;
    options.environment = nonInteractive();
    options.finishTimeout = DownloadTimeout;
    // apt-get download writes into its working directory.
    options.workingDirectory = work.absolutePath();
    YB2Process::Result result = YB2Process::run(
        QStringLiteral("apt-get"), {QStringLiteral("download"), QStringLiteral("--"), change.package + QLatin1Char('=') + change.before},
        options);
    if (!result.succeeded()) {
        options.mergeChannels = true;
        // Replaces the first result, so an error message quotes this tool and not the failed
        // download.
        result = YB2Process::run(QStringLiteral("dpkg-repack"), {QStringLiteral("--"), change.package}, options);
    }
    const QStringList debs = work.entryList({QStringLiteral("*.deb")}, QDir::Files);
    const bool moved = result.succeeded() && debs.size() == 1
        && QFile::rename(work.filePath(debs.first()), folder.filePath(change.deb));
    // Must follow the rename, which takes the .deb out of this folder.
    work.removeRecursively();
    if (!moved) {
        // An empty deb beside a non-empty before tells putBack() that this change cannot be
        // undone.
        change.deb.clear();
        if (error)
            *error = QStringLiteral("%1 %2 could not be kept: %3")
                         .arg(change.package, change.before, YB2Process::tail(result.output, 600).trimmed());
    }
    return moved;
}

QJsonArray K6VersionKeeper::recorded() const
{
    return YB2File::readJsonObject(QDir(m_folder).filePath(Manifest)).value(QStringLiteral("changes")).toArray();
}

bool K6VersionKeeper::record(const QJsonArray &changes) const
{
    // A command that changed nothing leaves no folder, which would otherwise count as a pass.
    if (changes.isEmpty())
        return true;
    // Needed here too: a command that only installs new packages never reaches keepOne(), and its
    // folder may not exist yet either.
    if (!QFileInfo::exists(QDir(m_folder).filePath(Manifest)))
        makeRoom();
    QDir().mkpath(m_folder);
    return YB2File::saveJson(QDir(m_folder).filePath(Manifest), QJsonObject{{QStringLiteral("changes"), changes}}, false);
}

QList<K6VersionKeeper::Change> K6VersionKeeper::pending() const
{
    QList<Change> changes;
    QSet<QString> seen;
    for (const QJsonValue &value : recorded()) {
        const QJsonObject object = value.toObject();
        const Change change = changeOf(object);
        // The first entry of a package wins: after 1.0 to 1.1 and then 1.1 to 1.2 in one pass, 1.0
        // is the version to return to. Entries already put back do not count as seen.
        if (object.value(QStringLiteral("putback")).toBool() || seen.contains(change.package))
            continue;
        seen.insert(change.package);
        changes.append(change);
    }
    return changes;
}

bool K6VersionKeeper::putBack(const QList<Change> &changes, QString *error)
{
    const QDir folder(m_folder);
    // With -y, apt refuses a downgrade unless told otherwise. The two dpkg options settle conffile
    // questions without asking: the default action where there is one, else the file on disk
    // stays.
    QStringList arguments{QStringLiteral("install"),
                          QStringLiteral("-y"),
                          QStringLiteral("--allow-downgrades"),
                          QStringLiteral("-o"),
                          QStringLiteral("Dpkg::Options::=--force-confdef"),
                          QStringLiteral("-o"),
                          QStringLiteral("Dpkg::Options::=--force-confold"),
                          QStringLiteral("--")};
    QSet<QString> packages;
    for (const Change &change : changes) {
        packages.insert(change.package);
        // Refused before apt runs, so an incomplete set changes nothing.
        if (!change.before.isEmpty() && change.deb.isEmpty()) {
            if (error)
                *error = QStringLiteral("no kept version of %1 %2").arg(change.package, change.before);
            return false;
        }
        if (change.before.isEmpty())
            arguments.append(change.package + QLatin1Char('-'));
        else
            arguments.append(folder.filePath(change.deb));
    }
    YB2Process::Options options;
    options.environment = nonInteractive();
    options.mergeChannels = true;
    options.finishTimeout = PutBackTimeout;
    const YB2Process::Result result = YB2Process::run(QStringLiteral("apt-get"), arguments, options);
    if (!result.succeeded()) {
        if (error)
            *error = YB2Process::tail(result.output, 600).trimmed();
        return false;
    }
    QJsonArray all = recorded();
    for (int i = 0; i < all.size(); ++i) {
        QJsonObject object = all.at(i).toObject();
        // Every entry of the package is marked, not just the one used: going back to the earliest
        // version undoes the later steps too, and pending() would otherwise offer them next.
        if (packages.contains(object.value(QStringLiteral("package")).toString())) {
            object.insert(QStringLiteral("putback"), true);
            all.replace(i, object);
        }
    }
    record(all);
    return true;
}
