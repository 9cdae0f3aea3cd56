#ifndef FUZZCHECK_H
#define FUZZCHECK_H

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// A property that does not hold aborts, which libFuzzer reports as a crash and keeps
// the input of; the detail is built only then, so checks cost nothing when they pass.
#define FUZZ_CHECK(condition, detail)                                  \
    do {                                                               \
        if (!(condition))                                              \
            fuzzCheckFailed(#condition, __FILE__, __LINE__, (detail)); \
    } while (false)

[[noreturn]] inline void fuzzCheckFailed(const char *condition, const char *file, int line, const QString &detail)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n%s\n", file, line, condition, detail.toUtf8().constData());
    std::fflush(stderr);
    std::abort();
}

inline QByteArray fuzzBytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), static_cast<int>(size));
}

// Choices a target makes beside the bytes it tests (where to cut a stream, which
// moment to start from) come from this generator seeded with a hash of the input,
// so that every byte of a seed stays data and a saved input replays exactly.
class FuzzChoices
{
public:
    explicit FuzzChoices(const QByteArray &input)
    {
        for (const char byte : input)
            m_state = (m_state ^ static_cast<uint8_t>(byte)) * 0x100000001b3ULL;
    }

    uint64_t next()
    {
        // splitmix64
        uint64_t z = (m_state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31U);
    }

    // A number from first to last, both included.
    int between(int first, int last)
    {
        const auto span = static_cast<uint64_t>(static_cast<int64_t>(last) - first + 1);
        return static_cast<int>(first + static_cast<int64_t>(next() % span));
    }

    bool chance(int percent) { return between(1, 100) <= percent; }

private:
    uint64_t m_state = 0xcbf29ce484222325ULL;
};

#endif
