#include "stream/stream_encoder.h"

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coding/range_coder.h"
#include "stream/kernel_interface.h"
#include "stream/stream_encoder_testonly.h"
#include "coding/crc32_testonly.h"
#include "frontend/stream_reader_testonly.h"

extern char** environ;

namespace {

using vosk_test::ParseStream;
using wendrel_test::RunStreamEncoderOnBytes;
using wendrel_test::StreamRun;

const char kConsoleHead[] =
    "Vosk Audio Encoder [10r4:24.11.2010 17:46]\n"
    "\n Usage: Wendrel [mode] [QMR_data]"
    "\n\t mode - Compression mode: 0- first pass only, 1- one-pass mode\n";

// Input of `pairs` whole stereo pairs and `extra` more bytes.
std::vector<uint8_t> Pcm(int pairs, int extra = 0) {
  std::vector<uint8_t> pcm = wendrel_test::MakeTestPcm(pairs);
  for (int i = 0; i < extra; ++i) pcm.push_back(static_cast<uint8_t>(0x5A + i));
  return pcm;
}

// A clock that advances by g_clockStep at every reading.
uint32_t g_clockNow = 0;
uint32_t g_clockStep = 0;
uint32_t FakeClock() {
  const uint32_t t = g_clockNow;
  g_clockNow += g_clockStep;
  return t;
}

wendrel::StreamArguments Parse(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return wendrel::ParseStreamArguments(static_cast<int>(args.size()), argv.data());
}

}  // namespace

namespace wendrel {
namespace {

TEST(StreamArgumentsTest, ModeIsOneOnlyForALeadingDecimalOne) {
  const struct {
    std::vector<std::string> args;
    int mode;
  } cases[] = {
      {{"Wendrel"}, 0},          {{"Wendrel", "0"}, 0},  {{"Wendrel", "1"}, 1},
      {{"Wendrel", "2"}, 0},     {{"Wendrel", "-1"}, 0}, {{"Wendrel", "abc"}, 0},
      {{"Wendrel", "1x"}, 1},    {{"Wendrel", ""}, 0},   {{"Wendrel", " +1"}, 1},
      {{"Wendrel", "01"}, 1},    {{"Wendrel", "x1"}, 0},
      {{"Wendrel", "4294967297"}, 0},  // does not fit an int: not 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.args).mode, c.mode) << (c.args.size() > 1 ? c.args[1] : "(none)");
  }
}

TEST(StreamArgumentsTest, TagIsTheSecondArgumentsFirst32BytesZeroFilled) {
  const std::string longTag = "0123456789abcdefghijklmnopqrstuvwxyzTAIL";
  const struct {
    std::vector<std::string> args;
    int present;
    std::string bytes;  // the tag's bytes before its zero fill
  } cases[] = {
      {{"Wendrel"}, 0, ""},
      {{"Wendrel", "1"}, 0, ""},
      {{"Wendrel", "1", ""}, 1, ""},
      {{"Wendrel", "0", "abc"}, 1, "abc"},
      {{"Wendrel", "0", longTag}, 1, longTag.substr(0, 32)},
      {{"Wendrel", "0", "abc", "ignored"}, 1, "abc"},
  };
  for (const auto& c : cases) {
    const StreamArguments a = Parse(c.args);
    EXPECT_EQ(a.tagPresent, c.present) << c.args.size();
    uint8_t expect[32] = {};
    std::memcpy(expect, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(std::memcmp(a.userTag, expect, 32), 0) << c.bytes;
  }
}

TEST(ProgressSpeedTest, AudioTimeOverElapsedTimeEachPlusOneMillisecond) {
  EXPECT_EQ(ProgressSpeed(0, 1234, 1234), 1.0f);
  const struct {
    int frames;
    uint32_t start, last;
  } cases[] = {{431, 0, 999}, {8, 100, 600}, {432000, 5, 5}, {44100, 0xFFFFFF00u, 0x100u}};
  for (const auto& c : cases) {
    const double elapsed = static_cast<double>(static_cast<uint32_t>(c.last - c.start)) + 1.0;
    const double expect = (c.frames * 1024.0 * 1000.0 / 44100.0 + 1.0) / elapsed;
    EXPECT_NEAR(ProgressSpeed(c.frames, c.start, c.last), expect, expect * 1e-6) << c.frames;
  }
}

TEST(ProgressLineTest, OutputPositionPast2GiBKeepsTheLayout) {
  const struct {
    int inputPos, frames;
    int64_t output;
    float speed;
    const char* line;  // null: as the 32-bit layout prints it
  } cases[] = {
      {0, 0, 4, 1.0f, nullptr},
      {0, 431, 2147483647, 12.5f, nullptr},
      {0, 99999999, 123456789, 0.001f, nullptr},
      {0, 7, 2147483648LL, 3.0f, "inp=0        out=7       <2147483648 speed=3.000X\r"},
      {0, 12, 4294967296LL + 4, 99.5f, "inp=0        out=12      <4294967300 speed=99.500X\r"},
  };
  for (const auto& c : cases) {
    char line[200];
    const int n = FormatStreamProgress(line, sizeof(line), c.inputPos, c.frames, c.output, c.speed);
    char expect[200];
    if (c.line != nullptr) {
      std::snprintf(expect, sizeof(expect), "%s", c.line);
    } else {
      std::snprintf(expect, sizeof(expect), "inp=%-8i out=%-8i<%8i speed=%2.3fX\r", c.inputPos, c.frames,
                    static_cast<int>(c.output), static_cast<double>(c.speed));
    }
    EXPECT_STREQ(line, expect);
    EXPECT_EQ(n, static_cast<int>(std::strlen(expect)));
  }
}

TEST(StreamEncoderTest, EmptyInputGivesTheMagicAndOneBlockOfOneFrame) {
  g_clockNow = 1000;
  g_clockStep = 0;
  const StreamRun run = RunStreamEncoderOnBytes({}, {"Wendrel"}, FakeClock);
  EXPECT_EQ(run.exitCode, 0);
  ASSERT_GE(run.out.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(run.out.begin(), run.out.begin() + 4), (std::vector<uint8_t>{0x84, 0xC6, 0xF9, 0x10}));
  const auto stream = ParseStream(run.out);
  ASSERT_TRUE(stream.ok) << stream.error;
  ASSERT_EQ(stream.blocks.size(), 1u);
  EXPECT_EQ(stream.blocks[0].header.frameCount, 1u);
  // The only frame is the last: its line uses the start tick, the output
  // position is the magic.
  EXPECT_EQ(run.console, std::string(kConsoleHead) + "inp=0        out=0       <       4 speed=1.000X\r");
}

TEST(StreamEncoderTest, ProgressEvery500MsAndAlwaysForTheLastFrame) {
  g_clockNow = 0xFFFFFF9Cu;  // the clock wraps during the run
  g_clockStep = 100;
  const StreamRun run = RunStreamEncoderOnBytes(Pcm(8704 + 8192), {"Wendrel", "0"}, FakeClock);
  ASSERT_EQ(run.console.compare(0, sizeof(kConsoleHead) - 1, kConsoleHead), 0);
  std::vector<std::string> lines;
  const std::string rest = run.console.substr(sizeof(kConsoleHead) - 1);
  for (size_t at = 0, end; (end = rest.find('\r', at)) != std::string::npos; at = end + 1) {
    lines.push_back(rest.substr(at, end - at));
  }
  // Start tick t0; frame F (0..16) reads t0 + 100 (F + 1); frame 17 is the
  // last and reuses frame 16's reading.
  const struct {
    int frames;
    double elapsed;
  } expect[] = {{0, 100}, {5, 600}, {10, 1100}, {15, 1600}, {17, 1700}};
  ASSERT_EQ(lines.size(), std::size(expect)) << rest;
  for (size_t i = 0; i < lines.size(); ++i) {
    int inp = -1, frames = -1, out = -1;
    double speed = -1;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "inp=%d out=%d <%d speed=%lfX", &inp, &frames, &out, &speed), 4)
        << lines[i];
    char head[40];
    std::snprintf(head, sizeof(head), "inp=%-8i out=%-8i<%8i ", 0, expect[i].frames, 4);
    EXPECT_EQ(lines[i].substr(0, std::strlen(head)), head);
    const double s = (expect[i].frames * 1024 * 1000.0 / 44100.0 + 1.0) / (expect[i].elapsed + 1.0);
    EXPECT_NEAR(speed, s, 0.0005 + 1e-9) << lines[i];
  }
}

TEST(StreamEncoderTest, LastProgressLineShowsTheOutputPositionOfTheBlocksWritten) {
  const StreamRun run = RunStreamEncoderOnBytes(Pcm(512 + 8192 * 54 + 100));
  const auto stream = ParseStream(run.out);
  ASSERT_TRUE(stream.ok) << stream.error;
  const size_t lastStart = run.console.rfind('\r', run.console.size() - 2) + 1;
  const size_t firstBlock = 52 + stream.blocks[0].header.dataSize;
  char expect[40];
  // Frames 0 to 434: the line of frame 434 comes before its block is written.
  std::snprintf(expect, sizeof(expect), "inp=%-8i out=%-8i<%8i ", 0, 434, static_cast<int>(4 + firstBlock));
  EXPECT_EQ(run.console.substr(lastStart, std::strlen(expect)), expect);
}

TEST(StreamEncoderTest, TagIsGivenToEveryBlockStartOrAbsent) {
  const std::string longTag(40, 'Q');
  const struct {
    std::vector<std::string> args;
    int present;
    std::string bytes;
  } cases[] = {
      {{"Wendrel", "0"}, 0, ""},
      {{"Wendrel", "0", ""}, 1, ""},
      {{"Wendrel", "1", "tag"}, 1, "tag"},
      {{"Wendrel", "0", longTag}, 1, longTag.substr(0, 32)},
  };
  CKernel& kernel = ProcessKernel();
  for (const auto& c : cases) {
    // Two blocks: the second block start copies the tag again.
    kernel.tagPresent = -1;
    const StreamRun run = RunStreamEncoderOnBytes(Pcm(512 + 8192 * 54 + 100), c.args);
    ASSERT_EQ(ParseStream(run.out).blocks.size(), 2u);
    EXPECT_EQ(kernel.tagPresent, c.present);
    uint8_t expect[32] = {};
    std::memcpy(expect, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(std::memcmp(kernel.userTag, expect, 32), 0) << c.bytes;
    EXPECT_EQ(kernel.framesPerBlock, 432);
  }
}

// A clock that, at its tenth reading (taken before frame 8 is coded), makes
// the payload buffer end where the open block would end if it were flushed
// now: the block is full after some more frames.
int g_roomClockReadings = 0;
uint32_t RoomFakingClock() {
  if (++g_roomClockReadings == 10) {
    RangeCoderData& coder = ProcessKernel().frameCoder.Coder();
    RangeCoderData flushed = coder;
    FlushCoder(flushed);
    coder.capacity = flushed.outPos;
  }
  return 0;
}

TEST(StreamEncoderTest, FrameThatDoesNotFitItsBlockOpensTheNextOne) {
  // 435 frames, normally blocks of 432 and 3: the first block fills up after
  // frame 8 or later, the frame that no longer fits opens the second, which
  // keeps to the 432-frame grid.
  g_roomClockReadings = 0;
  const StreamRun run = RunStreamEncoderOnBytes(Pcm(512 + 8192 * 54 + 100), {"Wendrel", "0"}, RoomFakingClock);
  EXPECT_EQ(run.exitCode, 0);
  const auto stream = ParseStream(run.out);
  ASSERT_TRUE(stream.ok) << stream.error;
  ASSERT_EQ(stream.blocks.size(), 3u);
  const uint32_t first = stream.blocks[0].header.frameCount;
  EXPECT_GE(first, 8u);
  EXPECT_LT(first, 432u);
  EXPECT_EQ(stream.blocks[1].header.frameCount, 432u - first);
  EXPECT_EQ(stream.blocks[2].header.frameCount, 3u);
  for (const auto& b : stream.blocks) {
    EXPECT_EQ(vosk_test::DecodedFrameCount(b), static_cast<int>(b.header.frameCount));
  }
}

TEST(StreamEncoderTest, RunsAreRepeatableInBothModesAndModeOneMovesTheQuality) {
  const std::vector<uint8_t> pcm = Pcm(8704 + 8192 * 3 + 77);
  const StreamRun a = RunStreamEncoderOnBytes(pcm, {"Wendrel", "0"});
  const StreamRun b = RunStreamEncoderOnBytes(pcm, {"Wendrel", "0"});
  const StreamRun c = RunStreamEncoderOnBytes(pcm, {"Wendrel", "1"});
  const StreamRun d = RunStreamEncoderOnBytes(pcm, {"Wendrel", "1"});
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.out, wendrel_test::EncodeWithStreamEncoder(pcm));
  EXPECT_EQ(c.out, d.out);
  // Mode 1 quantises at the values of the rate control: another stream of
  // the same frames.
  EXPECT_NE(a.out, c.out);
  EXPECT_EQ(ParseStream(c.out).TotalFrames(), ParseStream(a.out).TotalFrames());
}

// Input and output streams of our own for the failure cases.
int RunOn(FILE* in, FILE* out, std::string* console) {
  FILE* err = std::tmpfile();
  InputStreamData input;
  OpenInputStream(input, in);
  char name[] = "Wendrel";
  char* argv[] = {name, nullptr};
  const StreamEncoderIo io{&input, out, err, FakeClock};
  const int rc = RunStreamEncoder(1, argv, io);
  std::rewind(err);
  console->clear();
  for (int ch; (ch = std::fgetc(err)) != EOF;) console->push_back(static_cast<char>(ch));
  std::fclose(err);
  return rc;
}

TEST(StreamEncoderTest, ReadErrorEndsTheInputIsReportedAndFailsTheRun) {
  FILE* in = std::fopen(".", "rb");  // reading a directory fails with EISDIR
  FILE* out = std::tmpfile();
  ASSERT_NE(in, nullptr);
  std::string console;
  EXPECT_EQ(RunOn(in, out, &console), 1);
  EXPECT_NE(console.find("\nWendrel: error reading standard input: Is a directory\n"), std::string::npos) << console;
  std::vector<uint8_t> bytes;
  std::rewind(out);
  for (int ch; (ch = std::fgetc(out)) != EOF;) bytes.push_back(static_cast<uint8_t>(ch));
  // The input ended like an empty one: one frame.
  const auto stream = ParseStream(bytes);
  ASSERT_TRUE(stream.ok) << stream.error;
  EXPECT_EQ(stream.TotalFrames(), 1);
  std::fclose(in);
  std::fclose(out);
}

TEST(StreamEncoderTest, FailedWritesAreReportedAndFailTheRun) {
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);  // nobody reads
  struct {
    FILE* out;
    const char* message;
  } cases[] = {{std::fopen("/dev/full", "wb"), "No space left on device"},
               {fdopen(fds[1], "wb"), "Broken pipe"}};
  for (const auto& c : cases) {
    ASSERT_NE(c.out, nullptr);
    FILE* in = std::tmpfile();
    std::string console;
    EXPECT_EQ(RunOn(in, c.out, &console), 1);
    EXPECT_NE(console.find(std::string("\nWendrel: error writing standard output: ") + c.message + "\n"),
              std::string::npos)
        << console;
    std::fclose(in);
    std::fclose(c.out);
  }
  // Unbuffered, the stream magic itself fails: nothing is encoded.
  FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  std::setvbuf(full, nullptr, _IONBF, 0);
  FILE* in = std::tmpfile();
  std::string console;
  EXPECT_EQ(RunOn(in, full, &console), 1);
  EXPECT_EQ(console.find("inp="), std::string::npos) << console;
  EXPECT_EQ(console.find("error writing"), console.rfind("error writing")) << "reported once";
  std::fclose(in);
  std::fclose(full);
}

// A pseudo-terminal: its slave side is a terminal to isatty.
class Pty {
 public:
  Pty() {
    if (openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) != 0) m_master = m_slave = -1;
  }
  ~Pty() {
    if (m_master >= 0) close(m_master);
    if (m_slave >= 0) close(m_slave);
  }
  bool Ok() const { return m_master >= 0; }
  int Slave() const { return m_slave; }
  // A stream on a new descriptor of the slave side.
  FILE* OpenSlave(const char* mode) const { return fdopen(dup(m_slave), mode); }
  void Type(const std::string& text) const { ASSERT_EQ(write(m_master, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  // What has arrived on the master side.
  std::string Drain() const {
    std::string got;
    const int flags = fcntl(m_master, F_GETFL);
    fcntl(m_master, F_SETFL, flags | O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = read(m_master, buf, sizeof(buf))) > 0;) got.append(buf, static_cast<size_t>(n));
    fcntl(m_master, F_SETFL, flags);
    return got;
  }

 private:
  int m_master = -1;
  int m_slave = -1;
};

TEST(StreamEncoderTest, TerminalOutputIsRefusedAndTerminalInputGetsAHint) {
  const std::string refused = "Wendrel: standard output is a terminal; redirect it to a file or a pipe\n";
  const std::string hint = "Wendrel: reading PCM from a terminal; redirect standard input from a file or a pipe\n";
  const std::vector<uint8_t> emptyStream = RunStreamEncoderOnBytes({}).out;
  const struct {
    bool inTerminal, outTerminal;
    int exitCode;
    std::string message;  // right after the banner and usage
  } cases[] = {
      {false, true, 1, refused},
      {true, false, 0, hint},
      {true, true, 1, refused},
      {false, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "input terminal " << c.inTerminal << ", output terminal " << c.outTerminal);
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    // End of input at a terminal: end-of-file typed at the start of a line.
    pty.Type("\x04");
    FILE* in = c.inTerminal ? pty.OpenSlave("rb") : std::tmpfile();
    FILE* out = c.outTerminal ? pty.OpenSlave("wb") : std::tmpfile();
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    std::string console;
    EXPECT_EQ(RunOn(in, out, &console), c.exitCode);
    EXPECT_EQ(console.substr(0, sizeof(kConsoleHead) - 1 + c.message.size()), kConsoleHead + c.message);
    EXPECT_EQ(console.find("Wendrel: ", sizeof(kConsoleHead) - 1 + c.message.size()), std::string::npos) << console;
    std::fflush(out);
    if (c.outTerminal) {
      EXPECT_EQ(console.size(), sizeof(kConsoleHead) - 1 + c.message.size()) << "nothing but the refusal";
    } else {
      std::vector<uint8_t> bytes;
      std::rewind(out);
      for (int ch; (ch = std::fgetc(out)) != EOF;) bytes.push_back(static_cast<uint8_t>(ch));
      EXPECT_EQ(bytes, emptyStream);
    }
    std::fclose(in);
    std::fclose(out);
    // Nothing reached the terminal (an input terminal echoes what was typed).
    const std::string shown = pty.Drain();
    EXPECT_EQ(shown.find_first_not_of("^D\b"), std::string::npos) << shown;
  }
}

// The input stream notes how much had been written to the output when the
// first byte of input was asked for.
struct OrderProbe {
  FILE* out;
  long outputAtFirstRead = -1;
};
ssize_t ProbeRead(void* cookie, char*, size_t) {
  auto* p = static_cast<OrderProbe*>(cookie);
  if (p->outputAtFirstRead < 0) p->outputAtFirstRead = std::ftell(p->out);
  return 0;
}

TEST(StreamEncoderTest, StreamMagicIsWrittenBeforeAnyInputIsRead) {
  OrderProbe probe{std::tmpfile()};
  cookie_io_functions_t fns{ProbeRead, nullptr, nullptr, nullptr};
  FILE* in = fopencookie(&probe, "rb", fns);
  std::string console;
  EXPECT_EQ(RunOn(in, probe.out, &console), 0);
  EXPECT_EQ(probe.outputAtFirstRead, 4);
  std::fclose(in);
  std::fclose(probe.out);
}

// The program itself, as a shell runs it: Wendrel args < in > out 2> err,
// started with the default action for SIGPIPE.
struct ProgramRun {
  int status = -1;
  std::vector<uint8_t> out;
  std::string err;
};

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    for (int ch; (ch = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<uint8_t>(ch));
    std::fclose(f);
  }
  return bytes;
}

ProgramRun RunProgram(std::vector<std::string> args, const std::vector<uint8_t>& pcm, int stdoutFd = -1,
                      const std::vector<int>& closed = {}) {
  char dir[] = "/tmp/wendrel_test_XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  const std::string inPath = std::string(dir) + "/in.pcm", outPath = std::string(dir) + "/out.vosk",
                    errPath = std::string(dir) + "/err.txt";
  FILE* f = std::fopen(inPath.c_str(), "wb");
  if (!pcm.empty()) std::fwrite(pcm.data(), 1, pcm.size(), f);
  std::fclose(f);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (int fd : closed) posix_spawn_file_actions_addclose(&actions, fd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  ProgramRun run;
  pid_t pid = -1;
  if (posix_spawn(&pid, WENDREL_PROGRAM, &actions, &attr, argv.data(), environ) == 0) {
    if (stdoutFd >= 0) close(stdoutFd);
    waitpid(pid, &run.status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  run.out = ReadFile(outPath);
  const std::vector<uint8_t> err = ReadFile(errPath);
  run.err.assign(err.begin(), err.end());
  std::remove(inPath.c_str());
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  rmdir(dir);
  return run;
}

TEST(WendrelProgramTest, EncodesStandardInputToStandardOutput) {
  const std::vector<uint8_t> pcm = Pcm(8704 + 8192 * 2 + 5, 1);
  const ProgramRun run = RunProgram({"Wendrel", "1x", "program tag"}, pcm);
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  const std::string head =
      "Vosk Audio Encoder [10r4:24.11.2010 17:46]\n\n Usage: Wendrel [mode] [QMR_data]"
      "\n\t mode - Compression mode: 0- first pass only, 1- one-pass mode\ninp=0        out=0       <       4 ";
  EXPECT_EQ(run.err.substr(0, head.size()), head);
  EXPECT_EQ(run.err.find("Wendrel:"), std::string::npos) << run.err;
  const auto stream = ParseStream(run.out);
  ASSERT_TRUE(stream.ok) << stream.error;
  EXPECT_EQ(stream.TotalFrames(), 27);
  EXPECT_EQ(run.out, RunStreamEncoderOnBytes(pcm, {"Wendrel", "1x", "program tag"}).out);
}

TEST(WendrelProgramTest, ClosedStandardDescriptorsReadAsEmptyAndWriteToNothing) {
  const std::vector<uint8_t> pcm = Pcm(20000);
  const std::vector<uint8_t> stream = RunStreamEncoderOnBytes(pcm).out;
  const std::vector<uint8_t> emptyStream = RunStreamEncoderOnBytes({}).out;
  const struct {
    std::vector<int> closed;
    const std::vector<uint8_t>* out;  // what standard output holds (null: it was closed)
  } cases[] = {{{0}, &emptyStream}, {{1}, nullptr}, {{2}, &stream}, {{0, 1, 2}, nullptr}, {{0, 2}, &emptyStream}};
  for (const auto& c : cases) {
    std::string which;
    for (int fd : c.closed) which += std::to_string(fd) + " ";
    SCOPED_TRACE("closed: " + which);
    const ProgramRun run = RunProgram({"Wendrel", "0"}, pcm, -1, c.closed);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.err;
    EXPECT_EQ(run.out, c.out != nullptr ? *c.out : std::vector<uint8_t>{});
    EXPECT_EQ(run.err.find("Wendrel:"), std::string::npos) << run.err;
  }
}

TEST(WendrelProgramTest, TerminalAsStandardOutputIsRefused) {
  Pty pty;
  ASSERT_TRUE(pty.Ok());
  const ProgramRun run = RunProgram({"Wendrel", "0"}, Pcm(20000), dup(pty.Slave()));
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
  EXPECT_EQ(run.err, std::string(kConsoleHead) +
                         "Wendrel: standard output is a terminal; redirect it to a file or a pipe\n");
  EXPECT_EQ(pty.Drain(), "");
}

TEST(WendrelProgramTest, ClosedPipeOnStandardOutputIsReportedNotASignal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  const ProgramRun run = RunProgram({"Wendrel"}, Pcm(20000), fds[1]);
  ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << (WIFSIGNALED(run.status) ? WTERMSIG(run.status) : 0);
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
  EXPECT_NE(run.err.find("\nWendrel: error writing standard output: Broken pipe\n"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace wendrel
