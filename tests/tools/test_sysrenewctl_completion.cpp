// The bash completion script, driven by sysrenewctl's own command table.
#include "ctlcommands.h"
#include "hxprotocol.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace {

// What the completion offers for the words typed so far, the last being the
// one under the cursor. bash-completion's helpers are stood in for: the
// script's own part is what is tested.
QStringList completions(const QStringList &typed)
{
    // Each word goes in single quotes, so bash takes it literally and an empty word still counts
    // as an array element: {""} becomes " ''", a cursor on a word not yet begun. The words
    // themselves must hold no single quote.
    QString words;
    for (const QString &word : typed)
        words += QStringLiteral(" '%1'").arg(word);
    // The helper functions are defined before the script is sourced and called. The words replace
    // %1 behind the program name: for {"log", "--l"}, COMP_WORDS has three elements and COMP_CWORD
    // is 2, so cur is "--l" and prev is "log".
    const QString script = QStringLiteral(
        "_init_completion() { words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD; cur=${words[cword]};"
        " prev=${words[cword-1]}; }\n"
        "_filedir() { COMPREPLY=(:filedir \"$@\"); }\n"
        "source '" SYSRENEW_SOURCE_DIR "/tools/completion/sysrenewctl' || exit 1\n"
        "complete -p sysrenewctl >/dev/null || exit 1\n"
        "COMP_WORDS=('" SYSRENEWCTL_BINARY "'%1); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
        "_sysrenewctl '" SYSRENEWCTL_BINARY "' \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
                               .arg(words);
    QProcess bash;
    bash.start(QStringLiteral("bash"), {QStringLiteral("--norc"), QStringLiteral("-c"), script});
    EXPECT_TRUE(bash.waitForFinished(30000));
    // The status is that of the final printf unless an "exit 1" came first: the script could not
    // be sourced, or it registered no completion for sysrenewctl.
    EXPECT_EQ(bash.exitCode(), 0) << bash.readAllStandardError().constData();
    // With an empty COMPREPLY, printf still writes one newline; skipping empty parts turns that
    // into an empty list.
    return QString::fromUtf8(bash.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

TEST(SysrenewctlCompletion, OffersExactlyTheTablesCommands)
{
    QStringList commands;
    for (const CtlCommand &command : ctlCommands())
        commands.append(QLatin1String(command.name));
    // Lists compare in order, so the script must offer the commands in the table's order, with
    // none missing or added.
    EXPECT_EQ(completions({""}), commands);
    // "/tmp" is the value of --etcdir and must not be taken for the command; "in" is then
    // completed as one.
    EXPECT_EQ(completions({"--json", "--etcdir", "/tmp", "in"}), (QStringList{"info", "installed"}));
}

TEST(SysrenewctlCompletion, OffersEachCommandsOwnOptionsAndArguments)
{
    const QStringList upgrade = completions({"upgrade", "--"});
    EXPECT_TRUE(upgrade.contains("--follow") && upgrade.contains("--no-follow") && upgrade.contains("--socket"))
        << upgrade.join(' ').toStdString();
    EXPECT_FALSE(upgrade.contains("--limit"));
    // Before a command is typed, an option that belongs to upgrade is not offered.
    EXPECT_FALSE(completions({"--"}).contains("--follow"));
    EXPECT_EQ(completions({"log", "--l"}), QStringList{"--limit"});
    EXPECT_EQ(completions({"history", "--l"}), QStringList{"--limit"});

    QStringList protocol;
    for (const char *name : HXProtocol::Cmd::All)
        protocol.append(QLatin1String(name));
    EXPECT_EQ(completions({"call", ""}), protocol);
    EXPECT_EQ(completions({"schedule", "s"}), (QStringList{"show", "set"}));
    // ":filedir" is what the _filedir defined above leaves behind, so it shows that the script
    // handed over to path completion; "-d" is the argument that asks for directories only.
    EXPECT_EQ(completions({"--socket", "/r"}), QStringList{":filedir"});
    EXPECT_EQ(completions({"--etcdir", "/r"}), (QStringList{":filedir", "-d"}));
    EXPECT_TRUE(completions({"status", ""}).isEmpty());
}
