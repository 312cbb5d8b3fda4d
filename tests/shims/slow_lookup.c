// Preloaded into a program under test (LD_PRELOAD): name look-ups of chosen names take long.
//
//   TAVRILO_SLOW_LOOKUP_SUFFIX  names ending in this (case-insensitive) are slow, e.g. ".slow.test"
//   TAVRILO_SLOW_LOOKUP_MS      how long each such look-up takes (default 8000)
//
// A slow name answers, once its time has passed, as 127.0.0.1 would: a request that waits long
// enough still reaches a local server. Every other name is looked up as usual, at once.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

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
    sleep_ms(ms != NULL ? atol(ms) : 8000);
    return real("127.0.0.1", service, hints, res);
  }
  return real(node, service, hints, res);
}
