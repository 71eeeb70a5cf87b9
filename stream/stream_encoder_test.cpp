#include "stream/stream_encoder.h"

#include <fcntl.h>
#include <pty.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <ostream>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "coding/range_coder.h"
#include "stream/kernel_interface.h"
#include "stream/stream_encoder_testonly.h"
#include "coding/crc32_testonly.h"
#include "frontend/stream_reader_testonly.h"
#include "platform/platform.h"
#include "tests/program_runs_testonly.h"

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
  const StreamEncoderIo io{&input, out, err, FakeClock, nullptr};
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

TEST(StreamEncoderTest, NothingIsWrittenBeforeTheInputsFirstBytesAreRead) {
  // They tell a coded stream on the input, which is refused before the
  // stream magic goes out.
  OrderProbe probe{std::tmpfile()};
  cookie_io_functions_t fns{ProbeRead, nullptr, nullptr, nullptr};
  FILE* in = fopencookie(&probe, "rb", fns);
  std::string console;
  EXPECT_EQ(RunOn(in, probe.out, &console), 0);
  EXPECT_EQ(probe.outputAtFirstRead, 0);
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

// Polls until `done` holds (a sign of where a program is); gives up after five
// minutes, a safety net for a program that never gets there.
template <class Done>
bool WaitUntil(Done done) {
  for (int i = 0; i < 30000; ++i) {
    if (done()) return true;
    usleep(10000);
  }
  return false;
}

// How a Program starts Wendrel.
struct ProgramOptions {
  std::vector<int> closed;  // standard descriptors to close
  int stdinFd = -1;         // instead of the file of the PCM given (handed to the program, closed here)
  int stdoutFd = -1;        // instead of out.vosk (handed to the program, closed here)
  int stderrFd = -1;        // instead of err.txt (handed to the program, closed here)
  bool stderrToStdout = false;  // standard error on standard output's open file (2>&1)
  // When not 0, a limit on the size of the files it writes (as ulimit -f:
  // SIGXFSZ keeps its default action, which would end the program).
  rlim_t fileSizeLimit = 0;
  rlim_t addressSpaceLimit = 0;  // when not 0, a limit on its address space (as ulimit -v)
  std::vector<std::string> env;      // NAME=value set for the program (the program hooks among them)
  std::vector<std::string> wrapper;  // a command that runs the program (nohup), found on PATH
};

std::vector<std::string> Hooks(std::vector<std::string> settings) {
  return vosk_test::HooksEnvironment(VOSK_PROGRAM_HOOKS, std::move(settings));
}

// Wendrel started in the background in a directory of its own.
class Program {
 public:
  Program(std::vector<std::string> args, const std::vector<uint8_t>& pcm, const ProgramOptions& o = {}) {
    char dir[] = "/tmp/wendrel_test_XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    m_dir = dir;
    const std::string inPath = m_dir + "/in.pcm";
    FILE* f = std::fopen(inPath.c_str(), "wb");
    if (!pcm.empty()) std::fwrite(pcm.data(), 1, pcm.size(), f);
    std::fclose(f);
    std::vector<std::string> command = o.wrapper;
    if (!command.empty()) args[0] = WENDREL_PROGRAM;
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : command) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const std::string outPath = OutPath(), errPath = ErrPath();
    m_pid = fork();
    if (m_pid == 0) {
      const int in = o.stdinFd >= 0 ? o.stdinFd : open(inPath.c_str(), O_RDONLY);
      const int out = o.stdoutFd >= 0 ? o.stdoutFd : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = o.stderrToStdout ? out
                      : o.stderrFd >= 0 ? o.stderrFd
                                        : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
      for (int fd : {in, out, err}) {
        if (fd > 2) close(fd);
      }
      for (int fd : o.closed) close(fd);
      std::signal(SIGPIPE, SIG_DFL);
      if (o.fileSizeLimit != 0 && !SetLimit(RLIMIT_FSIZE, o.fileSizeLimit)) _exit(125);
      if (o.addressSpaceLimit != 0 && !SetLimit(RLIMIT_AS, o.addressSpaceLimit)) _exit(125);
      for (const std::string& e : o.env) putenv(const_cast<char*>(e.c_str()));
      if (o.wrapper.empty()) {
        execve(WENDREL_PROGRAM, argv.data(), environ);
      } else {
        execvp(argv[0], argv.data());
      }
      _exit(127);
    }
    for (int fd : {o.stdinFd, o.stdoutFd, o.stderrFd}) {
      if (fd >= 0) close(fd);
    }
  }
  ~Program() {
    if (m_pid > 0) Finish();
    for (const char* name : {"/in.pcm", "/out.vosk", "/err.txt"}) std::remove((m_dir + name).c_str());
    rmdir(m_dir.c_str());
  }
  pid_t Pid() const { return m_pid; }
  std::string OutPath() const { return m_dir + "/out.vosk"; }
  std::string ErrPath() const { return m_dir + "/err.txt"; }
  std::string Err() const {
    const std::vector<uint8_t> err = ReadFile(ErrPath());
    return std::string(err.begin(), err.end());
  }
  // Waits until the program's banner and usage are on standard error: it has
  // reached its main and set up its signal handling (a sign, for a test that
  // signals it).
  bool WaitForBanner() const {
    return WaitUntil([&] { return Err().rfind(kConsoleHead, 0) == 0; });
  }

  // Waits for the program (five minutes at most, then it is killed: a safety
  // net for a program that hangs, far beyond any run's length on a busy
  // machine).
  ProgramRun Finish() {
    ProgramRun run;
    for (int i = 0; i < 30000 && m_pid > 0; ++i) {
      if (waitpid(m_pid, &run.status, WNOHANG) == m_pid) m_pid = -1;
      if (m_pid > 0) usleep(10000);
    }
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
      m_pid = -1;
      run.status = -1;
    }
    run.out = ReadFile(OutPath());
    run.err = Err();
    return run;
  }

  static bool SetLimit(int resource, rlim_t value) {
    rlimit limit;
    getrlimit(resource, &limit);
    limit.rlim_cur = value;
    return setrlimit(resource, &limit) == 0;
  }

 private:
  std::string m_dir;
  pid_t m_pid = -1;
};

ProgramRun RunProgram(std::vector<std::string> args, const std::vector<uint8_t>& pcm,
                      const ProgramOptions& o = {}) {
  Program program(std::move(args), pcm, o);
  return program.Finish();
}

// The exit code of a run, -1 when it did not exit normally.
int ExitCode(const ProgramRun& run) { return run.status != -1 && WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1; }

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
    ProgramOptions o;
    o.closed = c.closed;
    const ProgramRun run = RunProgram({"Wendrel", "0"}, pcm, o);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.err;
    EXPECT_EQ(run.out, c.out != nullptr ? *c.out : std::vector<uint8_t>{});
    EXPECT_EQ(run.err.find("Wendrel:"), std::string::npos) << run.err;
  }
}

TEST(WendrelProgramTest, TerminalAsStandardOutputIsRefused) {
  Pty pty;
  ASSERT_TRUE(pty.Ok());
  ProgramOptions o;
  o.stdoutFd = dup(pty.Slave());
  const ProgramRun run = RunProgram({"Wendrel", "0"}, Pcm(20000), o);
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
  ProgramOptions o;
  o.stdoutFd = fds[1];
  const ProgramRun run = RunProgram({"Wendrel"}, Pcm(20000), o);
  ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << (WIFSIGNALED(run.status) ? WTERMSIG(run.status) : 0);
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
  EXPECT_NE(run.err.find("\nWendrel: error writing standard output: Broken pipe\n"), std::string::npos) << run.err;
}

// Writes `bytes` into a pipe on a thread of its own, and closes it.
class PipeFeeder {
 public:
  explicit PipeFeeder(std::vector<uint8_t> bytes, bool closeAtEnd = true) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);  // the program gets the read end alone
    m_read = fds[0];
    m_write = fds[1];
    m_thread = std::thread([this, bytes = std::move(bytes), closeAtEnd] {
      size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = write(m_write, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;  // the reader went away
        done += static_cast<size_t>(n);
      }
      m_fed = true;
      if (closeAtEnd) CloseWriteEnd();
    });
  }
  ~PipeFeeder() {
    m_thread.join();
    CloseWriteEnd();
  }
  // The read end, for the program (which closes it here).
  int ReadEnd() const { return m_read; }
  bool Fed() const { return m_fed; }
  // True once every byte has been fed and the program has taken them all.
  bool Taken() const {
    int n = -1;
    return m_fed && m_write >= 0 && ioctl(m_write, FIONREAD, &n) == 0 && n == 0;
  }

 private:
  void CloseWriteEnd() {
    if (m_write >= 0) close(m_write);
    m_write = -1;
  }
  int m_read = -1;
  int m_write = -1;
  std::atomic<bool> m_fed{false};
  std::thread m_thread;
};

TEST(WendrelProgramTest, CodedStreamOnStandardInputIsRefused) {
  // Wendrel < x.vosk would code the stream's bytes as samples. Decided from
  // the first 52 bytes, before anything is written, also from a pipe.
  std::signal(SIGPIPE, SIG_IGN);  // the feeder's writes after Wendrel has gone
  const std::vector<uint8_t> pcm = Pcm(30000);
  const std::vector<uint8_t> stream = RunStreamEncoderOnBytes(pcm).out;
  std::vector<uint8_t> headThenPcm(stream.begin(), stream.begin() + 52);
  headThenPcm.insert(headThenPcm.end(), pcm.begin(), pcm.end());
  const struct {
    const char* what;
    const std::vector<uint8_t>* in;
    bool piped;
  } cases[] = {
      {"a coded stream", &stream, false},
      {"a coded stream through a pipe", &stream, true},
      {"a stream's start followed by PCM", &headThenPcm, false},
      {"a stream's start followed by PCM, through a pipe", &headThenPcm, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PipeFeeder feeder(c.piped ? *c.in : std::vector<uint8_t>{});
    ProgramOptions o;
    if (c.piped) o.stdinFd = feeder.ReadEnd();
    const ProgramRun run = RunProgram({"Wendrel", "0"}, c.piped ? std::vector<uint8_t>{} : *c.in, o);
    EXPECT_EQ(ExitCode(run), 1);
    EXPECT_EQ(run.err, std::string(kConsoleHead) + "Wendrel: standard input is a coded stream, not PCM\n");
    EXPECT_TRUE(run.out.empty()) << run.out.size() << " bytes written";
  }
  // Bytes that only begin like a stream are PCM, coded sample for sample as
  // when nothing was read ahead: the magic alone, or a first block header with
  // another sample rate.
  std::vector<uint8_t> magicThenPcm(stream.begin(), stream.begin() + 4);
  magicThenPcm.insert(magicThenPcm.end(), pcm.begin(), pcm.end());
  std::vector<uint8_t> otherRate = headThenPcm;
  otherRate[8] = 0x80;  // 48000 Hz: 80 BB 00 00
  otherRate[9] = 0xBB;
  for (const std::vector<uint8_t>* in : {&magicThenPcm, &otherRate}) {
    for (bool piped : {false, true}) {
      SCOPED_TRACE(piped ? "through a pipe" : "a file");
      PipeFeeder feeder(piped ? *in : std::vector<uint8_t>{});
      ProgramOptions o;
      if (piped) o.stdinFd = feeder.ReadEnd();
      const ProgramRun run = RunProgram({"Wendrel", "0"}, piped ? std::vector<uint8_t>{} : *in, o);
      EXPECT_EQ(ExitCode(run), 0) << run.err;
      EXPECT_EQ(run.out, RunStreamEncoderOnBytes(*in).out);
    }
  }
}

TEST(WendrelProgramTest, FailedWriteLeavesTheWholeBlocksOnly) {
  // A limit on the size of standard output's file fails a write part way:
  // the file is cut back to the stream's whole blocks (the magic goes with
  // the first).
  const std::vector<uint8_t> pcm = Pcm(512 + 8192 * 108 + 100);
  const std::vector<uint8_t> stream = RunStreamEncoderOnBytes(pcm).out;
  const auto parsed = ParseStream(stream);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  ASSERT_EQ(parsed.blocks.size(), 3u);
  const std::vector<size_t> ends = vosk_test::WholeBlockEnds(parsed);
  const struct {
    const char* what;
    size_t limit;
  } cases[] = {
      {"within the magic", 2},
      {"within the first block", ends[1] - 1},
      {"one byte into the second block", ends[1] + 1},
      {"within the second block", ends[2] - 10},
      {"within the last block", stream.size() - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramOptions o;
    o.fileSizeLimit = c.limit;
    const ProgramRun run = RunProgram({"Wendrel", "0"}, pcm, o);
    EXPECT_EQ(ExitCode(run), 1);
    const size_t keep = vosk_test::LastWholeBlockEnd(parsed, c.limit);
    EXPECT_EQ(run.out, std::vector<uint8_t>(stream.begin(), stream.begin() + static_cast<long>(keep)));
    // (The limit holds for the console file too: only with room for the text.)
    if (c.limit > 4096) {
      EXPECT_NE(run.err.find("\nWendrel: error writing standard output: File too large\n"), std::string::npos)
          << run.err;
    }
  }
}

// The size of the file at `path`, -1 when there is none.
off_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(WendrelProgramTest, StopSignalCutsARegularFileBackToItsWholeBlocks) {
  // Input arrives through a pipe that stays open: Wendrel codes what it has
  // and waits for more. Two blocks of input and part of a third, or less
  // than one block.
  std::signal(SIGPIPE, SIG_IGN);  // the feeder's writes after Wendrel has gone
  const std::vector<uint8_t> pcm = Pcm(512 + 8192 * 120);
  const std::vector<uint8_t> stream = RunStreamEncoderOnBytes(pcm).out;
  const auto parsed = ParseStream(stream);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  const std::vector<size_t> ends = vosk_test::WholeBlockEnds(parsed);
  ASSERT_GE(ends.size(), 4u);
  const std::vector<uint8_t> shortPcm = Pcm(20000);
  const std::vector<uint8_t> earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
  const auto cutTo = [](size_t bytes) {
    return "\nWendrel: interrupted: standard output cut back to its whole blocks: " + std::to_string(bytes) +
           " bytes\n";
  };
  enum Output { kFile, kAppended, kPipe };
  const struct {
    const char* what;
    int signal;
    const std::vector<uint8_t>* in;
    Output output;
    int exitCode;
    size_t keep;  // stream bytes left
  } cases[] = {
      {"SIGINT after two blocks", SIGINT, &pcm, kFile, 130, ends[2]},
      {"SIGTERM after two blocks", SIGTERM, &pcm, kFile, 143, ends[2]},
      {"SIGHUP after two blocks", SIGHUP, &pcm, kFile, 129, ends[2]},
      {"before the first block: not even the magic", SIGINT, &shortPcm, kFile, 130, 0},
      {"appending to a file keeps what it held", SIGTERM, &pcm, kAppended, 143, ends[2]},
      {"a pipe cannot be taken back", SIGINT, &pcm, kPipe, 130, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PipeFeeder feeder(*c.in, false);
    ProgramOptions o;
    o.stdinFd = feeder.ReadEnd();
    int pipeOut[2] = {-1, -1};
    char appendPath[] = "/tmp/wendrel_append_XXXXXX";
    if (c.output == kAppended) {
      const int fd = mkstemp(appendPath);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, earlier.data(), earlier.size()), static_cast<ssize_t>(earlier.size()));
      close(fd);
      o.stdoutFd = open(appendPath, O_WRONLY | O_APPEND);
    } else if (c.output == kPipe) {
      ASSERT_EQ(pipe(pipeOut), 0);  // not read: Wendrel waits in its write
      o.stdoutFd = pipeOut[1];
    }
    Program program({"Wendrel", "0"}, {}, o);
    // Signalled once it is where the case needs it: past the set-up of its
    // signal handling (the banner); into a pipe, that is all. Otherwise with
    // its whole blocks in the file (it then waits for more input before it
    // writes again), or, before the first block, with all its input taken:
    // it has begun the stream.
    ASSERT_TRUE(program.WaitForBanner()) << program.Err();
    if (c.output != kPipe) {
      const std::string path = c.output == kAppended ? appendPath : program.OutPath();
      const off_t before = c.output == kAppended ? static_cast<off_t>(earlier.size()) : 0;
      EXPECT_TRUE(WaitUntil([&] {
        return c.keep > 0 ? FileSize(path) == before + static_cast<off_t>(c.keep) : feeder.Taken();
      }));
    }
    ASSERT_EQ(kill(program.Pid(), c.signal), 0);
    const ProgramRun run = program.Finish();
    EXPECT_EQ(ExitCode(run), c.exitCode);
    const std::vector<uint8_t> kept(stream.begin(), stream.begin() + static_cast<long>(c.keep));
    if (c.output == kPipe) {
      EXPECT_EQ(run.err.find("interrupted"), std::string::npos) << run.err;
      close(pipeOut[0]);
      continue;
    }
    EXPECT_NE(run.err.find(cutTo(c.keep)), std::string::npos) << run.err;
    if (c.output == kAppended) {
      std::vector<uint8_t> expect = earlier;
      expect.insert(expect.end(), kept.begin(), kept.end());
      EXPECT_EQ(ReadFile(appendPath), expect);
      std::remove(appendPath);
    } else {
      EXPECT_EQ(run.out, kept);
    }
  }
}

// Checks the cut figures at every clock reading (once per frame): they never
// name more than has reached the file, whatever the stream's buffer holds.
OutputCutData* g_checkedCut = nullptr;
int g_checkedFd = -1;
std::vector<int64_t> g_cutEnds;
bool g_cutPastTheFile = false;
uint32_t CutCheckingClock() {
  if (g_checkedCut->fd.load() >= 0) {
    struct stat st;
    const int64_t end = g_checkedCut->wholeEnd.load();
    if (fstat(g_checkedFd, &st) != 0 || end > st.st_size) g_cutPastTheFile = true;
    if (g_cutEnds.empty() || g_cutEnds.back() != end) g_cutEnds.push_back(end);
  }
  return 0;
}

TEST(StreamEncoderTest, CutFiguresNeverPassWhatReachedTheFile) {
  // A stream buffer larger than a block: each whole block must be flushed
  // before it counts.
  const std::vector<uint8_t> pcm = Pcm(512 + 8192 * 108 + 100);
  const std::vector<uint8_t> stream = RunStreamEncoderOnBytes(pcm).out;
  const auto parsed = ParseStream(stream);
  ASSERT_EQ(parsed.blocks.size(), 3u);
  const std::vector<size_t> ends = vosk_test::WholeBlockEnds(parsed);
  FILE* in = std::tmpfile();
  std::fwrite(pcm.data(), 1, pcm.size(), in);
  std::rewind(in);
  FILE* out = std::tmpfile();
  std::vector<char> buffer(1 << 20);
  std::setvbuf(out, buffer.data(), _IOFBF, buffer.size());
  FILE* err = std::tmpfile();
  InputStreamData input;
  OpenInputStream(input, in);
  OutputCutData cut;
  g_checkedCut = &cut;
  g_checkedFd = fileno(out);
  g_cutEnds.clear();
  g_cutPastTheFile = false;
  char name[] = "Wendrel";
  char* argv[] = {name, nullptr};
  const StreamEncoderIo io{&input, out, err, CutCheckingClock, &cut};
  {
    vosk::FpModeGuard mode(true);
    EXPECT_EQ(RunStreamEncoder(1, argv, io), 0);
  }
  EXPECT_FALSE(g_cutPastTheFile);
  // The last block is written after the last reading.
  EXPECT_EQ(g_cutEnds, (std::vector<int64_t>{0, static_cast<int64_t>(ends[1]), static_cast<int64_t>(ends[2])}));
  EXPECT_EQ(cut.wholeEnd.load(), static_cast<int64_t>(stream.size()));
  EXPECT_EQ(cut.start.load(), 0);
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
}

// Reads a pipe on a thread of its own until its end.
class PipeReader {
 public:
  PipeReader() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);  // the program gets the write end alone
    m_write = fds[1];
    m_thread = std::thread([this, fd = fds[0]] {
      char buf[65536];
      for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) m_got.insert(m_got.end(), buf, buf + n);
      close(fd);
    });
  }
  ~PipeReader() { Got(); }
  // The write end, for the program (which closes it here).
  int WriteEnd() const { return m_write; }
  // All that came, once the program has closed its end.
  const std::vector<uint8_t>& Got() {
    if (m_thread.joinable()) m_thread.join();
    return m_got;
  }

 private:
  int m_write = -1;
  std::vector<uint8_t> m_got;
  std::thread m_thread;
};

using vosk_test::EndOf;
using vosk_test::RunEnd;

TEST(WendrelProgramTest, EdgesOfARunLeaveNoFileBroken) {
  // Each row makes one fault happen at its exact moment: a file-size limit,
  // a signal raised by the program hooks inside the write that completes the
  // stream or after standard output is closed, a second signal inside the
  // cut, and standard error on the stream's own file or pipe.
  const std::vector<uint8_t> oneBlockPcm = Pcm(20000);
  const std::vector<uint8_t> oneBlock = RunStreamEncoderOnBytes(oneBlockPcm).out;
  const std::vector<uint8_t> threeBlockPcm = Pcm(512 + 8192 * 108 + 100);
  const std::vector<uint8_t> threeBlocks = RunStreamEncoderOnBytes(threeBlockPcm).out;
  const auto parsed = ParseStream(threeBlocks);
  ASSERT_EQ(parsed.blocks.size(), 3u);
  const std::vector<size_t> ends = vosk_test::WholeBlockEnds(parsed);
  const std::vector<uint8_t> empty;
  const auto cutTo = [](size_t bytes) {
    return "\nWendrel: interrupted: standard output cut back to its whole blocks: " + std::to_string(bytes) +
           " bytes\n";
  };
  enum Console { kOwnFile, kOnTheStream, kStreamPipe, kNohupFromATerminal };
  const struct Row {
    const char* what;
    const std::vector<uint8_t>* in;
    Console console;
    std::vector<std::string> hooks;  // VOSK_HOOK_ settings; "OUT": standard output's file
    rlim_t fileSizeLimit;
    RunEnd end;
    std::vector<uint8_t> out;  // what standard output holds at the end
    std::string line;          // on standard error; empty: nothing after the banner
  } rows[] = {
      {"a file-size limit fails the write, which cuts back", &threeBlockPcm, kOwnFile, {}, ends[1] + 1000,
       {false, 1}, std::vector<uint8_t>(threeBlocks.begin(), threeBlocks.begin() + static_cast<long>(ends[1])),
       "\nWendrel: error writing standard output: File too large\n"},
      {"a signal inside the write that completes the stream", &oneBlockPcm, kOwnFile,
       {"VOSK_HOOK_RAISE_AT=size:OUT:" + std::to_string(oneBlock.size()), "VOSK_HOOK_SIGNAL=15"}, 0, {false, 143},
       oneBlock, cutTo(oneBlock.size())},
      {"a second signal inside the cut", &threeBlockPcm, kOwnFile,
       {"VOSK_HOOK_RAISE_AT=size:OUT:" + std::to_string(ends[1] + 1), "VOSK_HOOK_SIGNAL=2",
        "VOSK_HOOK_SECOND_SIGNAL=15"},
       0, {true, SIGTERM}, std::vector<uint8_t>(threeBlocks.begin(), threeBlocks.begin() + static_cast<long>(ends[1])),
       ""},
      {"a signal after standard output is closed", &oneBlockPcm, kOwnFile,
       {"VOSK_HOOK_RAISE_AT=fclose-stdout", "VOSK_HOOK_SIGNAL=15"}, 0, {false, 143}, oneBlock, ""},
      {"standard error on the stream's file (2>&1)", &threeBlockPcm, kOnTheStream, {}, 0, {false, 0}, threeBlocks,
       ""},
      {"standard error on the stream's pipe (2>&1 |)", &threeBlockPcm, kStreamPipe, {}, 0, {false, 0}, threeBlocks,
       ""},
      {"nohup from a terminal points standard error at the stream", &oneBlockPcm, kNohupFromATerminal, {}, 0,
       {false, 0}, oneBlock, ""},
      {"a refused input, standard error on the stream's file", &oneBlock, kOnTheStream, {}, 0, {false, 1}, empty,
       ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ProgramOptions o;
    o.fileSizeLimit = r.fileSizeLimit;
    std::unique_ptr<PipeReader> reader;
    std::unique_ptr<Pty> pty;
    if (r.console == kOnTheStream) o.stderrToStdout = true;
    if (r.console == kStreamPipe) {
      reader = std::make_unique<PipeReader>();
      o.stdoutFd = reader->WriteEnd();
      o.stderrToStdout = true;
    }
    if (r.console == kNohupFromATerminal) {
      if (std::system("command -v nohup >/dev/null 2>&1") != 0) {
        std::printf("[ SKIPPED ROW ] %s: no nohup\n", r.what);
        continue;
      }
      pty = std::make_unique<Pty>();
      ASSERT_TRUE(pty->Ok());
      o.stderrFd = dup(pty->Slave());
      o.wrapper = {"nohup"};
    }
    // The hooks name standard output's file before it exists.
    char dir[] = "/tmp/wendrel_hooks_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string outPath = std::string(dir) + "/out.vosk";
    if (!r.hooks.empty()) {
      std::vector<std::string> settings = r.hooks;
      for (std::string& h : settings) {
        const size_t at = h.find("OUT");
        if (at != std::string::npos) h.replace(at, 3, outPath);
      }
      o.env = Hooks(settings);
      o.stdoutFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(o.stdoutFd, 0);
    }
    Program program({"Wendrel", "0"}, *r.in, o);
    ProgramRun run = program.Finish();
    EXPECT_EQ(EndOf(run.status), r.end);
    if (reader != nullptr) run.out = reader->Got();
    if (!r.hooks.empty()) run.out = ReadFile(outPath);
    std::remove(outPath.c_str());
    rmdir(dir);
    EXPECT_EQ(run.out, r.out) << run.out.size() << " bytes, " << r.out.size() << " expected";
    if (r.console == kOwnFile) {
      EXPECT_EQ(run.err.rfind(kConsoleHead, 0), 0u) << run.err;
      const std::string after = run.err.substr(std::min(run.err.size(), sizeof(kConsoleHead) - 1));
      if (r.line.empty()) {
        EXPECT_EQ(after.find("Wendrel:"), std::string::npos) << run.err;
      } else {
        EXPECT_NE(after.find(r.line), std::string::npos) << run.err;
        EXPECT_EQ(after.find("Wendrel:"), after.rfind("Wendrel:")) << "one line: " << run.err;
      }
    }
    if (pty != nullptr) {
      // nohup's own note reaches the terminal, nothing of Wendrel's.
      EXPECT_EQ(pty->Drain().find("Vosk"), std::string::npos);
    }
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // the sanitizers reserve far more address space than a run uses
#else
constexpr bool kSanitized = false;
#endif

TEST(WendrelProgramTest, MemoryThatRunsOutIsReportedBeforeAnythingIsWritten) {
  // Around the least address space a run needs: a run either codes the
  // stream or says so and writes nothing; where a buffer of the analysis
  // could not be had, it does not code another stream.
  if (kSanitized) GTEST_SKIP() << "sanitizer build";
  const std::vector<uint8_t> pcm = Pcm(20000);
  const std::vector<uint8_t> stream = RunStreamEncoderOnBytes(pcm).out;
  const auto runLimited = [&](rlim_t limit) {
    ProgramOptions o;
    o.addressSpaceLimit = limit;
    return RunProgram({"Wendrel", "0"}, pcm, o);
  };
  rlim_t fails = 1 << 20, works = 1 << 30;
  ASSERT_EQ(runLimited(works).out, stream);
  while (works - fails > (16 << 10)) {
    const rlim_t mid = (fails + works) / 2;
    const ProgramRun run = runLimited(mid);
    (ExitCode(run) == 0 && run.out == stream ? works : fails) = mid;
  }
  int refused = 0;
  for (rlim_t limit = works - (1 << 20); limit < works + (256 << 10); limit += 32 << 10) {
    SCOPED_TRACE(::testing::Message() << "limit " << (limit >> 10) << " KB, a run needs " << (works >> 10) << " KB");
    const ProgramRun run = runLimited(limit);
    if (run.err.rfind("Vosk Audio Encoder [", 0) != 0) continue;  // ended before main (the loader)
    if (ExitCode(run) == 0) {
      EXPECT_EQ(run.out, stream);
    } else {
      refused += 1;
      EXPECT_EQ(ExitCode(run), 1);
      EXPECT_NE(run.err.find("\nWendrel: not enough memory\n"), std::string::npos) << run.err;
      EXPECT_TRUE(run.out.empty()) << run.out.size() << " bytes written";
    }
  }
  EXPECT_GT(refused, 4);
}

}  // namespace
}  // namespace wendrel
