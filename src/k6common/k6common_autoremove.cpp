#include "k6common.h"

#include "yb2core/yb2process.h"

#include <QHash>

namespace {

// dpkg's second status letter 'i': unpacked and configured ("ii", or "hi" when held).
bool installed(const QJsonObject &record)
{
    return record.value(QStringLiteral("status")).toString().mid(1, 1) == QLatin1String("i");
}

QString nameOf(const QJsonObject &record)
{
    return record.value(QStringLiteral("package")).toString().section(QLatin1Char(':'), 0, 0);
}

QJsonObject removal(const QString &package, const QString &version)
{
    return QJsonObject{{QStringLiteral("package"), package}, {QStringLiteral("version"), version}};
}

} // namespace

QList<QJsonObject> K6Common::removedBetween(const QList<QJsonObject> &before, const QList<QJsonObject> &after)
{
    QHash<QString, QJsonObject> now;
    for (const QJsonObject &record : after)
        now.insert(record.value(QStringLiteral("package")).toString(), record);
    QList<QJsonObject> removed;
    for (const QJsonObject &record : before) {
        const QString package = record.value(QStringLiteral("package")).toString();
        if (installed(record) && !installed(now.value(package)))
            removed.append(removal(nameOf(record), record.value(QStringLiteral("version")).toString()));
    }
    return removed;
}

QList<QJsonObject> K6Common::autoremovalsIn(const QByteArray &simulated)
{
    // "Remv NAME [VERSION]", or "Remv NAME:ARCH [VERSION]"; the version is
    // missing for a package whose files are already gone.
    QList<QJsonObject> removals;
    for (const QString &line : YB2Process::text(simulated).split(QLatin1Char('\n'))) {
        const QStringList words = line.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.size() < 2 || words.at(0) != QLatin1String("Remv"))
            continue;
        QString version;
        if (words.size() > 2 && words.at(2).startsWith(QLatin1Char('[')) && words.at(2).endsWith(QLatin1Char(']')))
            version = words.at(2).mid(1, words.at(2).size() - 2);
        removals.append(removal(words.at(1).section(QLatin1Char(':'), 0, 0), version));
    }
    return removals;
}

QList<QJsonObject> K6Common::autoremovals() const
{
    if (!m_settings.autoremove)
        return QList<QJsonObject>();
    const YB2Process::Result simulated =
        YB2Process::run(QStringLiteral("apt-get"), {QStringLiteral("-s"), QStringLiteral("autoremove")});
    return simulated.succeeded() ? autoremovalsIn(simulated.output) : QList<QJsonObject>();
}

void K6Common::aptAutoremove(const YB2Process::Options &options)
{
    if (!m_settings.autoremove)
        return;
    // apt says what it removes only in words of its own; dpkg's listing before
    // and after tells it exactly, also for a run cut short.
    const QList<QJsonObject> before = dpkgPackages();
    YB2Process::run(QStringLiteral("apt"), {QStringLiteral("autoremove"), QStringLiteral("-y")}, options);
    const QList<QJsonObject> after = dpkgPackages();
    // A listing that failed says nothing was removed, not that everything was.
    if (after.isEmpty())
        return;
    for (const QJsonObject &record : removedBetween(before, after))
        emit packageRemoved(record.value(QStringLiteral("package")).toString(),
                            record.value(QStringLiteral("version")).toString(), QLatin1String(AutoremoveCommand));
}
