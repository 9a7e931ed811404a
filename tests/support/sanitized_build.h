// Sanitizer builds run several times slower and keep shadow memory beside
// the program's own: a bound on work is stretched by `kSlowdown`, and a bound
// on memory holds only in a plain build.
#pragma once

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kInstrumented = true;
inline constexpr int kSlowdown = 10;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr bool kInstrumented = true;
inline constexpr int kSlowdown = 3;
#else
inline constexpr bool kInstrumented = false;
inline constexpr int kSlowdown = 1;
#endif
