// The few operating-system services the programs need: a millisecond tick,
// sleeping, the floating-point control mode, binary standard streams, open
// standard descriptors and the signals that stop a run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vosk {

// Milliseconds since an arbitrary start; wraps around at 2^32.
uint32_t TickCount();

void SleepMs(uint32_t milliseconds);

// Switches the calling thread to flush-to-zero and denormals-are-zero.
void SetFlushToZero();

// Sets the calling thread's SSE control word for its lifetime and restores
// the previous one at its end (tests model a thread's mode with it).
class FpModeGuard {
 public:
  explicit FpModeGuard(bool flushToZero);
  ~FpModeGuard();
  FpModeGuard(const FpModeGuard&) = delete;
  FpModeGuard& operator=(const FpModeGuard&) = delete;

 private:
  uint32_t m_saved;
};

// Standard input and output carry raw bytes (a no-op on POSIX systems).
void SetBinaryStdio();

// Makes sure descriptors 0, 1 and 2 are open: one that is closed is opened on
// /dev/null (standard input for reading, the other two for writing). Called
// first thing in main, before any file is opened: a file opened while one of
// them is closed would take its number, and console text would land in it.
// False when /dev/null cannot be opened.
bool EnsureStandardDescriptors();

// A write to a pipe that nobody reads fails with EPIPE instead of ending the
// program with SIGPIPE, and a write past the file-size limit (ulimit -f)
// fails with EFBIG instead of ending it with SIGXFSZ: both become write
// errors that the program reports and recovers from.
void IgnoreWriteSignals();

// The stop signals are SIGINT, SIGTERM and SIGHUP; one that the program was
// started with ignored (as nohup does) stays ignored.
//
// At the first one, onStop(signal, text, size) settles the program's outputs
// (cuts them back, removes what must not be left) and only then puts the
// lines that tell the user into text[size], the caller's storage given with
// the handler, returning their length. It runs with every stop signal held:
// a second one waits until the outputs are settled. Then the stop signals
// take their default action again (a second one, also one that came
// meanwhile, ends the program at once), the lines go to standard error and
// the program exits with 128 + signal.
using StopHandler = size_t (*)(int signal, char* text, size_t size);

// For a program with threads: blocks the stop signals in the calling thread,
// and so in every thread it starts afterwards (call it before the first), and
// starts a small thread that waits for them and calls onStop there, where it
// may take locks and use stdio. The same thread takes main's end of the run
// (EndUnlessStopping asks it with SIGURG, sent to it alone), so that a stop
// signal that has come by the end is never lost.
// Returns 0, or the error number when that thread cannot be started (the
// signals are then unblocked again).
int WatchStopSignals(StopHandler onStop, char* text, size_t size);

// For a program that called WatchStopSignals: true once a stop signal has
// been taken, before onStop runs. This is where the run decides that it is
// stopping: from then on the program opens no further output and starts no
// further work. A thread that checks it while holding a lock that onStop
// takes afterwards is ordered with the stop: either it sees the stop, or
// onStop sees what it did under that lock.
bool StopSignalTaken();

// For a program that called WatchStopSignals: while one lives, no stop
// signal is taken (the stop of one that comes meanwhile waits until it is
// gone), so a step taken under it either comes before the stop, or
// StopTaken() says that the stop came first and the step is not to be taken.
// Hold it only for a step that does not wait for long, and write nothing to
// the console under it.
class StopHoldOff {
 public:
  StopHoldOff();
  ~StopHoldOff();
  StopHoldOff(const StopHoldOff&) = delete;
  StopHoldOff& operator=(const StopHoldOff&) = delete;
  bool StopTaken() const;
};

// For a program that called WatchStopSignals, on main's thread when the run
// is over: returns exitCode when no stop signal has come, and from then on a
// stop signal only takes its default action (the outputs are what the run
// made of them). A stop signal that has come by then, even one that no thread
// has picked up yet, counts as taken: then it does not return, and the
// watching thread ends the program with 128 + the signal when it has settled
// the outputs and told the user, so that a run that was stopped never exits
// as if it had completed.
int EndUnlessStopping(int exitCode);

// For a single-threaded program: onStop runs in the signal handler, so it may
// only make async-signal-safe calls (write, ftruncate, lseek, lock-free
// atomics).
void HandleStopSignals(StopHandler onStop, char* text, size_t size);

}  // namespace vosk
