#include "appdata.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// An ordered standard map so that a failure prints the options readably.
std::map<std::string, std::string> options(const QHash<QString, QString> &hash)
{
    std::map<std::string, std::string> result;
    for (auto it = hash.cbegin(); it != hash.cend(); ++it)
        result.emplace(it.key().toStdString(), it.value().toStdString());
    return result;
}

} // namespace

TEST(CmdArguments, ParsesOptionsAndValues)
{
    const struct {
        const char *label;
        QStringList arguments;
        QHash<QString, QString> expected;
    } cases[] = {
        {"program only", {"prog"}, {}},
        {"later value wins", {"prog", "--etcdir", "/tmp/x", "--etcdir", "/tmp/y"}, {{"--etcdir", "/tmp/y"}}},
        {"option without value", {"prog", "--etcdir"}, {{"--etcdir", ""}}},
        {"stray words ignored", {"prog", "foo", "--etcdir", "/tmp/x", "bar"}, {{"--etcdir", "/tmp/x"}}},
        // A value never starts with a dash, so "-a" is an option of its own.
        {"short and long options", {"prog", "-a", "--b", "v"}, {{"-a", ""}, {"--b", "v"}}},
        {"no inline value syntax", {"prog", "--etcdir=/x"}, {{"--etcdir=/x", ""}}},
        {"program path is not a value", {"/usr/bin/prog", "--debug"}, {{"--debug", ""}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(options(cmdArguments(c.arguments)), options(c.expected));
    }
}
