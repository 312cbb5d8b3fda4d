// Preloaded into a program under test (LD_PRELOAD): every fsync and fdatasync takes long, as on
// a worn SD card.
//
//   TAVRILO_SLOW_FSYNC_MS   how long each call waits before it does its work (default 300)
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

typedef int (*sync_fn)(int);

static void wait_a_while(void) {
  const char* v = getenv("TAVRILO_SLOW_FSYNC_MS");
  long ms = v != NULL ? atol(v) : 300;
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

int fsync(int fd) {
  static sync_fn real = NULL;
  if (real == NULL) real = (sync_fn)dlsym(RTLD_NEXT, "fsync");
  wait_a_while();
  return real(fd);
}

int fdatasync(int fd) {
  static sync_fn real = NULL;
  if (real == NULL) real = (sync_fn)dlsym(RTLD_NEXT, "fdatasync");
  wait_a_while();
  return real(fd);
}
