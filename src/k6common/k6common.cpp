#include "k6common.h"

#include "yb2core/yb2localclient.h"
#include "yb2core/yb2process.h"
#include "yb2core/yb2utils.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <fcntl.h>
#include <unistd.h>

namespace {

QStringList lines(const QByteArray &output)
{
    return YB2Process::text(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// dpkg -l prints a header, then a "+++-===..." rule, then one line per package.
QStringList dpkgTable(const QByteArray &output)
{
    QStringList all = lines(output);
    for (int i = 0; i < all.size(); ++i) {
        if (all.at(i).trimmed().startsWith(QLatin1String("+++-==="))) {
            all.erase(all.begin(), all.begin() + i);
            break;
        }
    }
    return all;
}

YB2Process::Result dpkgList(const QStringList &packages)
{
    QStringList arguments{QStringLiteral("-l"), QStringLiteral("--no-pager")};
    if (!packages.isEmpty())
        arguments << QStringLiteral("--") << packages;
    return YB2Process::run(QStringLiteral("dpkg"), arguments);
}

// True when another process holds the lock. F_GETLK only asks, so a dpkg or apt
// starting at this moment never finds the lock taken by us.
bool lockHeld(const QString &path)
{
    const int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock probe{};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

// A record's package name without the architecture that dpkg adds to the
// name of a package installable for several ("libc6:amd64").
QString baseName(const QJsonObject &record)
{
    const QString name = record.value(QStringLiteral("package")).toString();
    return name.left(name.indexOf(QLatin1Char(':')));
}

} // namespace

K6Common::K6Common(QObject *parent)
    : QObject(parent)
{
}

K6Common::~K6Common() = default;

void K6Common::setSettings(const K6Settings &settings)
{
    m_settings = settings;
}

bool K6Common::isPackageName(const QString &name)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9][a-z0-9+.-]+(:[a-z0-9][a-z0-9-]*)?")));
    return pattern.match(name).hasMatch();
}

bool K6Common::dpkgStatusIn(const QByteArray &listing, const QString &package, QString &status, QString &version)
{
    for (const QString &row : dpkgTable(listing)) {
        QString line = row.trimmed();
        if (line.isEmpty())
            continue;
        const QString state = takeFirstString(line, QStringLiteral(" "));
        QString name = takeFirstString(line, QStringLiteral(" "));
        name = takeFirstString(name, QStringLiteral(":"));
        if (name == package) {
            status = state;
            version = takeFirstString(line, QStringLiteral(" "));
            return true;
        }
    }
    return false;
}

bool K6Common::dpkgStatus(const QString &package, QString &status, QString &version) const
{
    if (!isPackageName(package))
        return false;
    if (const std::optional<QByteArray> all = dpkgListing()) {
        if (dpkgStatusIn(*all, package, status, version))
            return true;
    }
    // The whole listing leaves out what dpkg knows but has not installed ("un",
    // "pn"), which only a question by name answers.
    const YB2Process::Result listing = dpkgList({package});
    return listing.succeeded() && dpkgStatusIn(listing.output, package, status, version);
}

QList<QJsonObject> K6Common::dpkgPackagesIn(const QByteArray &listing)
{
    QList<QJsonObject> packages;
    for (const QString &line : dpkgTable(listing)) {
        const QStringList pieces = line.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (pieces.size() > 2) {
            packages.append(QJsonObject{{QStringLiteral("status"), pieces.at(0)},
                                        {QStringLiteral("package"), pieces.at(1)},
                                        {QStringLiteral("version"), pieces.at(2)}});
        }
    }
    return packages;
}

std::optional<QByteArray> K6Common::dpkgListing() const
{
    if (std::optional<QByteArray> kept = m_dpkgSnapshot.current())
        return kept;
    const std::string stamp = m_dpkgSnapshot.stamp();
    const YB2Process::Result listing = dpkgList({});
    if (!listing.succeeded())
        return std::nullopt;
    m_dpkgSnapshot.store(stamp, listing.output);
    return listing.output;
}

QList<QJsonObject> K6Common::dpkgPackages() const
{
    const std::optional<QByteArray> listing = dpkgListing();
    return listing ? dpkgPackagesIn(*listing) : QList<QJsonObject>();
}

QList<QJsonObject> K6Common::dpkgPackagesOf(const QStringList &packages) const
{
    QStringList names;
    for (const QString &package : packages) {
        if (isPackageName(package))
            names << package;
    }
    if (names.isEmpty())
        return QList<QJsonObject>();
    QList<QJsonObject> found;
    QStringList missing = names;
    for (const QJsonObject &record : dpkgPackages()) {
        const QString name = baseName(record);
        if (names.contains(name)) {
            found.append(record);
            missing.removeAll(name);
        }
    }
    if (missing.isEmpty())
        return found;
    // dpkg exits 1 when it knows one of the names not, and lists the others all the same.
    return dpkgPackagesIn(dpkgList(names).output);
}

QList<QJsonObject> K6Common::dpkgBrokensIn(const QList<QJsonObject> &packages)
{
    // The second status letter is what dpkg did: 'i' installed (also "hi", a held
    // package), 'n' not installed, 'c' only configuration files left, anything
    // else an unfinished unpack, configuration or trigger; a third letter 'R'
    // says a reinstall is required.
    QList<QJsonObject> brokens;
    for (const QJsonObject &record : packages) {
        const QString status = record.value(QStringLiteral("status")).toString();
        const QChar done = status.size() > 1 ? status.at(1) : QChar();
        const bool reinstRequired = status.size() > 2 && status.at(2) == QLatin1Char('R');
        if (reinstRequired || (done != QLatin1Char('i') && done != QLatin1Char('n')))
            brokens.append(record);
    }
    return brokens;
}

QList<QJsonObject> K6Common::dpkgBrokens() const
{
    return dpkgBrokensIn(dpkgPackages());
}

QJsonObject K6Common::debInfoFrom(const QByteArray &shown)
{
    const QStringList all = lines(shown);
    // Walking backwards, continuation lines collect until their field line comes;
    // a field of several paragraphs (several versions) keeps its topmost value.
    QJsonObject objects;
    QStringList pending;
    for (auto it = all.crbegin(); it != all.crend(); ++it) {
        QString line = *it;
        if (line.trimmed().isEmpty())
            continue;
        if (line.startsWith(QLatin1Char(' '))) {
            pending.prepend(line);
            continue;
        }
        const QString key = takeFirstString(line, QStringLiteral(":"));
        pending.prepend(line.trimmed());
        objects.insert(key, pending.join(QLatin1Char('\n')).trimmed());
        pending.clear();
    }
    return QJsonObject{{QStringLiteral("strings"), QJsonArray::fromStringList(all)}, {QStringLiteral("objects"), objects}};
}

bool K6Common::debInfo(const QString &package, QJsonObject &info) const
{
    if (!isPackageName(package))
        return false;
    const YB2Process::Result shown =
        YB2Process::run(QStringLiteral("apt"), {QStringLiteral("show"), QStringLiteral("--"), package});
    if (!shown.succeeded())
        return false;
    const QJsonObject described = debInfoFrom(shown.output);
    for (auto it = described.begin(); it != described.end(); ++it)
        info.insert(it.key(), it.value());
    return true;
}

bool K6Common::isBusy() const
{
    // An apt that only downloads (apt's daily job, say) holds no lock of dpkg's,
    // and its command line is "apt-get ...". The repair would remove its lock.
    for (const QString &lock : {m_settings.dpkgFrontendLock, m_settings.dpkgLock, m_settings.archivesLock}) {
        if (lockHeld(lock))
            return true;
    }
    // Full command lines after the pid, so that " apt " and "/dpkg " can match; a
    // blank at each line's end lets a bare "apt" match too.
    const YB2Process::Result listing =
        YB2Process::run(QStringLiteral("ps"), {QStringLiteral("-e"), QStringLiteral("-o"), QStringLiteral("pid=,args=")});
    if (!listing.succeeded())
        return false;
    QByteArray output = listing.output;
    output.replace('\n', " \n");
    for (const char *pattern : {" dpkg ", " apt ", "/dpkg ", "/apt "}) {
        if (output.contains(pattern))
            return true;
    }
    return false;
}

bool K6Common::archivesLocked() const
{
    return lockHeld(m_settings.archivesLock);
}

bool K6Common::anotherExecuting() const
{
    QJsonObject reply;
    qint64 peerUid = -1;
    const YB2LocalClient::CallResult result = YB2LocalClient::call(
        m_settings.anotherListen.trimmed(),
        QJsonObject{{QStringLiteral("cmd"), QString::fromLatin1(HXProtocol::Cmd::InstallerExecuting)}}, &reply, 3000,
        &peerUid);
    // Anyone may listen under a name in /tmp while the real service is down; only
    // root speaks for the appliance's installer.
    if (result != YB2LocalClient::CallResult::Answered || peerUid != 0)
        return false;
    return toBool(reply.value(QStringLiteral("results")).toObject().value(QStringLiteral("busy")));
}
