#ifndef K6QUEUERECORD_H
#define K6QUEUERECORD_H

#include <QJsonObject>
#include <QString>

#include <optional>

// One package of the work queue. A key absent from the file stays absent when
// the record is written back, so every field knows whether it is set; keys the
// engine does not know are kept as they were read.
struct K6QueueRecord
{
    std::optional<QString> package;
    std::optional<QString> version;
    std::optional<int> action;
    std::optional<int> step;
    std::optional<int> exec;
    std::optional<int> rate;
    std::optional<int> state;
    std::optional<int> installed;
    QJsonObject other;

    // Values of the known keys are converted as every reader of the file
    // converts them (toInt, toString).
    static K6QueueRecord fromJson(const QJsonObject &object);
    QJsonObject toJson() const;

    QString packageName() const { return package.value_or(QString()); }
    QString versionText() const { return version.value_or(QString()); }

    bool operator==(const K6QueueRecord &other) const { return toJson() == other.toJson(); }
    bool operator!=(const K6QueueRecord &other) const { return !(*this == other); }
};

#endif
