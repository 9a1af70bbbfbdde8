// Hand-overs between threads that a library we do not build orders with synchronisation of its
// own (GLib's main context guards its sources with a futex), told to ThreadSanitizer, which cannot
// see that synchronisation. They do nothing in other builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define TALVORA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TALVORA_THREAD_SANITIZER 1
#endif
#endif

#ifdef TALVORA_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace talvora::platform {

// On the handing thread, before `token` goes to the library: what this thread did so far is
// visible to the thread that takes it over.
inline void hand_over(void* token) {
#ifdef TALVORA_THREAD_SANITIZER
  __tsan_release(token);
#else
  (void)token;
#endif
}

// On the receiving thread, as the library gives `token` back.
inline void take_over(void* token) {
#ifdef TALVORA_THREAD_SANITIZER
  __tsan_acquire(token);
#else
  (void)token;
#endif
}

}  // namespace talvora::platform
