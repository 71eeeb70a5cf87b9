#include "platform/platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace vosk {

namespace {
constexpr uint32_t kFlushToZero = 0x8000;       // MXCSR.FTZ
constexpr uint32_t kDenormalsAreZero = 0x0040;  // MXCSR.DAZ

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kWatcherStack = 256 * 1024;  // bytes: the watcher formats a few lines

// The stop signals that the program was not started with ignored.
sigset_t StopSignalsInUse() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStopSignals) {
    struct sigaction current;
    if (::sigaction(s, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) sigaddset(&set, s);
  }
  return set;
}

// Async-signal-safe: the default action (ending the program) for every
// signal of `set`.
void DefaultActions(const sigset_t& set) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int s : kStopSignals) {
    if (sigismember(&set, s) == 1) ::sigaction(s, &action, nullptr);
  }
}

struct StopSignalData {
  sigset_t set;
  void (*onStop)(int);
  std::atomic<int> stopping;
};
StopSignalData g_stopSignals;

void* WatchStopSignalsThread(void*) {
  int signal = 0;
  while (::sigwait(&g_stopSignals.set, &signal) != 0) {
  }
  // Every other thread keeps them blocked: a second one comes to this
  // thread and ends the program by its default action.
  DefaultActions(g_stopSignals.set);
  ::pthread_sigmask(SIG_UNBLOCK, &g_stopSignals.set, nullptr);
  g_stopSignals.onStop(signal);
  ::_exit(128 + signal);
}

void StopSignalHandler(int signal) {
  // Installed with SA_NODEFER: with the default actions back, a second stop
  // signal ends the program at once, also while onStop runs.
  DefaultActions(g_stopSignals.set);
  if (g_stopSignals.stopping.exchange(1) != 0) ::raise(signal);
  g_stopSignals.onStop(signal);
  ::_exit(128 + signal);
}

}  // namespace

uint32_t TickCount() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

void SleepMs(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void SetFlushToZero() { _mm_setcsr(_mm_getcsr() | kFlushToZero | kDenormalsAreZero); }

FpModeGuard::FpModeGuard(bool flushToZero) : m_saved(_mm_getcsr()) {
  const uint32_t mode = m_saved & ~(kFlushToZero | kDenormalsAreZero);
  _mm_setcsr(flushToZero ? mode | kFlushToZero | kDenormalsAreZero : mode);
}

FpModeGuard::~FpModeGuard() { _mm_setcsr(m_saved); }

void SetBinaryStdio() {}

bool EnsureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken, and the ones below fd are open by now.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) return false;
    if (opened != fd) {
      const bool moved = ::dup2(opened, fd) == fd;
      ::close(opened);
      if (!moved) return false;
    }
  }
  return true;
}

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

int WatchStopSignals(void (*onStop)(int signal)) {
  g_stopSignals.set = StopSignalsInUse();
  g_stopSignals.onStop = onStop;
  int err = ::pthread_sigmask(SIG_BLOCK, &g_stopSignals.set, nullptr);
  if (err != 0) return err;
  pthread_attr_t attr;
  err = ::pthread_attr_init(&attr);
  if (err == 0) {
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    ::pthread_attr_setstacksize(&attr, kWatcherStack);
    pthread_t thread;
    err = ::pthread_create(&thread, &attr, WatchStopSignalsThread, nullptr);
    ::pthread_attr_destroy(&attr);
  }
  if (err != 0) ::pthread_sigmask(SIG_UNBLOCK, &g_stopSignals.set, nullptr);
  return err;
}

void HandleStopSignals(void (*onStop)(int signal)) {
  g_stopSignals.set = StopSignalsInUse();
  g_stopSignals.onStop = onStop;
  struct sigaction action = {};
  action.sa_handler = StopSignalHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_NODEFER;
  for (int s : kStopSignals) {
    if (sigismember(&g_stopSignals.set, s) == 1) ::sigaction(s, &action, nullptr);
  }
}

}  // namespace vosk
