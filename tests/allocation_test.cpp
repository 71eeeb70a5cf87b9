// Nothing is allocated per window or frame: the heap calls of a whole run do
// not grow with the length of the input, in the stream encoder and in the
// batch encoder's body. The test counts the calls by standing in for the C
// library's allocation functions (operator new allocates through them too);
// the sanitizer build brings its own allocator, so the test is skipped there.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frontend/encoder.h"
#include "stream/input_stream.h"
#include "stream/stream_encoder.h"
#include "tools/signals.h"

#if defined(__SANITIZE_ADDRESS__)
#define VOSK_COUNT_ALLOCATIONS 0
#else
#define VOSK_COUNT_ALLOCATIONS 1
#endif

#if VOSK_COUNT_ALLOCATIONS
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
}

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_calls{0};
void Count() {
  if (g_counting.load(std::memory_order_relaxed)) g_calls.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  Count();
  return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
  Count();
  return __libc_realloc(p, size);
}
}
#endif

namespace {

// Heap calls made while `run` runs.
template <class Run>
long HeapCalls(Run run) {
#if VOSK_COUNT_ALLOCATIONS
  g_calls = 0;
  g_counting = true;
  run();
  g_counting = false;
  return g_calls;
#else
  run();
  return 0;
#endif
}

uint32_t FrozenTick() { return 0; }

long StreamEncoderCalls(const std::vector<uint8_t>& pcm) {
  FILE* in = std::tmpfile();
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  EXPECT_TRUE(in && out && err);
  std::fwrite(pcm.data(), 1, pcm.size(), in);
  std::rewind(in);
  // Streams fully buffered before the count starts, so that their buffers
  // are not part of it.
  std::fputc('x', out);
  std::rewind(out);
  std::fputc('x', err);
  std::rewind(err);
  std::fgetc(in);
  std::rewind(in);
  char name[] = "Wendrel";
  char mode[] = "0";
  char* argv[] = {name, mode, nullptr};
  wendrel::InputStreamData input;
  wendrel::OpenInputStream(input, in);
  const wendrel::StreamEncoderIo io{&input, out, err, FrozenTick, nullptr};
  int rc = -1;
  const long calls = HeapCalls([&] { rc = wendrel::RunStreamEncoder(2, argv, io); });
  EXPECT_EQ(rc, 0);
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
  return calls;
}

// The batch encoder's body from creation to its end, served in process.
long BatchEncoderCalls(const std::vector<uint8_t>& pcm) {
  std::vector<uint8_t> inBuf(1 << 20);
  std::vector<uint8_t> outBuf(1 << 16);
  return HeapCalls([&] {
    CEncoder* e = CreateEncoder();
    ASSERT_NE(e, nullptr);
    InitEncoder(*e);
    CoroutineData& co = e->coroutine;
    co.outWrite = co.outStart = outBuf.data();
    co.outEnd = outBuf.data() + outBuf.size();
    size_t pos = 0;
    for (;;) {
      const int request = ResumeCoroutine(co);
      if (request == vosk::kRequestInput) {
        const size_t n = std::min(inBuf.size(), pcm.size() - pos);
        if (n == 0) {
          e->eofFlag = 1;
          std::memset(inBuf.data(), 0, inBuf.size());
        } else {
          std::memcpy(inBuf.data(), pcm.data() + pos, n);
          pos += n;
        }
        co.inRead = inBuf.data();
        co.inEnd = inBuf.data() + (n == 0 ? inBuf.size() : n);
      } else if (request == vosk::kRequestOutput) {
        co.outWrite = co.outStart = outBuf.data();
      } else {
        break;
      }
    }
    delete e;
  });
}

TEST(Allocation, HeapCallsDoNotGrowWithTheInput) {
#if !VOSK_COUNT_ALLOCATIONS
  GTEST_SKIP() << "the sanitizer's allocator cannot be counted here";
#endif
  const auto shortInput = vosk_signals::PcmBytes(vosk_signals::MakeSignal(vosk_signals::Signal::kProgramme, 3 * 8192));
  const auto longInput = vosk_signals::PcmBytes(vosk_signals::MakeSignal(vosk_signals::Signal::kProgramme, 60 * 8192));
  const long streamShort = StreamEncoderCalls(shortInput);
  const long streamLong = StreamEncoderCalls(longInput);
  EXPECT_GT(streamShort, 0) << "the count must see the run's own allocations";
  EXPECT_EQ(streamShort, streamLong);
  const long batchShort = BatchEncoderCalls(shortInput);
  const long batchLong = BatchEncoderCalls(longInput);
  EXPECT_GT(batchShort, 0);
  EXPECT_EQ(batchShort, batchLong);
}

}  // namespace
