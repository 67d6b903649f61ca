// Test-only, preloaded into the client by the soak run: a thread that
// answers each connection on the socket named by NORLA_SOAK_HEAP_SOCKET with
// the bytes the allocator has handed out ("heap N\n"), so that the heap in
// use can be sampled from outside. Only the client takes part: every other
// program that inherits the preload (the browser, the stand-ins) finds its
// executable's name does not match and does nothing. The variable is taken
// out of the environment, so the client's children never see it.
#define _GNU_SOURCE
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static struct sockaddr_un probe_address;

static void* serve(void* arg) {
  int listener = (int)(long)arg;
  for (;;) {
    int c = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (c < 0) continue;
    struct mallinfo2 m = mallinfo2();
    char line[96];
    int n = snprintf(line, sizeof line, "heap %zu free %zu\n", m.uordblks + m.hblkhd, m.fordblks);
    if (n > 0) (void)!write(c, line, (size_t)n);
    close(c);
  }
  return NULL;
}

__attribute__((constructor)) static void start_probe(void) {
  const char* path = getenv("NORLA_SOAK_HEAP_SOCKET");
  const char* wanted = getenv("NORLA_SOAK_HEAP_PROGRAM");
  if (!path || !wanted) return;
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = '\0';
  const char* base = strrchr(exe, '/');
  if (strcmp(base ? base + 1 : exe, wanted) != 0) return;
  if (strlen(path) >= sizeof probe_address.sun_path) return;
  probe_address.sun_family = AF_UNIX;
  strcpy(probe_address.sun_path, path);
  unsetenv("NORLA_SOAK_HEAP_SOCKET");
  unsetenv("NORLA_SOAK_HEAP_PROGRAM");
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return;
  unlink(probe_address.sun_path);
  if (bind(listener, (struct sockaddr*)&probe_address, sizeof probe_address) != 0 || listen(listener, 4) != 0) {
    close(listener);
    return;
  }
  pthread_t thread;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  if (pthread_create(&thread, &attr, serve, (void*)(long)listener) != 0) close(listener);
  pthread_attr_destroy(&attr);
}
