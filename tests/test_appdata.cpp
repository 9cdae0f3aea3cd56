/*
 * Checks how command-line words become a map of options and how a JSON configuration fills a
 * K6Settings object. The first test runs a table of word lists through cmdArguments and compares
 * the resulting hashes as ordered maps. The other two give readConfig a complete object, then
 * objects whose keys are absent or hold unusable values, and read the fields back. Together they
 * pin which strings are trimmed and which defaults apply.
 */
#include "appdata.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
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
        // Both sides go through options(), so hash order plays no part, and an option without a
        // value must be present with an empty string rather than be absent.
        EXPECT_EQ(options(cmdArguments(c.arguments)), options(c.expected));
    }
}

TEST(K6Settings, ReadsEveryKeyOfTheConfiguration)
{
    K6Settings settings;
    settings.readConfig(QJsonObject{{"debug", "Yes"},
                                    {"locallisten", " /run/a.sock "},
                                    {"appname", " webui "},
                                    {"anotherlisten", " /run/b.sock "},
                                    {"kevalog", " /var/lib/k.db "},
                                    {"cachedir", "/var/cache/x"},
                                    {"preinstall", QJsonArray{"a", " ", "b"}},
                                    {"history", " /var/h "},
                                    {"allowunauthenticated", 1},
                                    {"ntpserver", " ntp.local "}});
    EXPECT_TRUE(settings.debug);
    // Only the application name, the event-log path and the time server are trimmed.
    EXPECT_EQ(settings.localListen, " /run/a.sock ");
    EXPECT_EQ(settings.appName, "webui");
    EXPECT_EQ(settings.anotherListen, " /run/b.sock ");
    EXPECT_EQ(settings.kevaLog, "/var/lib/k.db");
    // The queue file is derived from cachedir: the directory, a slash and the fixed name
    // upgrades.json.
    EXPECT_EQ(settings.queueFile(), "/var/cache/x/upgrades.json");
    // The blank entry stays in the list: elements are neither trimmed nor dropped.
    EXPECT_EQ(settings.preinstall, (QStringList{"a", " ", "b"}));
    EXPECT_EQ(settings.historyFile, " /var/h ");
    // The number 1 counts as true, as 0 counts as false in the next test.
    EXPECT_TRUE(settings.allowUnauthenticated);
    EXPECT_EQ(settings.ntpServer, "ntp.local");
}

TEST(K6Settings, MissingOrMistypedKeysKeepTheDefaults)
{
    // The empty object leaves the keys out; the second holds values of the wrong JSON type or
    // without a usable meaning. Both must end in the same state.
    for (const QJsonObject &config :
         {QJsonObject(), QJsonObject{{"debug", "maybe"},        {"locallisten", 5},      {"appname", true},
                                     {"cachedir", QJsonArray()}, {"preinstall", "tinya"}, {"allowunauthenticated", 0},
                                     {"ntpserver", "  "}}}) {
        // A new object for each configuration, so that nothing read from the first can carry over
        // to the second.
        K6Settings settings;
        settings.readConfig(config);
        EXPECT_FALSE(settings.debug);
        EXPECT_EQ(settings.localListen, "");
        EXPECT_EQ(settings.appName, "");
        EXPECT_EQ(settings.queueFile(), "/keva/etc/installer/upgrades.json");
        EXPECT_TRUE(settings.preinstall.isEmpty());
        EXPECT_FALSE(settings.allowUnauthenticated);
        // A name made of blanks is trimmed to nothing and then counts as missing.
        EXPECT_EQ(settings.ntpServer, "pool.ntp.org");
    }
}
