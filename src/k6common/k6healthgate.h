#ifndef K6HEALTHGATE_H
#define K6HEALTHGATE_H

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

// Whether the appliance still works: each configured command must exit 0 and
// each configured systemd unit must be active. A check that outlives its time
// is killed with everything it started and counts as failed.
class K6HealthGate
{
public:
    struct Check
    {
        QString name; // the command as configured, or "systemctl is-active UNIT"
        bool passed = false;
        QString output; // its last 4 KiB, with a note when it was killed
    };

    K6HealthGate(const QStringList &commands, const QStringList &units, int timeoutSeconds);

    // Neither commands nor units: there is no gate, and a pass runs without one.
    bool configured() const;
    // Runs every check, one after another, and reports each.
    QList<Check> run() const;

    // The names of the checks that failed.
    static QStringList failedNames(const QList<Check> &checks);
    // The first check that failed and is not excused, as the history and the
    // block list name it; null when there is none.
    static const Check *firstNewFailure(const QList<Check> &checks, const QSet<QString> &excused);
    // The check's name and its output, as the history's message shows it.
    static QString failureText(const Check &check);

private:
    Check runOne(const QString &name, const QString &program, const QStringList &arguments) const;

    QStringList m_commands;
    QStringList m_units;
    int m_timeoutMs;
};

#endif
