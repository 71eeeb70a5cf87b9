// Stack-copying coroutine: runs a body (the batch encoder's EncodeLoop) on the
// resuming thread's own stack and lets it stop in the middle of its work to
// hand a request code to the resumer (the pair's worker), which serves the
// request and resumes it.
//
// The body runs below a gap of kStackGapBytes that StartCoroutine reserves
// under the resumer's frames. At each yield the body's live stack region,
// from the yield's own frame up to `stackTop`, is copied into `saveArea`; at
// each resume it is copied back to the same addresses and the body continues
// inside its yield. The frames of the resume itself lie in the gap, above the
// region, so the restore never overwrites them. This holds as long as every
// resume comes from the same stack depth as the first one (the worker resumes
// from one place of its loop), on the thread that started the body.
//
// Faults that the design rules out are fatal: a region larger than the save
// area, or a resume from deeper down the stack than the start, prints a line
// on standard error and aborts.
#pragma once

#include <cstdint>

namespace vosk {

constexpr int kRequestDone = 0;    // the body has finished (also: not started)
constexpr int kRequestInput = 1;   // the input buffer is empty: refill inRead/inEnd
constexpr int kRequestOutput = 2;  // the output window is full: write it out

constexpr int kSaveAreaBytes = 65536;  // bytes of the body's stack region that can be kept
constexpr int kStackGapBytes = 65532;  // bytes reserved between the resumer and the body

}  // namespace vosk

// A saved execution context: the callee-saved registers of the x86-64 System V
// ABI, the stack pointer and the address to continue at, and the floating-point
// control words (each side of a switch keeps its own).
struct ExecutionContextData {
  uint64_t rbx;
  uint64_t rbp;
  uint64_t r12;
  uint64_t r13;
  uint64_t r14;
  uint64_t r15;
  uint64_t rsp;         // stack pointer right after the save returned
  uint64_t rip;         // where the save returns to
  uint32_t mxcsr;       // SSE control and status
  uint16_t x87Control;  // x87 control word
  uint16_t reserved;
};

struct CoroutineData {
  int requestCode;             // code of the last yield; kRequestDone before the first resume
  uint8_t* inRead;             // next input byte for the body
  uint8_t* inEnd;              // end of the valid input; empty when inRead >= inEnd
  uint8_t* outWrite;           // next free byte of the output window
  uint8_t* outStart;           // start of the output window
  uint8_t* outEnd;             // end of the output window; full when outWrite reaches it
  void (*entry)(void* arg);    // the body
  void* entryArg;              // its argument (the encoder holding this record)
  ExecutionContextData resumerContext;  // the resumer, saved at each resume
  ExecutionContextData bodyContext;     // the body, saved at each yield
  uint8_t* stackTop;           // upper end (exclusive) of the body's stack region
  uint8_t* stackLow;           // lower end of the region at the last yield
  uint8_t saveArea[vosk::kSaveAreaBytes];  // the region between a yield and the next resume
};

// requestCode = kRequestDone, the five buffer pointers null, entry and its
// argument set. The contexts, marks and save area are left as they are.
void InitCoroutine(CoroutineData& co, void (*entry)(void* arg), void* arg);

// Runs the body until its next yield and returns the yielded code. When
// requestCode is kRequestDone the body starts afresh (first resume); a body
// that has yielded kRequestDone must therefore not be resumed to continue it.
// Call it from the same place each time, on the thread that started the body.
int ResumeCoroutine(CoroutineData& co);

// Called by the body: suspends it, makes the ResumeCoroutine in progress
// return `code`, and returns when the body is resumed. Everything on the
// body's stack is then back at the same addresses with the same contents.
void YieldCoroutine(CoroutineData& co, int code);
