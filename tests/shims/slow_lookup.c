// Preloaded into a program under test (LD_PRELOAD): name look-ups of chosen names take long.
//
//   TAVRILO_SLOW_LOOKUP_SUFFIX  names ending in this (case-insensitive) are slow, e.g. ".slow.test"
//   TAVRILO_SLOW_LOOKUP_MS      how long each such look-up takes (default 8000)
//
// A slow name answers, once its time has passed, as 127.0.0.1 would: a request that waits long
// enough still reaches a local server. Every other name is looked up as usual, at once.
//
// A test that runs with this library preloaded finds its counters with dlsym(): the slow
// look-ups started so far, those in progress now, and the most that were in progress at once
// (since the last reset of that figure).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

static int started, in_flight, peak;

int tavrilo_slow_lookups_started(void) { return __atomic_load_n(&started, __ATOMIC_SEQ_CST); }
int tavrilo_slow_lookups_in_flight(void) { return __atomic_load_n(&in_flight, __ATOMIC_SEQ_CST); }
int tavrilo_slow_lookups_peak(void) { return __atomic_load_n(&peak, __ATOMIC_SEQ_CST); }
void tavrilo_slow_lookups_reset_peak(void) {
  __atomic_store_n(&peak, tavrilo_slow_lookups_in_flight(), __ATOMIC_SEQ_CST);
}

static int is_slow(const char* node) {
  const char* suffix = getenv("TAVRILO_SLOW_LOOKUP_SUFFIX");
  if (node == NULL || suffix == NULL || *suffix == '\0') return 0;
  size_t n = strlen(node), s = strlen(suffix);
  return n >= s && strcasecmp(node + n - s, suffix) == 0;
}

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  static getaddrinfo_fn real = NULL;
  if (real == NULL) real = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  if (is_slow(node)) {
    const char* ms = getenv("TAVRILO_SLOW_LOOKUP_MS");
    __atomic_add_fetch(&started, 1, __ATOMIC_SEQ_CST);
    int now = __atomic_add_fetch(&in_flight, 1, __ATOMIC_SEQ_CST);
    int seen = __atomic_load_n(&peak, __ATOMIC_SEQ_CST);
    while (now > seen && !__atomic_compare_exchange_n(&peak, &seen, now, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
    sleep_ms(ms != NULL ? atol(ms) : 8000);
    __atomic_sub_fetch(&in_flight, 1, __ATOMIC_SEQ_CST);
    return real("127.0.0.1", service, hints, res);
  }
  return real(node, service, hints, res);
}
