// The reason of a failed package command, read from whatever apt may print: the
// code is always one of the known ones, the message short, plain text of at most
// three lines, and a command cut by its time limit is never blamed on anything
// that did not keep it waiting.
#include "fuzzcheck.h"

#include "k6failurereason.h"

namespace {

bool plain(const QString &text)
{
    return !text.contains(QChar(0x1b)) && !text.contains(QLatin1Char('\r'));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray output = fuzzBytes(data, size);
    FuzzChoices choices(output);
    const int exitStatus = choices.between(-1, 255);
    const bool timedOut = choices.chance(25);

    const K6FailureReason reason = K6FailureReason::of(output, exitStatus, timedOut);
    FUZZ_CHECK(K6FailureReason::codes().contains(reason.code), reason.code);
    FUZZ_CHECK(!reason.message.isEmpty() && reason.message.size() <= K6FailureReason::MessageLimit, reason.message);
    FUZZ_CHECK(reason.message.count(QLatin1Char('\n')) <= 2 && plain(reason.message), reason.message);
    if (timedOut) {
        static const QStringList waiting{QStringLiteral("lock"), QStringLiteral("conffile"), QStringLiteral("timeout")};
        FUZZ_CHECK(waiting.contains(reason.code), reason.code);
    }

    for (const QString &line : K6FailureReason::screenLines(output))
        FUZZ_CHECK(!line.isEmpty() && line == line.trimmed() && !line.contains(QLatin1Char('\n')) && plain(line), line);
    return 0;
}
