/*
 * Converts a queue entry between its JSON object and a record of optional fields. Reading moves
 * each known key out of a copy of the object into its field, and what is left over stays in the
 * record. Writing starts from that remainder and adds the fields that are set, under the same
 * keys.
 */
#include "k6queuerecord.h"

#include "yb2core/yb2utils.h"

namespace {

const QString PackageKey = QStringLiteral("package");
const QString VersionKey = QStringLiteral("version");
const QString ActionKey = QStringLiteral("action");
const QString StepKey = QStringLiteral("step");
const QString ExecKey = QStringLiteral("exec");
const QString RateKey = QStringLiteral("rate");
const QString StateKey = QStringLiteral("state");
const QString InstalledKey = QStringLiteral("installed");

template <typename T, typename Convert>
std::optional<T> take(QJsonObject &object, const QString &key, Convert convert)
{
    const auto found = object.constFind(key);
    if (found == object.constEnd())
        return std::nullopt;
    // Converted before the key is removed, since the removal invalidates the iterator.
    const T value = convert(found.value());
    object.remove(key);
    return value;
}

template <typename T>
void put(QJsonObject &object, const QString &key, const std::optional<T> &value)
{
    // Only an unset field is skipped; an empty string or a 0 is still written.
    if (value)
        object.insert(key, *value);
}

} // namespace

K6QueueRecord K6QueueRecord::fromJson(const QJsonObject &object)
{
    K6QueueRecord record;
    // Starts as the full object and shrinks with each take(): from "package", "step" and "note",
    // only "note" remains.
    record.other = object;
    const auto text = [](const QJsonValue &value) { return toString(value); };
    const auto number = [](const QJsonValue &value) { return toInt(value); };
    record.package = take<QString>(record.other, PackageKey, text);
    record.version = take<QString>(record.other, VersionKey, text);
    record.action = take<int>(record.other, ActionKey, number);
    record.step = take<int>(record.other, StepKey, number);
    record.exec = take<int>(record.other, ExecKey, number);
    record.rate = take<int>(record.other, RateKey, number);
    record.state = take<int>(record.other, StateKey, number);
    record.installed = take<int>(record.other, InstalledKey, number);
    return record;
}

QJsonObject K6QueueRecord::toJson() const
{
    QJsonObject object = other;
    put(object, PackageKey, package);
    put(object, VersionKey, version);
    put(object, ActionKey, action);
    put(object, StepKey, step);
    put(object, ExecKey, exec);
    put(object, RateKey, rate);
    put(object, StateKey, state);
    put(object, InstalledKey, installed);
    return object;
}
