#ifndef CTLCOMMANDS_H
#define CTLCOMMANDS_H

#include <QString>
#include <QStringList>

#include <cstdio>
#include <vector>

struct CtlCommandLine;

// What the shell can offer for a word: the listed words, or what only the
// shell can list.
enum class CtlValues { Nothing, Words, Files, Directories, AvailablePackages, InstalledPackages };

// One line of --help: what to type, and what it does. A '\n' in the text
// continues it on the next line.
struct CtlHelp
{
    const char *synopsis;
    const char *text;
};

// One command of sysrenewctl. Parsing, --help, shell completion and dispatch
// all read the table of these, so a new command is one entry.
struct CtlCommand
{
    const char *name;
    int leastArguments;
    int mostArguments;
    const char *usage; // printed when the arguments do not fit
    std::vector<CtlHelp> help;
    CtlValues firstArgument;
    QStringList firstArgumentWords; // when firstArgument is Words
    // Checks and reads the arguments beyond their number; sets the command
    // line's error when they are unusable. May be null.
    void (*readArguments)(CtlCommandLine &commandLine);
    // Runs the command; returns the exit status.
    int (*handler)(const CtlCommandLine &commandLine, FILE *out, FILE *err);
};

// One option of sysrenewctl, before or after the command.
struct CtlOption
{
    const char *name;
    const char *alias;    // another spelling, or null
    const char *argument; // the value it takes, or null for a switch
    const char *help;
    const char *command;  // the commands it is meant for, separated by spaces, or null: any
    CtlValues values;     // what its value completes to
    // Stores the option (and its value); sets the command line's error when
    // the value is unusable.
    void (*apply)(CtlCommandLine &commandLine, const QString &value);
};

const std::vector<CtlCommand> &ctlCommands();
const std::vector<CtlOption> &ctlOptions();
const CtlCommand *ctlCommand(const QString &name);
const CtlOption *ctlOption(const QString &name);
// Whether the option is meant for the command (null: no command yet).
bool ctlOptionFor(const CtlOption &option, const CtlCommand *command);
QString ctlUsage();

#endif
