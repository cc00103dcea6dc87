// The two calls made into glibc's allocator itself: its figures and handing free memory back.
#pragma once

#include <malloc.h>

namespace base {

namespace detail {

// glibc sets its allocator up at the first call into it. That is normally the first malloc,
// made before any thread starts. When another allocator has replaced malloc (a sanitizer,
// jemalloc), the first call into glibc's may be one of the two below, made on two threads at
// once, and glibc's set-up is not safe to run twice at once: the first call is made here, once,
// under a static's guard.
inline void glibcHeapSetUp() {
    static const bool ready = (::mallinfo2(), true);
    (void)ready;
}

}  // namespace detail

// glibc's figures, summed over all its arenas; all zero when another allocator is in use.
inline struct mallinfo2 glibcHeapInfo() {
    detail::glibcHeapSetUp();
    return ::mallinfo2();
}

// Hands glibc's free memory back to the system, from the top of every arena and from whole
// free pages inside them.
inline void glibcHeapTrim() {
    detail::glibcHeapSetUp();
    ::malloc_trim(0);
}

}  // namespace base
