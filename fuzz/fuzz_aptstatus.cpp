// The status lines of a batch install, read as the polls see them: a growing
// prefix, cut where the input says. Whatever the lines, the rates stay within
// 0..100, the whole run's rate never falls, and what dpkg is known to have
// configured only grows.
#include "fuzzcheck.h"

#include "k6aptstatus.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray status = fuzzBytes(data, size);
    FuzzChoices choices(status);
    K6AptStatus::Progress previous;
    int end = 0;
    while (end < status.size()) {
        end += choices.between(1, std::min(status.size() - end, 512));
        const K6AptStatus::Progress progress = K6AptStatus::of(status.left(end));
        FUZZ_CHECK(progress.rate >= previous.rate && progress.rate <= 100,
                   QStringLiteral("rate %1 after %2 at byte %3").arg(progress.rate).arg(previous.rate).arg(end));
        FUZZ_CHECK(progress.packageRate >= 0 && progress.packageRate <= 100, QString::number(progress.packageRate));
        FUZZ_CHECK(!progress.package.contains(QLatin1Char(':')) && !progress.package.contains(QLatin1Char('\n')),
                   progress.package);
        FUZZ_CHECK(progress.installed.mid(0, previous.installed.size()) == previous.installed,
                   progress.installed.join(QLatin1Char(' ')));
        QStringList distinct = progress.installed;
        FUZZ_CHECK(distinct.removeDuplicates() == 0, progress.installed.join(QLatin1Char(' ')));
        FUZZ_CHECK(progress.errors >= previous.errors, QString::number(progress.errors));
        previous = progress;
    }
    return 0;
}
