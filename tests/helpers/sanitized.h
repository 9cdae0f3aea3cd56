#ifndef SANITIZED_H
#define SANITIZED_H

// Whether this program, and so the service it starts from the same build, runs
// under AddressSanitizer, which makes every request several times slower.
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

#endif
