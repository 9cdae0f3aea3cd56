#ifndef CTLCOMPLETION_H
#define CTLCOMPLETION_H

#include "ctlcommands.h"

#include <QStringList>

#include <cstdio>

// Shell completion, read from the command table so that it never lags behind
// the commands. The bash completion script runs
//   sysrenewctl --complete INDEX WORD...
// with the words typed so far, the program's name first, and the index of the
// word under the cursor. The program prints the words that fit there, one a
// line, or one line naming what only the shell can list: ":files",
// ":directories", ":available-packages" or ":installed-packages".
class CtlCompletion
{
public:
    static constexpr char Option[] = "--complete";

    struct Offer
    {
        CtlValues values = CtlValues::Nothing;
        QStringList words; // when values is Words
    };

    static Offer offer(const QStringList &words, int index);
    // arguments: INDEX WORD...; returns the exit status.
    static int run(const QStringList &arguments, FILE *out, FILE *err);
};

#endif
