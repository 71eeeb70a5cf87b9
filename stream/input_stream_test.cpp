#include "stream/input_stream.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "include/mdct_interface_data.h"

namespace {

using WindowPtr = std::unique_ptr<float[][vosk::kWindowLength]>;

// Both channel windows, zeroed.
WindowPtr NewWindow() { return WindowPtr(new float[2][vosk::kWindowLength]()); }

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File FileWith(const std::vector<uint8_t>& bytes) {
  File f(std::tmpfile());
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f.get());
  std::rewind(f.get());
  return f;
}

// Pair m of the test input: left = m - 20000, right = 3m + 7 (as int16).
int16_t TestSample(int m, int ch) { return static_cast<int16_t>(ch == 0 ? m - 20000 : 3 * m + 7); }

std::vector<uint8_t> TestPairs(int pairs) {
  std::vector<uint8_t> b;
  for (int m = 0; m < pairs; ++m) {
    for (int ch = 0; ch < 2; ++ch) {
      const auto v = static_cast<uint16_t>(TestSample(m, ch));
      b.push_back(static_cast<uint8_t>(v));
      b.push_back(static_cast<uint8_t>(v >> 8));
    }
  }
  return b;
}

float Scaled(int16_t v) { return static_cast<float>(static_cast<double>(v) / 32768.0); }

TEST(StreamInput, SamplesAreLittleEndianTwosComplementTimesTwoToMinus15) {
  const struct {
    uint8_t lo, hi;
    double value;
  } cases[] = {{0x00, 0x00, 0.0},
               {0x01, 0x00, 1.0 / 32768},
               {0xFF, 0x7F, 32767.0 / 32768},
               {0x00, 0x80, -1.0},
               {0xFF, 0xFF, -1.0 / 32768},
               {0x34, 0x12, 0x1234 / 32768.0}};
  std::vector<uint8_t> bytes;
  for (const auto& c : cases) {
    bytes.push_back(c.lo);
    bytes.push_back(c.hi);
  }
  File f = FileWith(bytes);
  wendrel::InputStreamData input;
  wendrel::OpenInputStream(input, f.get());
  for (const auto& c : cases) EXPECT_EQ(static_cast<double>(wendrel::ReadSample(input)), c.value);
  EXPECT_EQ(wendrel::ReadSample(input), 0.0f);
  EXPECT_EQ(input.readErrno, 0);
}

TEST(StreamInput, LoneTrailingByteIsDroppedAndLaterReadsGiveZero) {
  // Three bytes: a whole left sample, then a lone byte that begins the right one.
  File f = FileWith({0x00, 0x40, 0x7F});
  wendrel::InputStreamData input;
  wendrel::OpenInputStream(input, f.get());
  EXPECT_EQ(wendrel::ReadSample(input), 0.5f);
  EXPECT_EQ(wendrel::ReadSample(input), 0.0f);
  EXPECT_EQ(wendrel::ReadSample(input), 0.0f);
  EXPECT_EQ(input.readErrno, 0);
}

TEST(StreamInput, FirstWindowHoldsPairsZeroTo8703AndLaterWindowsCarry512) {
  const int pairs = 8704 + 100;
  File f = FileWith(TestPairs(pairs));
  wendrel::InputStreamData input;
  wendrel::OpenInputStream(input, f.get());
  auto window = NewWindow();
  wendrel::FillWindow(input, window.get(), 512);
  for (int p = 0; p < 8192; ++p) ASSERT_EQ(window[0][p], 0.0f) << p;
  for (int p = 8192; p < 8704; ++p) ASSERT_EQ(window[1][p], Scaled(TestSample(p - 8192, 1))) << p;
  wendrel::FillWindow(input, window.get(), 8192);
  for (int ch = 0; ch < 2; ++ch) {
    for (int p = 0; p < 8704; ++p) ASSERT_EQ(window[ch][p], Scaled(TestSample(p, ch))) << ch << " " << p;
  }
  // Window 1: position p holds pair 8192 + p; the input ends after 100 new pairs.
  wendrel::FillWindow(input, window.get(), 8192);
  for (int ch = 0; ch < 2; ++ch) {
    for (int p = 0; p < 612; ++p) ASSERT_EQ(window[ch][p], Scaled(TestSample(8192 + p, ch))) << p;
    for (int p = 612; p < 8704; ++p) ASSERT_EQ(window[ch][p], 0.0f) << p;
  }
  EXPECT_EQ(input.eofFlag, 0);
  wendrel::FillWindow(input, window.get(), 8192);
  EXPECT_EQ(input.eofFlag, 1);
}

TEST(StreamInput, EndOfInputIsSeenAtTheReadAfterTheOneThatRanOut) {
  // eofFlag after the checks before window 0's second read, window 1 and
  // window 2 (the check before window 0's first read never sees it).
  const struct {
    int pairs;
    int flags[3];
  } cases[] = {
      {0, {1, 1, 1}},     // runs out in the first read of window 0
      {511, {1, 1, 1}},
      {512, {0, 1, 1}},   // the first read takes all; the second runs out
      {8703, {0, 1, 1}},
      {8704, {0, 0, 1}},  // ends exactly with window 0: window 1 is read as zeros
      {8705, {0, 0, 1}},
  };
  auto window = NewWindow();
  for (const auto& c : cases) {
    File f = FileWith(TestPairs(c.pairs));
    wendrel::InputStreamData input;
    wendrel::OpenInputStream(input, f.get());
    wendrel::FillWindow(input, window.get(), 512);
    EXPECT_EQ(input.eofFlag, 0) << c.pairs;
    for (int i = 0; i < 3; ++i) {
      wendrel::FillWindow(input, window.get(), 8192);
      EXPECT_EQ(input.eofFlag, c.flags[i]) << c.pairs << " check " << i;
    }
  }
}

TEST(StreamInput, ReadErrorEndsTheInputLikeEndOfFileAndIsKept) {
  // Reading a directory fails with EISDIR: an error that is not the end of file.
  File f(std::fopen(".", "rb"));
  ASSERT_NE(f.get(), nullptr);
  wendrel::InputStreamData input;
  wendrel::OpenInputStream(input, f.get());
  auto window = NewWindow();
  for (int ch = 0; ch < 2; ++ch) {
    for (float& v : window[ch]) v = 0.25f;
  }
  wendrel::FillWindow(input, window.get(), 512);
  EXPECT_EQ(input.eofFlag, 0);
  EXPECT_EQ(input.readErrno, EISDIR);
  for (int p = 8192; p < 8704; ++p) ASSERT_EQ(window[0][p], 0.0f);
  wendrel::FillWindow(input, window.get(), 8192);
  EXPECT_EQ(input.eofFlag, 1);
  EXPECT_EQ(input.readErrno, EISDIR);
}

// FillWindow reads a window's bytes in one go; the reference fills it two
// bytes per sample through ReadSample. Over inputs ending everywhere around
// the windows' reads (on a whole pair, inside a pair, after a lone byte,
// empty), the windows, the end flags and the error are the same after every
// read.
void ReferenceFill(wendrel::InputStreamData& input, float (*window)[vosk::kWindowLength], int n) {
  const int kept = vosk::kWindowLength - n;
  for (int ch = 0; ch < 2; ++ch) std::memmove(window[ch], window[ch] + n, sizeof(float) * kept);
  wendrel::CheckEndOfInput(input);
  for (int i = 0; i < n; ++i) {
    window[0][kept + i] = wendrel::ReadSample(input);
    window[1][kept + i] = wendrel::ReadSample(input);
  }
}

TEST(StreamInput, WindowReadsMatchSampleBySampleReads) {
  // Also after the first bytes were read ahead (as the program does to tell a
  // coded stream), by both ways of reading: the same samples, the same end.
  std::vector<size_t> lengths = {0, 1, 2, 3, 4, 5, 6, 7, 51, 52, 53};
  for (size_t edge : {size_t{2048}, size_t{2048 + 32768}, size_t{2048 + 2 * 32768}}) {
    for (size_t d = 0; d < 9; ++d) {
      lengths.push_back(edge + d);
      lengths.push_back(edge - 1 - d);
    }
  }
  lengths.push_back(100001);
  for (size_t length : lengths) {
    std::vector<uint8_t> bytes = TestPairs(static_cast<int>(length / 4 + 1));
    bytes.resize(length);
    File files[4] = {FileWith(bytes), FileWith(bytes), FileWith(bytes), FileWith(bytes)};
    wendrel::InputStreamData in[4];
    WindowPtr w[4];
    for (int i = 0; i < 4; ++i) {
      wendrel::OpenInputStream(in[i], files[i].get());
      w[i] = NewWindow();
    }
    // 0: window reads, 1: sample reads, 2 and 3: the same after a look ahead.
    for (int i : {2, 3}) {
      ASSERT_EQ(wendrel::PeekInputStart(in[i]), static_cast<int>(std::min<size_t>(length, 52))) << length;
      ASSERT_EQ(std::memcmp(in[i].head, bytes.data(), std::min<size_t>(length, 52)), 0) << length;
    }
    const int reads[] = {512, 8192, 8192, 8192, 8192};
    for (int r = 0; r < 5; ++r) {
      for (int i = 0; i < 4; ++i) {
        if (i % 2 == 0) {
          wendrel::FillWindow(in[i], w[i].get(), reads[r]);
        } else {
          ReferenceFill(in[i], w[i].get(), reads[r]);
        }
      }
      for (int i = 1; i < 4; ++i) {
        SCOPED_TRACE(::testing::Message() << "length " << length << " read " << r << " reader " << i);
        ASSERT_EQ(std::memcmp(w[0].get(), w[i].get(), sizeof(float) * 2 * vosk::kWindowLength), 0);
        ASSERT_EQ(in[0].eofFlag, in[i].eofFlag);
        ASSERT_EQ(in[0].exhausted, in[i].exhausted);
        ASSERT_EQ(in[0].readErrno, in[i].readErrno);
        ASSERT_EQ(in[0].bytesRead, in[i].bytesRead);
      }
    }
  }
}

TEST(StreamInput, InputEndsAtItsFirstEndOfFileAlsoAfterALookAhead) {
  // A terminal gives more after its end of file: ^D at the start of a line,
  // then another line and another ^D. The input ends at the first, and
  // nothing more is read.
  for (bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "look ahead" : "no look ahead");
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(write(master, "\x04more\n\x04", 7), 7);
    File f(fdopen(dup(slave), "rb"));
    wendrel::InputStreamData input;
    wendrel::OpenInputStream(input, f.get());
    if (ahead) {
      EXPECT_EQ(wendrel::PeekInputStart(input), 0);
    }
    auto window = NewWindow();
    wendrel::FillWindow(input, window.get(), 512);
    wendrel::FillWindow(input, window.get(), 8192);
    EXPECT_EQ(input.bytesRead, 0);
    EXPECT_EQ(input.eofFlag, 1);
    close(master);
    close(slave);
  }
}

TEST(StreamInput, LookAheadThatFailsEndsTheInputAsTheFirstReadWould) {
  File plain(std::fopen(".", "rb")), ahead(std::fopen(".", "rb"));
  ASSERT_NE(plain.get(), nullptr);
  wendrel::InputStreamData a, b;
  wendrel::OpenInputStream(a, plain.get());
  wendrel::OpenInputStream(b, ahead.get());
  EXPECT_EQ(wendrel::PeekInputStart(b), 0);
  auto wa = NewWindow(), wb = NewWindow();
  for (int n : {512, 8192, 8192}) {
    wendrel::FillWindow(a, wa.get(), n);
    wendrel::FillWindow(b, wb.get(), n);
    EXPECT_EQ(a.eofFlag, b.eofFlag) << n;
    EXPECT_EQ(b.readErrno, EISDIR);
  }
  EXPECT_EQ(b.eofFlag, 1);
}

}  // namespace
