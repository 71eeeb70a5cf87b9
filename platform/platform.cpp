#include "platform/platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vosk {

namespace {
constexpr uint32_t kFlushToZero = 0x8000;       // MXCSR.FTZ
constexpr uint32_t kDenormalsAreZero = 0x0040;  // MXCSR.DAZ

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kWatcherStack = 256 * 1024;  // bytes: the watcher formats a few lines
// Sent by main's thread to the watching thread alone when the run is over
// (blocked there, and waited for with the stop signals): a standard signal,
// so sending it never fails for want of queue space, and one ignored by
// default, so that one sent from outside, which goes to a thread that does
// not block it, does nothing (a blocked one stays pending all the same).
constexpr int kEndSignal = SIGURG;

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

// Where a program that watches for stop signals stands. Only the watching
// thread moves it on: it takes every stop signal, and it also takes main's
// end of the run, so the two are decided in one place, and a stop signal
// that has come by the time the end is decided is never lost.
enum StopPhase : int { kRunning = 0, kStopping = 1, kEnding = 2 };

struct StopSignalData {
  sigset_t set;
  StopHandler onStop;
  std::atomic<int> phase{kRunning};
  char* text;  // the caller's storage for the lines of the one stop that is handled
  size_t size;
  pthread_t watcher;
  bool watching = false;  // the watching thread runs
  std::atomic<bool> endAsked{false};
  // Held while a stop signal is taken and by StopHoldOff; main's thread waits
  // on `ended` for the watcher's answer to its end.
  std::mutex gate;
  std::condition_variable ended;
};
StopSignalData g_stopSignals;

// Async-signal-safe: after onStop has settled the outputs, the stop signals end
// the program by their default action again (one that is pending does so
// here); the lines go out, and the program ends.
[[noreturn]] void ReportAndExit(int signal, size_t length) {
  DefaultActions(g_stopSignals.set);
  ::pthread_sigmask(SIG_UNBLOCK, &g_stopSignals.set, nullptr);
  // Nothing is waited for past a failed write.
  for (size_t done = 0; done < length;) {
    const ssize_t n = ::write(2, g_stopSignals.text + done, length - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::_exit(128 + signal);
}

// A stop signal that has already come, taken without waiting; 0 when none.
int PendingStopSignal() {
  const timespec now = {0, 0};
  const int signal = ::sigtimedwait(&g_stopSignals.set, nullptr, &now);
  return signal > 0 ? signal : 0;
}

void* WatchStopSignalsThread(void*) {
  sigset_t awaited = g_stopSignals.set;
  sigaddset(&awaited, kEndSignal);
  for (;;) {
    int signal = 0;
    if (::sigwait(&awaited, &signal) != 0) continue;
    if (signal == kEndSignal) {
      if (!g_stopSignals.endAsked.load()) continue;  // not main's: sent from outside
      // A stop signal that came while main's thread was still at work counts
      // as taken before the end, even when it was not picked up yet.
      signal = PendingStopSignal();
      if (signal == 0) {
        std::lock_guard<std::mutex> lock(g_stopSignals.gate);
        g_stopSignals.phase.store(kEnding);
        g_stopSignals.ended.notify_all();
        continue;
      }
    }
    if (g_stopSignals.phase.load() == kEnding) {
      // main's thread is ending the program with what the run made of the
      // outputs: the signal takes its default action.
      DefaultActions(g_stopSignals.set);
      ::pthread_sigmask(SIG_UNBLOCK, &g_stopSignals.set, nullptr);
      ::kill(::getpid(), signal);
      for (;;) ::pause();
    }
    {
      std::lock_guard<std::mutex> lock(g_stopSignals.gate);
      g_stopSignals.phase.store(kStopping);
      g_stopSignals.ended.notify_all();
    }
    // Every thread keeps the stop signals blocked while the outputs are
    // settled: a second one stays pending until ReportAndExit.
    ReportAndExit(signal, g_stopSignals.onStop(signal, g_stopSignals.text, g_stopSignals.size));
  }
}

void StopSignalHandler(int signal) {
  // Installed with every stop signal in its mask: a second one stays pending
  // until the outputs are settled.
  ReportAndExit(signal, g_stopSignals.onStop(signal, g_stopSignals.text, g_stopSignals.size));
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

void IgnoreWriteSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

int WatchStopSignals(StopHandler onStop, char* text, size_t size) {
  g_stopSignals.set = StopSignalsInUse();
  g_stopSignals.onStop = onStop;
  g_stopSignals.text = text;
  g_stopSignals.size = size;
  int err = ::pthread_sigmask(SIG_BLOCK, &g_stopSignals.set, nullptr);
  if (err != 0) return err;
  // The watching thread starts with the end signal blocked as well; only it
  // waits for that one.
  sigset_t end;
  sigemptyset(&end);
  sigaddset(&end, kEndSignal);
  ::pthread_sigmask(SIG_BLOCK, &end, nullptr);
  pthread_attr_t attr;
  err = ::pthread_attr_init(&attr);
  if (err == 0) {
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    ::pthread_attr_setstacksize(&attr, kWatcherStack);
    err = ::pthread_create(&g_stopSignals.watcher, &attr, WatchStopSignalsThread, nullptr);
    ::pthread_attr_destroy(&attr);
  }
  g_stopSignals.watching = err == 0;
  ::pthread_sigmask(SIG_UNBLOCK, &end, nullptr);
  if (err != 0) ::pthread_sigmask(SIG_UNBLOCK, &g_stopSignals.set, nullptr);
  return err;
}

bool StopSignalTaken() { return g_stopSignals.phase.load() == kStopping; }

StopHoldOff::StopHoldOff() { g_stopSignals.gate.lock(); }

StopHoldOff::~StopHoldOff() { g_stopSignals.gate.unlock(); }

bool StopHoldOff::StopTaken() const { return StopSignalTaken(); }

int EndUnlessStopping(int exitCode) {
  if (!g_stopSignals.watching) return exitCode;
  if (g_stopSignals.phase.load() != kStopping) {
    // The watching thread decides: it ends the run here unless a stop
    // signal has come, which it then takes.
    g_stopSignals.endAsked.store(true);
    if (::pthread_kill(g_stopSignals.watcher, kEndSignal) != 0) return exitCode;
    std::unique_lock<std::mutex> lock(g_stopSignals.gate);
    g_stopSignals.ended.wait(lock, [] { return g_stopSignals.phase.load() != kRunning; });
    if (g_stopSignals.phase.load() == kEnding) return exitCode;
  }
  // The watching thread ends the program; this thread keeps the stop signals
  // blocked and waits for that.
  for (;;) ::pause();
}

void HandleStopSignals(StopHandler onStop, char* text, size_t size) {
  g_stopSignals.set = StopSignalsInUse();
  g_stopSignals.onStop = onStop;
  g_stopSignals.text = text;
  g_stopSignals.size = size;
  struct sigaction action = {};
  action.sa_handler = StopSignalHandler;
  action.sa_mask = g_stopSignals.set;
  for (int s : kStopSignals) {
    if (sigismember(&g_stopSignals.set, s) == 1) ::sigaction(s, &action, nullptr);
  }
}

}  // namespace vosk
