/*
 * Works out what fits the word under the cursor and prints it for the shell script. run checks the
 * index and hands the words to offer, which looks first for an option still waiting for its value,
 * then for the command, and then picks between options, command names and the command's first
 * argument. The answer is either words, printed one a line, or a kind that ShellLists turns into a
 * marker line. No state is kept between calls.
 */
#include "ctlcompletion.h"

#include "ctlcommandline.h"

namespace {

// What only the shell can list, as the completion script reads it.
const struct ShellList
{
    CtlValues values;
    const char *line;
} ShellLists[] = {
    {CtlValues::Files, ":files"},
    {CtlValues::Directories, ":directories"},
    {CtlValues::AvailablePackages, ":available-packages"},
    {CtlValues::InstalledPackages, ":installed-packages"},
};

// The options meant for every command, and those of the given one.
CtlCompletion::Offer options(const CtlCommand *command)
{
    CtlCompletion::Offer offer{CtlValues::Words, {}};
    for (const CtlOption &option : ctlOptions()) {
        if (option.command && !ctlOptionFor(option, command))
            continue;
        if (option.alias)
            offer.words.append(QLatin1String(option.alias));
        offer.words.append(QLatin1String(option.name));
    }
    return offer;
}

bool hasOwnOptions(const CtlCommand &command)
{
    for (const CtlOption &option : ctlOptions()) {
        if (option.command && ctlOptionFor(option, &command))
            return true;
    }
    return false;
}

} // namespace

CtlCompletion::Offer CtlCompletion::offer(const QStringList &words, int index)
{
    // The index may be one past the last word, when the cursor stands on a word not yet begun.
    // value() then gives an empty string, where at() would be out of range.
    const QString current = words.value(index);
    const CtlOption *previous = index >= 2 ? ctlOption(words.at(index - 1)) : nullptr;
    if (previous && previous->argument)
        return {previous->values, {}};

    // The command is the first word that is neither an option nor its value.
    int at = 0;
    // An option that takes a value moves i past that value too, so the value is not mistaken for
    // the command. 0 can mean "none found" because word 0 is the program's name.
    for (int i = 1; i < index && at == 0; ++i) {
        const CtlOption *option = ctlOption(words.at(i));
        if (option && option->argument)
            ++i;
        else if (!words.at(i).startsWith(QLatin1Char('-')))
            at = i;
    }
    if (at == 0) {
        if (current.startsWith(QLatin1Char('-')))
            return options(nullptr);
        Offer commands{CtlValues::Words, {}};
        for (const CtlCommand &command : ctlCommands())
            commands.words.append(QLatin1String(command.name));
        return commands;
    }

    const CtlCommand *command = ctlCommand(words.at(at));
    if (current.startsWith(QLatin1Char('-')))
        return options(command);
    if (!command)
        return {};
    // Offered directly after the command: with the command at 1, index 2 qualifies and index 3
    // does not.
    if (index == at + 1 && command->firstArgument != CtlValues::Nothing)
        return {command->firstArgument, command->firstArgumentWords};
    // A command that takes only options offers them unasked.
    if (command->mostArguments == 0 && hasOwnOptions(*command))
        return options(command);
    return {};
}

int CtlCompletion::run(const QStringList &arguments, FILE *out, FILE *err)
{
    bool ok = false;
    const int index = arguments.value(0).toInt(&ok);
    if (!ok || index < 1 || index > arguments.size() - 1) {
        fprintf(err, "sysrenewctl: usage: sysrenewctl %s INDEX WORD...\n", Option);
        return ExitUsage;
    }
    const Offer found = offer(arguments.mid(1), index);
    for (const QString &word : found.words)
        fprintf(out, "%s\n", qUtf8Printable(word));
    for (const ShellList &list : ShellLists) {
        if (list.values == found.values)
            fprintf(out, "%s\n", list.line);
    }
    return ExitOk;
}
