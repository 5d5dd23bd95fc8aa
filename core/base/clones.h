// Function multi-versioning for hot loops: a function marked with PLATTERHAND_CLONES("avx2",
// "default") is built once per instruction set and the best is picked at load time.
// ThreadSanitizer instruments the load-time resolver and crashes in it, so a TSan build gets the
// baseline version only.
#pragma once

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLATTERHAND_NO_CLONES 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define PLATTERHAND_NO_CLONES 1
#endif

#if defined(__x86_64__) && defined(__GNUC__) && !defined(PLATTERHAND_NO_CLONES)
#define PLATTERHAND_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#else
#define PLATTERHAND_CLONES(...)
#endif
