// The progress of an apt run, read from its terminal output as the polls see it: a
// growing prefix, cut where the input says. Whatever the output, the rate starts
// above 0, never falls and never passes 100, and the readers of apt's lines count
// exactly the lines they are meant to.
#include "fuzzcheck.h"

#include "k6aptprogress.h"
#include "k6common.h"

#include <algorithm>

namespace {

QStringList linesOf(const QByteArray &output)
{
    const int nul = output.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? output : output.left(nul)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

int countStarting(const QStringList &lines, const QString &start)
{
    return int(std::count_if(lines.cbegin(), lines.cend(), [&](const QString &line) { return line.startsWith(start); }));
}

void checkLineReaders(const QByteArray &output)
{
    const QStringList lines = linesOf(output);
    QString package = QStringLiteral("stale");
    FUZZ_CHECK(K6Common::aptUnpacking(package, lines) == countStarting(lines, QStringLiteral("Unpacking ")), package);
    FUZZ_CHECK(!package.contains(QLatin1Char(' ')), package);
    package = QStringLiteral("stale");
    FUZZ_CHECK(K6Common::aptSettingUp(package, lines) == countStarting(lines, QStringLiteral("Setting up ")), package);
    FUZZ_CHECK(!package.contains(QLatin1Char(' ')), package);

    int amount = -12345;
    if (!K6Common::aptAmounts(amount, lines))
        FUZZ_CHECK(amount == -12345, QString::number(amount));

    int percent = -12345;
    package = QStringLiteral("stale");
    const bool reading = K6Common::aptDownloading(percent, package, output);
    FUZZ_CHECK(reading == output.contains("(Reading database ... "), package);
    // The percentage is read from at most three bytes in front of "% [".
    FUZZ_CHECK(percent >= -99 && percent <= 999, QString::number(percent));
    FUZZ_CHECK(!package.contains(QLatin1Char(' ')), package);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray output = fuzzBytes(data, size);
    checkLineReaders(output);

    FuzzChoices choices(output);
    K6AptProgress machine;
    int previous = 0;
    int end = 0;
    int pollsAtTheEnd = 0;
    // After apt has ended, the last polls see the whole output again.
    while (pollsAtTheEnd < 4) {
        if (end < output.size())
            end += choices.chance(20) ? 1 : choices.between(1, std::min(output.size() - end, 4096));
        else
            ++pollsAtTheEnd;
        const int rate = machine.step(output.left(end));
        FUZZ_CHECK(rate == machine.rate(), QString::number(rate));
        FUZZ_CHECK(rate >= std::max(previous, 1) && rate <= 100,
                   QStringLiteral("rate %1 after %2 at byte %3").arg(rate).arg(previous).arg(end));
        previous = rate;
    }
    return 0;
}
