#include "frontend/coroutine.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#if !defined(__x86_64__)
#error "The coroutine's context switch is written for x86-64 (System V ABI)."
#endif

#if defined(__SANITIZE_ADDRESS__)
#define VOSK_COROUTINE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOSK_COROUTINE_ASAN 1
#endif
#endif

#if defined(VOSK_COROUTINE_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

// Functions that switch contexts or move stack regions: never inlined, so
// their frames sit where the design expects them, and never instrumented by
// AddressSanitizer, so their locals are plain slots of the real stack (not of
// a fake stack) and their copies are not checked against the shadow of frames
// that are not running. The target also builds this file with
// -fno-optimize-sibling-calls: a call made from here must never first release
// the caller's frame.
#define VOSK_SWITCH __attribute__((noinline, no_sanitize_address))

static_assert(offsetof(ExecutionContextData, rbx) == 0, "context layout used by the switch");
static_assert(offsetof(ExecutionContextData, rbp) == 8, "context layout used by the switch");
static_assert(offsetof(ExecutionContextData, r12) == 16, "context layout used by the switch");
static_assert(offsetof(ExecutionContextData, r13) == 24, "context layout used by the switch");
static_assert(offsetof(ExecutionContextData, r14) == 32, "context layout used by the switch");
static_assert(offsetof(ExecutionContextData, r15) == 40, "context layout used by the switch");
static_assert(offsetof(ExecutionContextData, rsp) == 48, "context layout used by the switch");
static_assert(offsetof(ExecutionContextData, rip) == 56, "context layout used by the switch");
static_assert(offsetof(ExecutionContextData, mxcsr) == 64, "context layout used by the switch");
static_assert(offsetof(ExecutionContextData, x87Control) == 68, "context layout used by the switch");

extern "C" {
// Saves the calling context in *ctx and returns 0. Returns again, with 1, each
// time VoskJumpContext(ctx) is called; the stack from the saved stack pointer
// up must then hold what it held at the save.
__attribute__((returns_twice)) int VoskSaveContext(ExecutionContextData* ctx);
// Continues the context saved in *ctx: its VoskSaveContext returns 1.
[[noreturn]] void VoskJumpContext(const ExecutionContextData* ctx);
}

// The switch itself, in the manner of setjmp/longjmp but without the C
// library's checks (the fortified longjmp refuses to jump to a frame below
// the current stack pointer, which is what every resume does) and with the
// floating-point control words included: each side keeps its own rounding and
// flush-to-zero modes, as the ABI expects of callee-saved state. The jump is
// an indirect jmp to a return address, so it assumes neither CET shadow stacks
// nor indirect-branch tracking is enforced (neither is on Linux by default).
asm(R"(
    .text
    .p2align 4
    .globl VoskSaveContext
    .hidden VoskSaveContext
    .type VoskSaveContext, @function
VoskSaveContext:
    .cfi_startproc
    movq (%rsp), %rax
    leaq 8(%rsp), %rdx
    movq %rbx, 0(%rdi)
    movq %rbp, 8(%rdi)
    movq %r12, 16(%rdi)
    movq %r13, 24(%rdi)
    movq %r14, 32(%rdi)
    movq %r15, 40(%rdi)
    movq %rdx, 48(%rdi)
    movq %rax, 56(%rdi)
    stmxcsr 64(%rdi)
    fnstcw 68(%rdi)
    xorl %eax, %eax
    ret
    .cfi_endproc
    .size VoskSaveContext, .-VoskSaveContext

    .p2align 4
    .globl VoskJumpContext
    .hidden VoskJumpContext
    .type VoskJumpContext, @function
VoskJumpContext:
    .cfi_startproc
    movq 0(%rdi), %rbx
    movq 8(%rdi), %rbp
    movq 16(%rdi), %r12
    movq 24(%rdi), %r13
    movq 32(%rdi), %r14
    movq 40(%rdi), %r15
    ldmxcsr 64(%rdi)
    fldcw 68(%rdi)
    movq 48(%rdi), %rsp
    movl $1, %eax
    jmpq *56(%rdi)
    .cfi_endproc
    .size VoskJumpContext, .-VoskJumpContext
)");

namespace {

using vosk::kRequestDone;
using vosk::kSaveAreaBytes;
using vosk::kStackGapBytes;

// Stack a resume may still need below its own stack pointer once the region
// is back in place (the call of VoskJumpContext pushes one word).
constexpr uintptr_t kResumeReserveBytes = 256;

// Copies n bytes with a string move: it is not instrumented and the compiler
// cannot turn it into a call of an intercepted memcpy.
__attribute__((always_inline, no_sanitize_address)) inline void CopyStack(
    uint8_t* dst, const uint8_t* src, uintptr_t n) {
  asm volatile("rep movsb" : "+D"(dst), "+S"(src), "+c"(n) : : "memory");
}

__attribute__((always_inline, no_sanitize_address)) inline uintptr_t StackPointer() {
  uintptr_t sp;
  asm volatile("movq %%rsp, %0" : "=r"(sp));
  return sp;
}

[[noreturn]] __attribute__((noinline, cold)) void Fatal(const char* message) {
  std::fputs(message, stderr);
  std::fflush(stderr);
  std::abort();
}

#if defined(VOSK_COROUTINE_ASAN)
// Body and resumer share the thread's stack, so each switch keeps ASan's
// bounds of it and only hands over the fake stack (the frames that
// use-after-return detection moves off the real stack): each side keeps its
// own, so a suspended body's frames are never collected by the other side.
// The interface has no query for the bounds; a switch to an empty stack and
// back hands them out.
VOSK_SWITCH void AsanThreadStack(const void** bottom, size_t* size) {
  void* fakeStack = nullptr;
  __sanitizer_start_switch_fiber(&fakeStack, nullptr, 0);
  __sanitizer_finish_switch_fiber(fakeStack, bottom, size);
  __sanitizer_start_switch_fiber(&fakeStack, *bottom, *size);
  __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr);
}

// Before a switch: the leaving side's fake stack goes to *fakeStack, or is
// released when fakeStack is null (the body leaving for good).
VOSK_SWITCH void AsanLeave(void** fakeStack) {
  const void* bottom = nullptr;
  size_t size = 0;
  AsanThreadStack(&bottom, &size);
  __sanitizer_start_switch_fiber(fakeStack, bottom, size);
}

// After a switch, on the arriving side: its own fake stack back (null for a
// body that starts and gets a new one).
VOSK_SWITCH void AsanArrive(void* fakeStack) {
  __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr);
}

// The region just saved is left to the resumer's frames: the redzones the
// body's frames marked in it must not outlive the switch. (After the resume
// those frames run without their redzones; frames entered later have theirs.)
VOSK_SWITCH void AsanUnpoison(const uint8_t* p, uintptr_t n) {
  __asan_unpoison_memory_region(p, n);
}
#else
inline void AsanLeave(void**) {}
inline void AsanArrive(void*) {}
inline void AsanUnpoison(const uint8_t*, uintptr_t) {}
#endif

// The body's outermost frame, right below the gap: it runs entry and, should
// entry return, ends the body as a yield of kRequestDone would.
VOSK_SWITCH void RunBody(CoroutineData& co) {
  AsanArrive(nullptr);
  co.entry(co.entryArg);
  YieldCoroutine(co, kRequestDone);
  Fatal("coroutine: a body that yielded kRequestDone was continued\n");
}

// The first resume: reserves the gap below the resumer's frames and runs the
// body below it. Leaves only through a yield.
VOSK_SWITCH void StartCoroutine(CoroutineData& co) {
  volatile uint8_t gap[kStackGapBytes];
  gap[0] = 0;
  gap[kStackGapBytes - 1] = 0;
  co.stackTop = const_cast<uint8_t*>(&gap[0]);
  RunBody(co);
}

}  // namespace

void InitCoroutine(CoroutineData& co, void (*entry)(void* arg), void* arg) {
  co.requestCode = kRequestDone;
  co.inRead = nullptr;
  co.inEnd = nullptr;
  co.outWrite = nullptr;
  co.outStart = nullptr;
  co.outEnd = nullptr;
  co.entry = entry;
  co.entryArg = arg;
}

VOSK_SWITCH int ResumeCoroutine(CoroutineData& co) {
  void* fakeStack = nullptr;
  AsanLeave(&fakeStack);
  if (VoskSaveContext(&co.resumerContext) != 0) {
    // The body has yielded: its code is the result.
    AsanArrive(fakeStack);
    return co.requestCode;
  }
  if (co.requestCode == kRequestDone) {
    StartCoroutine(co);
  }
  // Put the region back where it was and continue the body in its yield. This
  // frame lies in the gap, above the region, when the resume comes from the
  // depth of the first one.
  const uintptr_t top = reinterpret_cast<uintptr_t>(co.stackTop);
  const uintptr_t low = reinterpret_cast<uintptr_t>(co.stackLow);
  if (StackPointer() < top + kResumeReserveBytes) {
    Fatal("coroutine: resumed from deeper down the stack than it was started\n");
  }
  CopyStack(co.stackLow, co.saveArea, top - low);
  VoskJumpContext(&co.bodyContext);
}

VOSK_SWITCH void YieldCoroutine(CoroutineData& co, int code) {
  void* fakeStack = nullptr;
  AsanLeave(code == kRequestDone ? nullptr : &fakeStack);
  if (VoskSaveContext(&co.bodyContext) != 0) {
    // Resumed: the region is back in place, this frame included.
    AsanArrive(fakeStack);
    return;
  }
  co.requestCode = code;
  // The region runs from the lowest word of this call's frame (the stack
  // pointer the context was saved with) up to stackTop. It cannot outgrow the
  // save area when the body yields from shallow frames; should it, nothing is
  // copied and the process ends, since a partly saved body cannot continue.
  co.stackLow = reinterpret_cast<uint8_t*>(co.bodyContext.rsp);
  const uintptr_t size =
      reinterpret_cast<uintptr_t>(co.stackTop) - reinterpret_cast<uintptr_t>(co.stackLow);
  if (size > static_cast<uintptr_t>(kSaveAreaBytes)) {
    Fatal("coroutine: the body's stack region exceeds the 65536-byte save area\n");
  }
  CopyStack(co.saveArea, co.stackLow, size);
  AsanUnpoison(co.stackLow, size);
  VoskJumpContext(&co.resumerContext);
}
