// The pair worker's pump run in process on a real encoder, with output
// windows small enough that the short streams of the tests are written in
// many pieces, and a file-size limit that makes a write fail part way.
#include "frontend/pair_worker.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "frontend/encoder.h"
#include "frontend/pcm_testonly.h"
#include "frontend/stream_reader_testonly.h"

namespace {

namespace fs = std::filesystem;

// Lowers the soft limit on the size of the files this process writes, with
// SIGXFSZ ignored, so that a write past it fails with EFBIG; both restored
// at the end.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &m_saved);
    m_savedHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = m_saved;
    lowered.rlim_cur = bytes;
    m_ok = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &m_saved);
    std::signal(SIGXFSZ, m_savedHandler);
  }
  bool Ok() const { return m_ok; }

 private:
  rlimit m_saved{};
  void (*m_savedHandler)(int) = nullptr;
  bool m_ok = false;
};

struct PumpResult {
  bool done = false;     // the body reached its end
  bool failed = false;   // io.failed
  int framesCoded = -1;  // the encoder's count when the pump returned
  std::vector<uint8_t> file;
};

// Encodes `pcm` through the pump into a fresh file, with an output window of
// `window` bytes and, when limit > 0, a limit of `limit` bytes on the file.
PumpResult Pump(const std::string& dir, const std::vector<uint8_t>& pcm, size_t window, rlim_t limit) {
  PumpResult r;
  const std::string inPath = dir + "/in.pcm";
  const std::string outPath = dir + "/out.vosk";
  WriteFileBytes(inPath, pcm);
  CEncoder* e = CreateEncoder();
  EXPECT_NE(e, nullptr);
  if (e == nullptr) return r;
  InitEncoder(*e);
  std::vector<uint8_t> inBuf(1048576);
  std::vector<uint8_t> outBuf(window);
  PairIoData io;
  io.inFile = std::fopen(inPath.c_str(), "rb");
  fs::remove(outPath);
  EXPECT_EQ(OpenPairOutput(io, outPath.c_str()), 0);
  io.inName = inPath.c_str();
  io.inBuf = inBuf.data();
  io.inBytes = inBuf.size();
  io.outBuf = outBuf.data();
  io.outBytes = outBuf.size();
  EXPECT_NE(io.inFile, nullptr);
  EXPECT_NE(io.outFile, nullptr);
  StartPairIo(*e, io);
  {
    FileSizeLimit guard(limit > 0 ? limit : RLIM_INFINITY);
    EXPECT_TRUE(guard.Ok());
    r.done = ServePairRequests(*e, io);
    if (r.done) WriteRestOfWindow(*e, io);
  }
  r.failed = io.failed;
  r.framesCoded = e->framesCoded.load();
  delete e;
  std::fclose(io.inFile);
  std::fclose(io.outFile);
  r.file = ReadFileBytes(outPath);
  return r;
}

class PairWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("vosk_pair_worker_" + std::to_string(::getpid()));
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }
  fs::path m_dir;
};

TEST_F(PairWorker, FailedWriteEndsThePairAndLeavesOnlyWholeBlocks) {
  // 867 frames in blocks of 432, 432 and 3.
  const std::vector<uint8_t> pcm = MakePcm(PcmKind::kNoise, 512 + 8192 * 108 + 100, 6);
  const PumpResult whole = Pump(m_dir.string(), pcm, 52, 0);
  ASSERT_TRUE(whole.done);
  ASSERT_FALSE(whole.failed);
  EXPECT_EQ(whole.framesCoded, 867);
  const vosk_test::ParsedStream parsed = vosk_test::ParseStream(whole.file);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  ASSERT_EQ(parsed.blocks.size(), 3u);
  // Stream offsets of the block ends.
  const size_t end0 = 4 + 52 + parsed.blocks[0].header.dataSize;
  const size_t end1 = end0 + 52 + parsed.blocks[1].header.dataSize;
  const size_t end2 = whole.file.size();
  ASSERT_EQ(end2, end1 + 52 + parsed.blocks[2].header.dataSize);

  const size_t boundaries[] = {0, end0, end1, end2};
  // The body yields a full window right after writing its last byte, so a
  // window ending at byte w is written while the body writes the block that
  // holds byte w - 1; the last, partial window once the body is done.
  const auto framesCodedAtWrite = [&](size_t w) {
    if (w > end2) return 867;
    return w - 1 < end0 ? 431 : w - 1 < end1 ? 863 : 866;
  };
  const struct {
    const char* what;
    size_t window;
    size_t limit;
  } cases[] = {
      {"within the stream magic", 52, 2},
      {"within the first block", 52, end0 - 1},
      {"at the end of the first block", 52, end0},
      {"one byte into the second block", 52, end0 + 1},
      {"within the second block", 7, end1 - 10},
      {"at the end of the second block", 7, end1},
      {"within the last block", 7, end2 - 1},
      {"within the last block, windows of one byte", 1, end2 - 1},
      {"within the second block, one window for the whole stream", 1 << 20, end1 - 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const PumpResult r = Pump(m_dir.string(), pcm, c.window, c.limit);
    EXPECT_TRUE(r.failed);
    // The body never went on after the failed write: it stopped in the write
    // of the window that crossed the limit.
    const size_t failingWindowEnd = (c.limit / c.window + 1) * c.window;
    EXPECT_EQ(r.framesCoded, framesCodedAtWrite(failingWindowEnd));
    EXPECT_EQ(r.done, failingWindowEnd > end2);
    // What is left is the start of the stream up to a block boundary at or
    // before the limit; with windows shorter than any block it is the last
    // such boundary.
    EXPECT_TRUE(std::equal(r.file.begin(), r.file.end(), whole.file.begin()));
    EXPECT_LE(r.file.size(), c.limit);
    EXPECT_NE(std::find(std::begin(boundaries), std::end(boundaries), r.file.size()), std::end(boundaries))
        << r.file.size();
    if (c.window <= 52) {
      size_t last = 0;
      for (size_t b : boundaries) {
        if (b <= c.limit) last = b;
      }
      EXPECT_EQ(r.file.size(), last);
    }
  }
}


TEST_F(PairWorker, StopSignalKeepsABlockWhoseLastByteEndsAWindow) {
  // An output window exactly as long as the stream magic and the first
  // block: the window is written when the body has put the block's last
  // byte, while it still counts as writing that block. The input comes
  // through a pipe that holds 512 frames' worth and stays open, so that the
  // body then waits for more before it writes again; a stop signal now (as
  // the signal watcher calls it) must keep the block.
  const std::vector<uint8_t> pcm = MakePcm(PcmKind::kNoise, 512 * 1024, 8);
  const PumpResult whole = Pump(m_dir.string(), pcm, 52, 0);
  const vosk_test::ParsedStream parsed = vosk_test::ParseStream(whole.file);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  const size_t end0 = 4 + 52 + parsed.blocks[0].header.dataSize;

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread feeder([&] {
    for (size_t done = 0; done < pcm.size();) {
      const ssize_t n = ::write(fds[1], pcm.data() + done, pcm.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  });
  const std::string outPath = (m_dir / "stopped.vosk").string();
  CEncoder* e = CreateEncoder();
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(InitEncoder(*e));
  std::vector<uint8_t> inBuf(1048576);
  std::vector<uint8_t> outBuf(end0);
  PairIoData io;
  io.inFile = ::fdopen(fds[0], "rb");
  io.inName = "pipe";
  ASSERT_EQ(OpenPairOutput(io, outPath.c_str()), 0);
  io.inBuf = inBuf.data();
  io.inBytes = inBuf.size();
  io.outBuf = outBuf.data();
  io.outBytes = outBuf.size();
  StartPairIo(*e, io);
  std::thread worker([&] {
    if (ServePairRequests(*e, io)) WriteRestOfWindow(*e, io);
  });
  // The sign: the first window has reached the file.
  for (int i = 0; i < 30000 && ReadFileBytes(outPath).size() < end0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  char line[600];
  const int n = StopPairOutput(io, line, sizeof(line));
  EXPECT_EQ(std::string(line, static_cast<size_t>(n)),
            "encode: interrupted: \"" + outPath + "\" cut back to its whole blocks: " + std::to_string(end0) +
                " bytes\n");
  EXPECT_EQ(ReadFileBytes(outPath), std::vector<uint8_t>(whole.file.begin(), whole.file.begin() + static_cast<long>(end0)));
  // The end of the input lets the body go on; its next write finds the
  // output stopped, and the pair counts as not encoded.
  feeder.join();
  ::close(fds[1]);
  worker.join();
  EXPECT_TRUE(io.failed);
  EXPECT_EQ(ReadFileBytes(outPath).size(), end0);
  delete e;
  std::fclose(io.inFile);
  std::fclose(io.outFile);
}

}  // namespace
