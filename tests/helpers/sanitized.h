#ifndef SANITIZED_H
#define SANITIZED_H

#include <QtGlobal>

// Whether this program, and so the service it starts from the same build, runs
// under AddressSanitizer or ThreadSanitizer, which make every request several
// times slower and the memory it takes larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool Sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif
#else
constexpr bool Sanitized = false;
#endif

#if defined(__SANITIZE_THREAD__)
constexpr bool ThreadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool ThreadSanitized = true;
#else
constexpr bool ThreadSanitized = false;
#endif
#else
constexpr bool ThreadSanitized = false;
#endif

// How long a client may wait for a quick answer while others keep the service
// busy: what the event loop needs between two turns, plus the sanitizers' toll.
constexpr qint64 QuickAnswerBoundMs = Sanitized || ThreadSanitized ? 500 : 100;

#endif
