/* The leak check of the sanitizer builds, for a process that does not end
 * through exit handlers (ended by SIGKILL or SIGTERM from outside, or leaving
 * through _exit): such a process never reaches LeakSanitizer's check at exit,
 * so it runs one where its work is done. Nothing in other builds. Usable
 * from C (the forwarding daemon) and C++. */
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define OLVU_LEAK_CHECKED 1
#endif
#endif
#if !defined(OLVU_LEAK_CHECKED) && defined(__SANITIZE_ADDRESS__)
#define OLVU_LEAK_CHECKED 1
#endif

#ifdef OLVU_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
/* Reports every leak found now (a report file where log_path says) and goes
 * on; the process's own end is unchanged. */
static inline void olvu_leak_check(void) { (void)__lsan_do_recoverable_leak_check(); }
#else
static inline void olvu_leak_check(void) {}
#endif
