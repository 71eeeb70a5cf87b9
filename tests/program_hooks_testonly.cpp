// Test-only library that the program tests preload into `encode` and
// `Wendrel` (LD_PRELOAD) to make something happen at an exact point of a run:
// a signal raised inside a given call, a second signal inside the cut of an
// output, a console that does not take the stop line until main's thread has
// finished with its workers. Configured by the environment; without it every
// wrapped call is the plain one.
//
//   VOSK_HOOK_SIGNAL=n            the signal raised at VOSK_HOOK_RAISE_AT
//   VOSK_HOOK_RAISE_AT=
//     size:PATH:BYTES             after the fwrite or fflush that leaves the
//                                 file at PATH holding at least BYTES bytes;
//                                 in a program with threads the caller then
//                                 waits until the thread that waits for the
//                                 stop signals (the one that calls sigwait)
//                                 waits for a lock (the signal has been taken,
//                                 and its handling waits for the write)
//     open:PATH                   right after an open that creates PATH
//                                 (O_CREAT) returns its descriptor; the caller
//                                 then waits until that thread waits for a
//                                 lock (the stop waits for the creation), or
//                                 for good when it never does
//     fdopen                      right after fdopen; the calling thread then
//                                 waits for good (the signal lands between the
//                                 open of an output and anything after it)
//     fclose-stdout               right after fclose(stdout)
//   VOSK_HOOK_SECOND_SIGNAL=n     raised right before the first ftruncate to a
//                                 length above 0 (a cut back to whole blocks)
//   VOSK_HOOK_SLOW_CUT=n          the first ftruncate to a length above 0 made
//                                 by the thread that waits for the stop signals
//                                 (the stop's first cut back) returns only once
//                                 the process has at most n threads
//   VOSK_HOOK_WATCHER=hold-until-main-ends
//                                 the first sigwait waits until a stop signal
//                                 is pending and main's thread, having
//                                 returned from a pthread_join with no thread
//                                 but itself and the caller left, sleeps
//   VOSK_HOOK_CONSOLE=hold-stop-line
//                                 a write to descriptor 2 of a text holding
//                                 "interrupted" waits until main's thread has
//                                 returned from a pthread_join or waits in
//                                 pause(), no other thread but the writer is
//                                 left, and main's thread sleeps
// Each signal is raised once, with kill() on the whole process.
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

int EnvInt(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : 0;
}

bool SettingIs(const char* name, const char* what) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, what) == 0;
}

bool RaiseAtIs(const char* what) { return SettingIs("VOSK_HOOK_RAISE_AT", what); }

std::atomic<bool> g_raised{false};
std::atomic<bool> g_secondRaised{false};
std::atomic<bool> g_cutSlowed{false};
std::atomic<bool> g_watcherHeld{false};
std::atomic<int> g_mainJoins{0};
std::atomic<pid_t> g_watcher{0};  // the thread that waits for the stop signals

void Pause() {
  const timespec t = {0, 1000000};  // 1 ms between looks
  ::nanosleep(&t, nullptr);
}

void RaiseOnce(std::atomic<bool>& flag, int signal) {
  if (signal > 0 && !flag.exchange(true)) ::kill(::getpid(), signal);
}

pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Calls `visit(tid)` for every thread of the process; returns their count.
template <class Visit>
int ForEachThread(Visit visit) {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    n += 1;
    visit(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  ::closedir(dir);
  return n;
}

// The first field of /proc/self/task/TID/FILE after its name's closing
// parenthesis (stat: the state letter), or of the whole file (syscall: the
// number of the call the thread waits in, or "running").
bool ReadTaskFile(pid_t tid, const char* file, char* text, size_t size) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/self/task/%d/%s", static_cast<int>(tid), file);
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return false;
  const size_t n = std::fread(text, 1, size - 1, f);
  std::fclose(f);
  text[n] = 0;
  return true;
}

// The number of threads of the process.
int ThreadCount() {
  return ForEachThread([](pid_t) {});
}

char ThreadState(pid_t tid) {
  char text[512];
  if (!ReadTaskFile(tid, "stat", text, sizeof(text))) return 0;
  const char* close = std::strrchr(text, ')');
  return close != nullptr && close[1] == ' ' ? close[2] : 0;
}

bool WaitsForALock(pid_t tid) {
  char text[256];
  return ReadTaskFile(tid, "syscall", text, sizeof(text)) && std::atoi(text) == SYS_futex &&
         std::strncmp(text, "running", 7) != 0 && ThreadState(tid) == 'S';
}

bool WaitsInPause(pid_t tid) {
  char text[256];
  return ReadTaskFile(tid, "syscall", text, sizeof(text)) && std::strncmp(text, "running", 7) != 0 &&
         std::atoi(text) == SYS_pause && ThreadState(tid) == 'S';
}

// Until the thread that waits for the stop signals (once it has begun to)
// waits for a lock: it has taken the signal, and its stop waits for the
// caller.
void WaitUntilTheWatcherWaitsForALock() {
  for (;;) {
    const pid_t watcher = g_watcher.load();
    if (watcher != 0 && watcher != ThreadId() && WaitsForALock(watcher)) return;
    Pause();
  }
}

// In a program with threads, after raising the signal: until the stop waits
// for the caller's write.
void WaitUntilTheSignalWaitsForThisWrite() {
  if (ThreadId() == ::getpid()) return;
  WaitUntilTheWatcherWaitsForALock();
}

// After an open: the open hook.
void AfterOpen(const char* path, int flags, int fd) {
  const char* at = std::getenv("VOSK_HOOK_RAISE_AT");
  if (at == nullptr || std::strncmp(at, "open:", 5) != 0 || std::strcmp(at + 5, path) != 0) return;
  if (fd < 0 || (flags & O_CREAT) == 0 || g_raised.load()) return;
  RaiseOnce(g_raised, EnvInt("VOSK_HOOK_SIGNAL"));
  WaitUntilTheWatcherWaitsForALock();
}

// After a call on `stream`: the size hook.
void AfterStreamWrite(FILE* stream) {
  const char* at = std::getenv("VOSK_HOOK_RAISE_AT");
  if (at == nullptr || std::strncmp(at, "size:", 5) != 0 || g_raised.load() || stream == nullptr) return;
  const char* colon = std::strrchr(at, ':');
  if (colon == at + 4) return;
  char path[4096];
  const size_t n = static_cast<size_t>(colon - (at + 5));
  if (n >= sizeof(path)) return;
  std::memcpy(path, at + 5, n);
  path[n] = 0;
  const long long bytes = std::atoll(colon + 1);
  struct stat named, open;
  const int fd = ::fileno(stream);
  if (fd < 0 || ::stat(path, &named) != 0 || ::fstat(fd, &open) != 0) return;
  if (named.st_dev != open.st_dev || named.st_ino != open.st_ino || open.st_size < bytes) return;
  RaiseOnce(g_raised, EnvInt("VOSK_HOOK_SIGNAL"));
  WaitUntilTheSignalWaitsForThisWrite();
}

bool HoldsStopLine(int fd, const void* data, size_t n) {
  const char* v = std::getenv("VOSK_HOOK_CONSOLE");
  if (fd != 2 || v == nullptr || std::strcmp(v, "hold-stop-line") != 0) return false;
  static const char kWord[] = "interrupted";
  const char* text = static_cast<const char*>(data);
  for (size_t i = 0; i + sizeof(kWord) - 1 <= n; ++i) {
    if (std::memcmp(text + i, kWord, sizeof(kWord) - 1) == 0) return true;
  }
  return false;
}

void WaitUntilMainWaits() {
  const pid_t main = ::getpid();
  for (;;) {
    const int threads = ThreadCount();
    if ((g_mainJoins.load() > 0 || WaitsInPause(main)) && threads == 2 && ThreadState(main) == 'S') return;
    Pause();
  }
}

// The watcher's first sigwait: the hold-until-main-ends hook.
void HoldWatcherUntilMainEnds() {
  if (!SettingIs("VOSK_HOOK_WATCHER", "hold-until-main-ends") || g_watcherHeld.exchange(true)) return;
  const pid_t main = ::getpid();
  for (;;) {
    sigset_t pending;
    const bool stopPending = ::sigpending(&pending) == 0 && (sigismember(&pending, SIGINT) == 1 ||
                                                             sigismember(&pending, SIGTERM) == 1 ||
                                                             sigismember(&pending, SIGHUP) == 1);
    if (stopPending && g_mainJoins.load() > 0 && ThreadCount() == 2 && ThreadState(main) == 'S') {
      return;
    }
    Pause();
  }
}

// After a cut: the slow-cut hook.
void AfterCut(off_t length) {
  const int threads = EnvInt("VOSK_HOOK_SLOW_CUT");
  if (threads <= 0 || length <= 0 || ThreadId() != g_watcher.load() || g_cutSlowed.exchange(true)) return;
  while (ThreadCount() > threads) Pause();
}

}  // namespace

extern "C" {

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  static const auto real = Next<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
  const size_t done = real(data, size, count, stream);
  AfterStreamWrite(stream);
  return done;
}

int fflush(FILE* stream) {
  static const auto real = Next<int (*)(FILE*)>("fflush");
  const int r = real(stream);
  AfterStreamWrite(stream);
  return r;
}

int open(const char* path, int flags, ...) {
  static const auto real = Next<int (*)(const char*, int, ...)>("open");
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  const int fd = real(path, flags, mode);
  AfterOpen(path, flags, fd);
  return fd;
}

// On x86-64 open64 is open itself.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

FILE* fdopen(int fd, const char* mode) {
  static const auto real = Next<FILE* (*)(int, const char*)>("fdopen");
  FILE* f = real(fd, mode);
  if (RaiseAtIs("fdopen") && !g_raised.load()) {
    RaiseOnce(g_raised, EnvInt("VOSK_HOOK_SIGNAL"));
    for (;;) ::pause();
  }
  return f;
}

int fclose(FILE* stream) {
  static const auto real = Next<int (*)(FILE*)>("fclose");
  const bool isStdout = stream == stdout;
  const int r = real(stream);
  if (isStdout && RaiseAtIs("fclose-stdout")) RaiseOnce(g_raised, EnvInt("VOSK_HOOK_SIGNAL"));
  return r;
}

int ftruncate(int fd, off_t length) {
  static const auto real = Next<int (*)(int, off_t)>("ftruncate");
  if (length > 0) RaiseOnce(g_secondRaised, EnvInt("VOSK_HOOK_SECOND_SIGNAL"));
  const int r = real(fd, length);
  AfterCut(length);
  return r;
}

int sigwait(const sigset_t* set, int* signal) {
  static const auto real = Next<int (*)(const sigset_t*, int*)>("sigwait");
  g_watcher.store(ThreadId());
  HoldWatcherUntilMainEnds();
  return real(set, signal);
}

ssize_t write(int fd, const void* data, size_t n) {
  static const auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
  if (HoldsStopLine(fd, data, n)) WaitUntilMainWaits();
  return real(fd, data, n);
}

int pthread_join(pthread_t thread, void** result) {
  static const auto real = Next<int (*)(pthread_t, void**)>("pthread_join");
  const int r = real(thread, result);
  if (ThreadId() == ::getpid()) g_mainJoins.fetch_add(1);
  return r;
}

}  // extern "C"
