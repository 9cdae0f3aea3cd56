#ifndef SANITIZED_H
#define SANITIZED_H

#include <QtGlobal>

// Whether this program, and so the service it starts from the same build, runs
// under AddressSanitizer or ThreadSanitizer, which make every request several
// times slower and the memory it takes larger. GCC says so by macros, clang by
// __has_feature.
#if defined(__has_feature)
#define SANITIZER_FEATURE(name) __has_feature(name)
#else
#define SANITIZER_FEATURE(name) 0
#endif

#if defined(__SANITIZE_ADDRESS__) || SANITIZER_FEATURE(address_sanitizer)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif

#if defined(__SANITIZE_THREAD__) || SANITIZER_FEATURE(thread_sanitizer)
constexpr bool ThreadSanitized = true;
#else
constexpr bool ThreadSanitized = false;
#endif

// How long a client may wait for a quick answer while others keep the service
// busy: what the event loop needs between two turns, plus the sanitizers' toll.
constexpr qint64 QuickAnswerBoundMs = Sanitized || ThreadSanitized ? 500 : 100;

#endif
