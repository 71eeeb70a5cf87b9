#include "frontend/coroutine.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using vosk::kRequestDone;
using vosk::kRequestInput;
using vosk::kRequestOutput;

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Runs over the stack below the caller with a pattern, as the worker's own
// calls do between two resumes: whatever the body left there is overwritten.
// Not instrumented, so the buffer is on the real stack in sanitizer builds
// too; the C library's memset fills it, which ASan checks against the shadow
// (a body's redzones left behind in the region would be reported).
// The buffer reaches past the gap and the body's region below the resumer.
__attribute__((noinline, no_sanitize_address)) void ScribbleStack(uint8_t pattern) {
  uint8_t buffer[160 * 1024];
  std::memset(buffer, pattern, sizeof(buffer));
  asm volatile("" : : "r"(buffer) : "memory");
}

// A non-local jump in the worker's own code between two resumes. ASan may
// then collect the worker's fake frames that lie below the current frame,
// which is where a suspended body's frames are: with use-after-return
// detection on, the body's frames must not be on the worker's fake stack.
// The second call allocates a fake frame after the jump.
__attribute__((noinline)) void JumpInWorker() {
  std::jmp_buf env;
  if (setjmp(env) == 0) std::longjmp(env, 1);
}

void UnwindInWorker() {
  JumpInWorker();
  JumpInWorker();
}

// The body's byte steps, as the frame driver does them.
uint8_t ReadByte(CoroutineData& co) {
  if (co.inRead >= co.inEnd) YieldCoroutine(co, kRequestInput);
  return *co.inRead++;
}

void WriteByte(CoroutineData& co, uint8_t b) {
  *co.outWrite++ = b;
  if (co.outWrite == co.outEnd) YieldCoroutine(co, kRequestOutput);
}

// ---------------------------------------------------------------------------
// First resume and request codes.

struct FirstByteBody {
  CoroutineData co;
  bool started = false;
  int firstByte = -1;
};

void FirstByteEntry(void* arg) {
  auto& body = *static_cast<FirstByteBody*>(arg);
  body.started = true;
  body.firstByte = ReadByte(body.co);
  WriteByte(body.co, static_cast<uint8_t>(body.firstByte + 1));
}

TEST(CoroutineTest, FirstResumeAsksForInputBeforeReading) {
  auto body = std::make_unique<FirstByteBody>();
  std::memset(&body->co, 0xA5, sizeof(body->co));
  InitCoroutine(body->co, FirstByteEntry, body.get());
  EXPECT_EQ(body->co.requestCode, kRequestDone);
  EXPECT_EQ(body->co.inRead, nullptr);
  EXPECT_EQ(body->co.inEnd, nullptr);
  EXPECT_EQ(body->co.outWrite, nullptr);
  EXPECT_EQ(body->co.outStart, nullptr);
  EXPECT_EQ(body->co.outEnd, nullptr);
  EXPECT_EQ(body->co.entry, &FirstByteEntry);
  EXPECT_EQ(body->co.entryArg, body.get());

  uint8_t out[1] = {0};
  body->co.outWrite = body->co.outStart = out;
  body->co.outEnd = out + 1;

  ASSERT_EQ(ResumeCoroutine(body->co), kRequestInput);
  EXPECT_TRUE(body->started);
  EXPECT_EQ(body->firstByte, -1);  // nothing read yet
  EXPECT_EQ(body->co.requestCode, kRequestInput);

  uint8_t in[1] = {41};
  body->co.inRead = in;
  body->co.inEnd = in + 1;
  ASSERT_EQ(ResumeCoroutine(body->co), kRequestOutput);
  EXPECT_EQ(body->firstByte, 41);
  EXPECT_EQ(out[0], 42);
  EXPECT_EQ(body->co.outWrite, out + 1);

  EXPECT_EQ(ResumeCoroutine(body->co), kRequestDone);
  EXPECT_EQ(body->co.requestCode, kRequestDone);
}

struct ScriptBody {
  CoroutineData co;
  std::vector<int> script;
  bool explicitDone = false;  // end with a yield of kRequestDone instead of returning
  int runs = 0;
};

// Yields from a frame a few calls down, so the codes travel through frames
// that are not the entry's.
__attribute__((noinline)) void YieldAt(ScriptBody& body, int code, int depth) {
  if (depth > 0) {
    YieldAt(body, code, depth - 1);
    return;
  }
  YieldCoroutine(body.co, code);
}

void ScriptEntry(void* arg) {
  auto& body = *static_cast<ScriptBody*>(arg);
  ++body.runs;
  for (size_t i = 0; i < body.script.size(); ++i) {
    YieldAt(body, body.script[i], static_cast<int>(i % 4));
  }
  if (body.explicitDone) YieldAt(body, kRequestDone, 2);
}

TEST(CoroutineTest, ResumeReturnsTheYieldedCodeAndRestartsAfterDone) {
  struct Case {
    std::vector<int> script;
    bool explicitDone;
  };
  const Case cases[] = {
      {{}, false},
      {{}, true},
      {{kRequestInput}, false},
      {{kRequestOutput, kRequestOutput, kRequestOutput}, true},
      {{kRequestInput, kRequestOutput, kRequestInput, kRequestInput, kRequestOutput}, false},
      {{kRequestOutput, kRequestInput, kRequestOutput, kRequestInput}, true},
  };
  for (const Case& c : cases) {
    auto body = std::make_unique<ScriptBody>();
    body->script = c.script;
    body->explicitDone = c.explicitDone;
    InitCoroutine(body->co, ScriptEntry, body.get());
    // A body that has yielded kRequestDone starts afresh on the next resume.
    for (int run = 1; run <= 2; ++run) {
      for (size_t i = 0; i < c.script.size(); ++i) {
        EXPECT_EQ(ResumeCoroutine(body->co), c.script[i]) << "step " << i;
        EXPECT_EQ(body->co.requestCode, c.script[i]);
        ScribbleStack(static_cast<uint8_t>(i));
      }
      EXPECT_EQ(ResumeCoroutine(body->co), kRequestDone);
      EXPECT_EQ(body->runs, run);
    }
  }
}

// ---------------------------------------------------------------------------
// A body with many locals in several frames, yielding from every depth.

constexpr int kLevelWords = 256;  // 2 KB per level
constexpr int kLevelBytes = 999;
constexpr int kOuterWords = 2048;  // 16 KB in the outermost frame

struct DeepBody {
  CoroutineData co;
  uint64_t seed = 0;
  int depth = 0;
  int visits = 0;     // yields per call of a level
  bool plain = false;  // run as a plain function, without yielding
  long yields = 0;
  long errors = 0;
  uint64_t checksum = 0;
};

void FillLevel(uint64_t key, int visit, uint64_t* words, uint8_t* bytes) {
  for (int i = 0; i < kLevelWords; ++i) words[i] = Mix(key + static_cast<uint64_t>(i + visit * kLevelWords));
  for (int i = 0; i < kLevelBytes; ++i) bytes[i] = static_cast<uint8_t>(Mix(key ^ (static_cast<uint64_t>(i) << 20 | visit)));
}

long CountLevelErrors(uint64_t key, int visit, const uint64_t* words, const uint8_t* bytes) {
  long errors = 0;
  for (int i = 0; i < kLevelWords; ++i) errors += words[i] != Mix(key + static_cast<uint64_t>(i + visit * kLevelWords));
  for (int i = 0; i < kLevelBytes; ++i) errors += bytes[i] != static_cast<uint8_t>(Mix(key ^ (static_cast<uint64_t>(i) << 20 | visit)));
  return errors;
}

void Switch(DeepBody& body) {
  if (body.plain) return;
  ++body.yields;
  YieldCoroutine(body.co, (body.yields & 1) ? kRequestInput : kRequestOutput);
}

// One level: its locals change before every yield and are checked after every
// resume and after every return from the deeper levels.
__attribute__((noinline)) uint64_t Descend(DeepBody& body, int level, uint64_t key) {
  uint64_t words[kLevelWords];
  uint8_t bytes[kLevelBytes];
  uint64_t sum = key;
  for (int visit = 0; visit < body.visits; ++visit) {
    FillLevel(key, visit, words, bytes);
    double real = static_cast<double>(key % 1000) * 0.5 + visit;
    float single = static_cast<float>(level) + 0.25f * static_cast<float>(visit);
    int counter = level * 3 + visit;
    uint64_t local = Mix(key * 7 + static_cast<uint64_t>(visit));

    Switch(body);

    body.errors += CountLevelErrors(key, visit, words, bytes);
    body.errors += real != static_cast<double>(key % 1000) * 0.5 + visit;
    body.errors += single != static_cast<float>(level) + 0.25f * static_cast<float>(visit);
    body.errors += counter != level * 3 + visit;
    body.errors += local != Mix(key * 7 + static_cast<uint64_t>(visit));
    if (level > 0) sum += Descend(body, level - 1, Mix(key + static_cast<uint64_t>(visit)));
    body.errors += CountLevelErrors(key, visit, words, bytes);
    body.errors += local != Mix(key * 7 + static_cast<uint64_t>(visit));
    sum = Mix(sum ^ words[visit % kLevelWords] ^ bytes[visit % kLevelBytes] ^ local) +
          static_cast<uint64_t>(counter) + static_cast<uint64_t>(real) +
          static_cast<uint64_t>(single);
  }
  return sum;
}

void DeepEntry(void* arg) {
  auto& body = *static_cast<DeepBody*>(arg);
  uint64_t outer[kOuterWords];
  for (int i = 0; i < kOuterWords; ++i) outer[i] = Mix(body.seed ^ static_cast<uint64_t>(i));
  Switch(body);
  uint64_t sum = Descend(body, body.depth - 1, body.seed);
  for (int i = 0; i < kOuterWords; ++i) {
    body.errors += outer[i] != Mix(body.seed ^ static_cast<uint64_t>(i));
    sum += outer[i];
  }
  body.checksum = sum;
}

std::unique_ptr<DeepBody> MakeDeepBody(uint64_t seed, int depth, int visits) {
  auto body = std::make_unique<DeepBody>();
  body->seed = seed;
  body->depth = depth;
  body->visits = visits;
  InitCoroutine(body->co, DeepEntry, body.get());
  return body;
}

// The checksum of the same body run as a plain call, without any switch.
uint64_t PlainChecksum(uint64_t seed, int depth, int visits) {
  auto body = MakeDeepBody(seed, depth, visits);
  body->plain = true;
  DeepEntry(body.get());
  EXPECT_EQ(body->errors, 0);
  return body->checksum;
}

// Yields of a body of `depth` levels with `visits` yields per level call.
long ExpectedYields(int depth, int visits) {
  long calls = 1;
  long total = 1;  // the outermost frame's yield
  for (int level = 0; level < depth; ++level) {
    total += calls * visits;
    calls *= visits;
  }
  return total;
}

// Resumes the body to its end from one call site, as a worker does, checking
// each code against the one the body chose. Returns the number of resumes.
long RunToEnd(DeepBody& body, uint8_t scribble) {
  long resumes = 0;
  for (;;) {
    const int code = ResumeCoroutine(body.co);
    ++resumes;
    if (code == kRequestDone) break;
    EXPECT_EQ(code, (body.yields & 1) ? kRequestInput : kRequestOutput);
    ScribbleStack(static_cast<uint8_t>(scribble + resumes));
    UnwindInWorker();
  }
  return resumes;
}

TEST(CoroutineTest, LocalsInEveryFrameSurviveThousandsOfSwitches) {
  struct Case {
    int depth;
    int visits;
  };
  const Case cases[] = {{1, 1}, {7, 3}, {10, 2}};
  for (const Case& c : cases) {
    const uint64_t seed = 0x1234u + static_cast<uint64_t>(c.depth);
    auto body = MakeDeepBody(seed, c.depth, c.visits);
    const long resumes = RunToEnd(*body, 0x5A);
    EXPECT_EQ(body->yields, ExpectedYields(c.depth, c.visits));
    EXPECT_EQ(resumes, body->yields + 1);
    EXPECT_EQ(body->errors, 0) << "depth " << c.depth;
    EXPECT_EQ(body->checksum, PlainChecksum(seed, c.depth, c.visits));
  }
}

TEST(CoroutineTest, TwoCoroutinesOnOneThreadFromOneCallSite) {
  // Different depths give regions of different sizes at the same addresses.
  auto a = MakeDeepBody(0xAAAA, 7, 3);
  auto b = MakeDeepBody(0xBBBB, 5, 4);
  DeepBody* bodies[2] = {a.get(), b.get()};
  bool done[2] = {false, false};
  // Pattern: a, b, b, a, b, b, ... so the two do not simply alternate.
  long turn = 0;
  while (!done[0] || !done[1]) {
    const int which = (turn % 3 == 0) ? 0 : 1;
    ++turn;
    if (done[which]) continue;
    DeepBody& body = *bodies[which];
    const int code = ResumeCoroutine(body.co);  // the one call site
    if (code == kRequestDone) {
      done[which] = true;
    } else {
      EXPECT_EQ(code, (body.yields & 1) ? kRequestInput : kRequestOutput);
    }
    UnwindInWorker();
  }
  EXPECT_EQ(a->errors, 0);
  EXPECT_EQ(b->errors, 0);
  EXPECT_EQ(a->yields, ExpectedYields(7, 3));
  EXPECT_EQ(b->yields, ExpectedYields(5, 4));
  EXPECT_EQ(a->checksum, PlainChecksum(0xAAAA, 7, 3));
  EXPECT_EQ(b->checksum, PlainChecksum(0xBBBB, 5, 4));
}

TEST(CoroutineTest, CoroutinesOnTwoThreadsContinueTheirOwnBodies) {
  const uint64_t seeds[2] = {0x5EED1, 0x5EED2};
  const uint64_t expected[2] = {PlainChecksum(seeds[0], 7, 3), PlainChecksum(seeds[1], 6, 3)};
  for (const bool lockstep : {false, true}) {
    std::unique_ptr<DeepBody> bodies[2] = {MakeDeepBody(seeds[0], 7, 3),
                                           MakeDeepBody(seeds[1], 6, 3)};
    // In lockstep the threads take turns resuming (each waits for the other's
    // resume to return); otherwise both run freely at the same time.
    std::atomic<int> turn{0};
    std::atomic<bool> finished[2] = {{false}, {false}};
    auto worker = [&](int t) {
      DeepBody& body = *bodies[t];
      for (;;) {
        if (lockstep) {
          while (turn.load() != t && !finished[1 - t].load()) std::this_thread::yield();
        }
        const int code = ResumeCoroutine(body.co);
        ScribbleStack(static_cast<uint8_t>(t));
        UnwindInWorker();
        if (code == kRequestDone) break;
        turn.store(1 - t);
      }
      finished[t].store(true);
      turn.store(1 - t);
    };
    std::thread first(worker, 0);
    std::thread second(worker, 1);
    first.join();
    second.join();
    for (int t = 0; t < 2; ++t) {
      EXPECT_EQ(bodies[t]->errors, 0) << "thread " << t << " lockstep " << lockstep;
      EXPECT_EQ(bodies[t]->checksum, expected[t]) << "thread " << t << " lockstep " << lockstep;
    }
  }
}

// ---------------------------------------------------------------------------
// A byte pump: the body reads and writes single bytes, the worker refills the
// input in chunks and writes out full output windows.

struct PumpBody {
  CoroutineData co;
  size_t inputSize = 0;
};

uint8_t PumpOut(size_t i, uint8_t b) { return static_cast<uint8_t>(b ^ 0x5A ^ (i >> 8)); }

// Writes one byte per input byte and an extra byte after every third.
void PumpEntry(void* arg) {
  auto& body = *static_cast<PumpBody*>(arg);
  for (size_t i = 0; i < body.inputSize; ++i) {
    const uint8_t b = ReadByte(body.co);
    WriteByte(body.co, PumpOut(i, b));
    if (i % 3 == 2) WriteByte(body.co, static_cast<uint8_t>(i));
  }
}

TEST(CoroutineTest, PumpDeliversTheExpectedByteStream) {
  struct Case {
    size_t inputSize;
    size_t chunk;   // bytes per input refill
    size_t window;  // bytes of the output window
  };
  const Case cases[] = {
      {0, 16, 16},        {1, 1, 1},          {3, 2, 4},  // the last byte fills the window
      {1000, 7, 3},       {4096, 4096, 5461}, {200000, 1 << 20, 65536},
      {200000, 999, 777},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> input(c.inputSize);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(Mix(i));
    std::vector<uint8_t> expected;
    for (size_t i = 0; i < input.size(); ++i) {
      expected.push_back(PumpOut(i, input[i]));
      if (i % 3 == 2) expected.push_back(static_cast<uint8_t>(i));
    }

    auto body = std::make_unique<PumpBody>();
    body->inputSize = c.inputSize;
    InitCoroutine(body->co, PumpEntry, body.get());
    std::vector<uint8_t> inBuf(c.chunk);
    std::vector<uint8_t> outBuf(c.window);
    body->co.outWrite = body->co.outStart = outBuf.data();
    body->co.outEnd = outBuf.data() + outBuf.size();

    std::vector<uint8_t> written;
    size_t inPos = 0;
    size_t inputRequests = 0;
    size_t outputRequests = 0;
    for (;;) {
      const int code = ResumeCoroutine(body->co);
      if (code == kRequestInput) {
        ++inputRequests;
        ASSERT_LT(inPos, input.size()) << "input requested past its end";
        const size_t n = std::min(c.chunk, input.size() - inPos);
        std::memcpy(inBuf.data(), input.data() + inPos, n);
        inPos += n;
        body->co.inRead = inBuf.data();
        body->co.inEnd = inBuf.data() + n;
      } else if (code == kRequestOutput) {
        ++outputRequests;
        ASSERT_EQ(body->co.outWrite, body->co.outEnd) << "output requested before the window is full";
        written.insert(written.end(), outBuf.begin(), outBuf.end());
        body->co.outWrite = body->co.outStart = outBuf.data();
        body->co.outEnd = outBuf.data() + outBuf.size();
      } else {
        ASSERT_EQ(code, kRequestDone);
        written.insert(written.end(), body->co.outStart, body->co.outWrite);
        break;
      }
      ScribbleStack(static_cast<uint8_t>(inputRequests + outputRequests));
    }
    EXPECT_EQ(written, expected) << "input " << c.inputSize << " chunk " << c.chunk << " window " << c.window;
    EXPECT_EQ(inputRequests, (c.inputSize + c.chunk - 1) / c.chunk);
    EXPECT_EQ(outputRequests, expected.size() / c.window);
  }
}

// ---------------------------------------------------------------------------
// Floating-point control words: each side of the switch keeps its own.

constexpr unsigned kCsrRoundTowardZeroFtz = 0x6000u | 0x8000u | 0x1F80u;
constexpr unsigned kCsrRoundUp = 0x4000u | 0x1F80u;
constexpr uint16_t kX87Single = 0x007F;  // all exceptions masked, 24-bit precision

uint16_t X87Control() {
  uint16_t cw;
  asm volatile("fnstcw %0" : "=m"(cw));
  return cw;
}

void SetX87Control(uint16_t cw) { asm volatile("fldcw %0" : : "m"(cw)); }

struct FpModeBody {
  CoroutineData co;
  int errors = 0;
};

void FpModeEntry(void* arg) {
  auto& body = *static_cast<FpModeBody*>(arg);
  const unsigned csr = _mm_getcsr();
  const uint16_t cw = X87Control();
  _mm_setcsr(kCsrRoundTowardZeroFtz);
  SetX87Control(kX87Single);
  YieldCoroutine(body.co, kRequestInput);
  body.errors += (_mm_getcsr() & 0xFFC0u) != kCsrRoundTowardZeroFtz;
  body.errors += X87Control() != kX87Single;
  YieldCoroutine(body.co, kRequestOutput);
  body.errors += (_mm_getcsr() & 0xFFC0u) != kCsrRoundTowardZeroFtz;
  _mm_setcsr(csr);
  SetX87Control(cw);
}

TEST(CoroutineTest, EachSideKeepsItsFloatingPointControl) {
  auto body = std::make_unique<FpModeBody>();
  InitCoroutine(body->co, FpModeEntry, body.get());
  const unsigned csr = _mm_getcsr();
  const uint16_t cw = X87Control();
  ASSERT_EQ(ResumeCoroutine(body->co), kRequestInput);
  EXPECT_EQ(_mm_getcsr() & 0xFFC0u, csr & 0xFFC0u);
  EXPECT_EQ(X87Control(), cw);
  _mm_setcsr(kCsrRoundUp);
  ASSERT_EQ(ResumeCoroutine(body->co), kRequestOutput);
  EXPECT_EQ(_mm_getcsr() & 0xFFC0u, kCsrRoundUp);
  _mm_setcsr(csr);
  ASSERT_EQ(ResumeCoroutine(body->co), kRequestDone);
  EXPECT_EQ(_mm_getcsr() & 0xFFC0u, csr & 0xFFC0u);
  EXPECT_EQ(body->errors, 0);
}

// ---------------------------------------------------------------------------
// Faults the design rules out end the process instead of corrupting memory.

struct FaultBody {
  CoroutineData co;
};

// A frame larger than the save area (on the real stack in every build).
__attribute__((noinline, no_sanitize_address)) void YieldFromHugeFrame(CoroutineData& co) {
  volatile uint8_t big[70000];
  big[0] = 1;
  big[sizeof(big) - 1] = 1;
  YieldCoroutine(co, kRequestInput);
  big[0] = 2;
}

void HugeFrameEntry(void* arg) { YieldFromHugeFrame(static_cast<FaultBody*>(arg)->co); }

void YieldOnceEntry(void* arg) { YieldCoroutine(static_cast<FaultBody*>(arg)->co, kRequestInput); }

__attribute__((noinline, no_sanitize_address)) int ResumeFromDeeper(CoroutineData& co) {
  volatile uint8_t pad[80000];
  pad[0] = 0;
  pad[sizeof(pad) - 1] = 0;
  const int code = ResumeCoroutine(co);
  return code + pad[0];
}

TEST(CoroutineDeathTest, RegionLargerThanTheSaveAreaAborts) {
  auto body = std::make_unique<FaultBody>();
  InitCoroutine(body->co, HugeFrameEntry, body.get());
  EXPECT_DEATH(ResumeCoroutine(body->co), "exceeds the 65536-byte save area");
}

TEST(CoroutineDeathTest, ResumeFromDeeperThanTheStartAborts) {
  auto body = std::make_unique<FaultBody>();
  InitCoroutine(body->co, YieldOnceEntry, body.get());
  EXPECT_DEATH(
      {
        ResumeCoroutine(body->co);
        ResumeFromDeeper(body->co);
      },
      "resumed from deeper down the stack");
}

}  // namespace
