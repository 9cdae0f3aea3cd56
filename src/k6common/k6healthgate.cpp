#include "k6healthgate.h"

#include "yb2core/yb2process.h"

#include <QtGlobal>

#include <limits>

K6HealthGate::K6HealthGate(const QStringList &commands, const QStringList &units, int timeoutSeconds)
    : m_commands(commands)
    , m_units(units)
    // A limit of 0 or less would wait forever; the engine must never hang on a check.
    , m_timeoutMs(int(qBound<qint64>(1, timeoutSeconds, std::numeric_limits<int>::max() / 1000) * 1000))
{
}

bool K6HealthGate::configured() const
{
    return !m_commands.isEmpty() || !m_units.isEmpty();
}

QList<K6HealthGate::Check> K6HealthGate::run() const
{
    QList<Check> checks;
    for (const QString &command : m_commands)
        checks.append(runOne(command, QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}));
    for (const QString &unit : m_units) {
        // "--" keeps a unit name that starts with "-" from being read as an option.
        checks.append(runOne(QStringLiteral("systemctl is-active ") + unit, QStringLiteral("systemctl"),
                             {QStringLiteral("is-active"), QStringLiteral("--"), unit}));
    }
    return checks;
}

K6HealthGate::Check K6HealthGate::runOne(const QString &name, const QString &program,
                                         const QStringList &arguments) const
{
    YB2Process::Options options;
    options.mergeChannels = true;
    options.finishTimeout = m_timeoutMs;
    // A check that starts a server or a pipeline in the background must not
    // leave it behind when it is killed.
    options.ownProcessGroup = true;
    const YB2Process::Result result = YB2Process::run(program, arguments, options);
    Check check;
    check.name = name;
    check.passed = result.succeeded();
    check.output = YB2Process::tail(result.output);
    if (!result.started)
        check.output = program + QStringLiteral(" could not be started");
    else if (!result.finished)
        check.output += QStringLiteral("\n(killed after %1 s)").arg(m_timeoutMs / 1000);
    return check;
}

QStringList K6HealthGate::failedNames(const QList<Check> &checks)
{
    QStringList names;
    for (const Check &check : checks) {
        if (!check.passed)
            names.append(check.name);
    }
    return names;
}

const K6HealthGate::Check *K6HealthGate::firstNewFailure(const QList<Check> &checks, const QSet<QString> &excused)
{
    for (const Check &check : checks) {
        if (!check.passed && !excused.contains(check.name))
            return &check;
    }
    return nullptr;
}

QString K6HealthGate::failureText(const Check &check)
{
    return check.name + QStringLiteral(": ") + check.output.trimmed();
}
