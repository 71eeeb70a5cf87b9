// End-to-end runs of the `encode` program on generated inputs.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "frontend/batch_encoder.h"
#include "frontend/encoder.h"
#include "frontend/pcm_testonly.h"
#include "frontend/stream_reader_testonly.h"
#include "tests/program_runs_testonly.h"

namespace {

namespace fs = std::filesystem;

// How Start starts encode.
struct StartOptions {
  std::vector<int> closed;  // standard descriptors to close
  // When not 0, a limit on the size of the files encode writes (as ulimit -f:
  // SIGXFSZ keeps its default action, which would end the program).
  rlim_t fileSizeLimit = 0;
  // When not 0, a limit on encode's address space (as ulimit -v), with a
  // stack limit of 8 MB: every worker's stack then takes 8 MB.
  rlim_t addressSpaceLimit = 0;
  int stdoutFd = -1;  // instead of stdout.txt
  int stderrFd = -1;  // instead of stderr.txt
  std::vector<std::string> env;  // NAME=value set for encode (the program hooks among them)
  bool asNobody = false;         // run as the user nobody (a root test run, for permission checks)
};

constexpr uid_t kNobody = 65534;

std::vector<std::string> Hooks(std::vector<std::string> settings) {
  return vosk_test::HooksEnvironment(VOSK_PROGRAM_HOOKS, std::move(settings));
}

class EncodeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("vosk_encode_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  std::string Path(const std::string& name) const { return (m_dir / name).string(); }

  // Runs encode with the given arguments; fills m_stdout and m_stderr.
  int Run(const std::vector<std::string>& args) {
    return RunShell("", args, " >" + Quote(Path("stdout.txt")) + " 2>" + Quote(Path("stderr.txt")));
  }

  // Runs `before encode args after` in a shell; m_stdout and m_stderr are
  // what stdout.txt and stderr.txt then hold.
  int RunShell(const std::string& before, const std::vector<std::string>& args, const std::string& after) {
    fs::remove(Path("stdout.txt"));
    fs::remove(Path("stderr.txt"));
    std::string cmd = before + Quote(VOSK_ENCODE_PATH);
    for (const std::string& a : args) cmd += " " + Quote(a);
    const int status = std::system((cmd + after).c_str());
    const std::vector<uint8_t> out = ReadFileBytes(Path("stdout.txt"));
    const std::vector<uint8_t> err = ReadFileBytes(Path("stderr.txt"));
    m_stdout.assign(out.begin(), out.end());
    m_stderr.assign(err.begin(), err.end());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static std::string Quote(const std::string& s) { return "'" + s + "'"; }

  // Encodes `pcm` alone and returns the parsed output.
  vosk_test::ParsedStream EncodeBytes(const std::vector<uint8_t>& pcm, std::vector<uint8_t>* raw = nullptr) {
    WriteFileBytes(Path("in.pcm"), pcm);
    EXPECT_EQ(Run({Path("in.pcm"), Path("out.vosk")}), 0) << m_stderr;
    const std::vector<uint8_t> bytes = ReadFileBytes(Path("out.vosk"));
    if (raw != nullptr) *raw = bytes;
    return vosk_test::ParseStream(bytes);
  }

  // Starts encode in the background, standard output and error sent to the
  // same files as Run's unless the options say otherwise.
  pid_t Start(const std::vector<std::string>& args, const StartOptions& o = {}) {
    const std::string outPath = Path("stdout.txt");
    const std::string errPath = Path("stderr.txt");
    std::vector<std::string> all = {VOSK_ENCODE_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out = o.stdoutFd >= 0 ? o.stdoutFd : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = o.stderrFd >= 0 ? o.stderrFd : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
      if (out > 2) ::close(out);
      if (err > 2 && err != out) ::close(err);
      for (int fd : o.closed) ::close(fd);
      if (o.fileSizeLimit != 0 && !SetLimit(RLIMIT_FSIZE, o.fileSizeLimit)) ::_exit(125);
      for (const std::string& e : o.env) ::putenv(const_cast<char*>(e.c_str()));
      if (o.asNobody && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
        ::_exit(124);
      }
      if (o.addressSpaceLimit != 0) {
        if (!SetLimit(RLIMIT_STACK, 8 << 20) || !SetLimit(RLIMIT_AS, o.addressSpaceLimit)) ::_exit(125);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }

  static bool SetLimit(int resource, rlim_t value) {
    rlimit limit;
    ::getrlimit(resource, &limit);
    limit.rlim_cur = value;
    return ::setrlimit(resource, &limit) == 0;
  }

  // The wait status of a program started with Start; -1 when it did not end
  // within five minutes (it is then killed: a safety net for a program that
  // hangs, far beyond any run's length on a busy machine).
  static int FinishStatus(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 30000; ++i) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return status;
      if (r < 0) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }

  // The exit code of a program started with Start; -1 when it did not end
  // (see FinishStatus) or did not exit normally.
  static int Finish(pid_t pid) {
    const int status = FinishStatus(pid);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Stderr() const {
    const std::vector<uint8_t> err = ReadFileBytes(Path("stderr.txt"));
    return std::string(err.begin(), err.end());
  }

  // Polls until `done` holds (a sign of where the program is); gives up after
  // five minutes, a safety net for a program that never gets there.
  template <class Done>
  static bool WaitFor(Done done) {
    for (int i = 0; i < 30000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // A FIFO held open read-write, so that neither this side nor encode's open
  // for reading waits for the other, and not inherited by encode: closing it
  // ends encode's input.
  // Returns -1 when the file system has no FIFOs.
  int OpenFifo(const std::string& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) return -1;
    return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }

  // Writes all bytes to a non-blocking descriptor, as its reader takes them
  // (for five minutes at most).
  static bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    for (int i = 0; i < 30000 && done < bytes.size(); ++i) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN) {
        return false;
      } else {
        pollfd p = {fd, POLLOUT, 0};
        ::poll(&p, 1, 10);
      }
    }
    return done == bytes.size();
  }

  fs::path m_dir;
  std::string m_stdout;
  std::string m_stderr;
};

struct ProgressLine {
  int slot;
  int input;
  int output;
  int blocks;
  double speed;
};

// The progress lines that follow the banner: each ends with a carriage return
// and is printed in the layout "%i| inp=%-8i out=%-8i<%8i speed=%2.3fX".
std::vector<ProgressLine> ProgressLines(const std::string& err) {
  std::vector<ProgressLine> lines;
  size_t pos = err.find("\n\n", err.find("Usage")) + 2;
  for (size_t end; (end = err.find('\r', pos)) != std::string::npos; pos = end + 1) {
    const std::string text = err.substr(pos, end - pos);
    ProgressLine l{};
    if (std::sscanf(text.c_str(), "%d| inp=%d out=%d <%d speed=%lfX", &l.slot, &l.input, &l.output, &l.blocks,
                    &l.speed) != 5) {
      ADD_FAILURE() << "not a progress line: \"" << text << "\"";
      continue;
    }
    char again[200];
    std::snprintf(again, sizeof(again), "%i| inp=%-8i out=%-8i<%8i speed=%2.3fX", l.slot, l.input, l.output,
                  l.blocks, l.speed);
    EXPECT_EQ(text, again) << "layout of the progress line";
    lines.push_back(l);
  }
  EXPECT_EQ(err.find('\n', pos), std::string::npos) << "only progress lines follow the banner";
  return lines;
}

TEST(BatchProgressLine, CountsPast2GiBKeepTheLayout) {
  const struct {
    int index;
    int64_t input, output;
    int blocks;
    float speed;
    const char* line;  // null: as the 32-bit layout prints it
  } cases[] = {
      {0, 0, 0, 0, 1.0f, nullptr},
      {3, 1048576, 65536, 12, 123.456f, nullptr},
      {1, 2147483647, 99999999, 431, 0.5f, nullptr},
      {2, 123456789012LL, 5, 99999999, 7.25f, "2| inp=123456789012 out=5       <99999999 speed=7.250X\r"},
      {0, 2147483648LL, 4294967296LL + 7, 3, 1.5f, "0| inp=2147483648 out=4294967303<       3 speed=1.500X\r"},
      {3, 9000000000LL, 12, 2, 80.0f, "3| inp=9000000000 out=12      <       2 speed=80.000X\r"},
  };
  for (const auto& c : cases) {
    char line[200];
    const int n = FormatBatchProgress(line, sizeof(line), c.index, c.input, c.output, c.blocks, c.speed);
    char expect[200];
    if (c.line != nullptr) {
      std::snprintf(expect, sizeof(expect), "%s", c.line);
    } else {
      std::snprintf(expect, sizeof(expect), "%i| inp=%-8i out=%-8i<%8i speed=%2.3fX\r", c.index,
                    static_cast<int>(c.input), static_cast<int>(c.output), c.blocks, static_cast<double>(c.speed));
    }
    EXPECT_STREQ(line, expect);
    EXPECT_EQ(n, static_cast<int>(std::strlen(expect)));
  }
}

const char kBanner[] =
    "Vosk Audio Encoder [10r2:22.11.2010 18:37]\n\n Usage: encode pcmfile1 vosks1 [pcmfile2 vosks2 [...]]\n\n";

TEST_F(EncodeRun, FourPairsMatchEachPairEncodedAlone) {
  const std::vector<std::vector<uint8_t>> inputs = {
      MakePcm(PcmKind::kNoise, 30000, 7), MakePcm(PcmKind::kSine, 20000), MakePcm(PcmKind::kImpulses, 50000),
      MakePcm(PcmKind::kFullScale, 9000)};
  std::vector<std::vector<uint8_t>> alone;
  for (const auto& pcm : inputs) {
    std::vector<uint8_t> raw;
    const vosk_test::ParsedStream s = EncodeBytes(pcm, &raw);
    EXPECT_TRUE(s.ok) << s.error;
    alone.push_back(raw);
  }
  std::vector<std::string> args;
  for (size_t i = 0; i < inputs.size(); ++i) {
    WriteFileBytes(Path("in" + std::to_string(i)), inputs[i]);
    args.push_back(Path("in" + std::to_string(i)));
    args.push_back(Path("out" + std::to_string(i)));
  }
  ASSERT_EQ(Run(args), 0) << m_stderr;
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(ReadFileBytes(Path("out" + std::to_string(i))), alone[i]) << "pair " << i;
  }
}

TEST_F(EncodeRun, CommandLineOutcomes) {
  WriteFileBytes(Path("a.pcm"), MakePcm(PcmKind::kNoise, 100));
  const std::string a = Path("a.pcm");
  const std::string missing = Path("missing.pcm");

  EXPECT_EQ(Run({}), 1);
  EXPECT_EQ(m_stderr, kBanner);
  EXPECT_EQ(m_stdout, "");

  EXPECT_EQ(Run({a, Path("o1")}), 0);
  EXPECT_EQ(m_stdout, "accepted input: \"" + a + "\"\naccepted output: \"" + Path("o1") + "\"\n");
  EXPECT_EQ(m_stderr.rfind(kBanner, 0), 0u);

  // An odd last argument is named and not encoded.
  EXPECT_EQ(Run({a, Path("o2"), Path("extra")}), 2);
  EXPECT_NE(m_stderr.find("not encoded: \"" + Path("extra") + "\""), std::string::npos) << m_stderr;
  EXPECT_TRUE(vosk_test::ParseStream(ReadFileBytes(Path("o2"))).ok);

  // A missing second input ends the scan: the first pair is still encoded.
  EXPECT_EQ(Run({a, Path("o3"), missing, Path("o4")}), 2);
  EXPECT_NE(m_stderr.find("cannot open input \"" + missing + "\""), std::string::npos) << m_stderr;
  EXPECT_EQ(m_stdout, "accepted input: \"" + a + "\"\naccepted output: \"" + Path("o3") + "\"\n");
  EXPECT_FALSE(fs::exists(Path("o4")));

  // Nothing opened at all.
  EXPECT_EQ(Run({missing, Path("o5")}), 1);
  EXPECT_EQ(Run({a, Path("no_such_dir/o6")}), 1);
  EXPECT_NE(m_stderr.find("cannot open output"), std::string::npos);

  // Five pairs: the fifth is named and not encoded.
  std::vector<std::string> ten;
  for (int i = 0; i < 5; ++i) {
    ten.push_back(a);
    ten.push_back(Path("p" + std::to_string(i)));
  }
  EXPECT_EQ(Run(ten), 2);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(fs::exists(Path("p" + std::to_string(i))));
  EXPECT_FALSE(fs::exists(Path("p4")));
  EXPECT_NE(m_stderr.find("not encoded: \"" + a + "\" \"" + Path("p4") + "\""), std::string::npos) << m_stderr;
}

TEST_F(EncodeRun, ClosedStandardDescriptorsAreNotTakenByThePairsFiles) {
  // With descriptor 1 closed the input or the output would get its number,
  // and the accepted-file lines (or, with 2 closed, the banner) would be
  // written into it.
  const std::vector<uint8_t> pcm = MakePcm(PcmKind::kNoise, 20000, 4);
  std::vector<uint8_t> reference;
  ASSERT_TRUE(EncodeBytes(pcm, &reference).ok);
  const std::string in = Path("in.pcm");
  const std::string out = Path("closed.vosk");
  const std::string accepted = "accepted input: \"" + in + "\"\naccepted output: \"" + out + "\"\n";
  const std::vector<int> cases[] = {{0, 1}, {0}, {1}, {2}, {1, 2}, {0, 2}, {0, 1, 2}};
  for (const std::vector<int>& closed : cases) {
    std::string which;
    for (int fd : closed) which += std::to_string(fd) + " ";
    SCOPED_TRACE("closed: " + which);
    fs::remove(out);
    StartOptions o;
    o.closed = closed;
    const pid_t pid = Start({in, out}, o);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(Finish(pid), 0);
    EXPECT_EQ(ReadFileBytes(out), reference);
    const std::vector<uint8_t> console = ReadFileBytes(Path("stdout.txt"));
    EXPECT_EQ(std::string(console.begin(), console.end()), std::find(closed.begin(), closed.end(), 1) == closed.end()
                                                               ? accepted
                                                               : "");
    const std::string err = Stderr();
    if (std::find(closed.begin(), closed.end(), 2) == closed.end()) {
      EXPECT_EQ(err.rfind(kBanner, 0), 0u) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST_F(EncodeRun, FailedWriteEndsItsPairOnly) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::vector<uint8_t> pcmA = MakePcm(PcmKind::kNoise, 30000, 1);
  const std::vector<uint8_t> pcmB = MakePcm(PcmKind::kSine, 20000, 2);
  std::vector<uint8_t> streamA, streamB;
  ASSERT_TRUE(EncodeBytes(pcmA, &streamA).ok);
  ASSERT_TRUE(EncodeBytes(pcmB, &streamB).ok);
  const std::string a = Path("a.pcm"), b = Path("b.pcm"), o = Path("o.vosk");
  WriteFileBytes(a, pcmA);
  WriteFileBytes(b, pcmB);
  const std::string full = "encode: cannot write \"/dev/full\": No space left on device\n";
  const struct {
    std::vector<std::string> args;
    int exitCode;
    const std::vector<uint8_t>* good;  // what o.vosk holds
  } cases[] = {
      {{a, "/dev/full"}, 1, nullptr},
      {{a, o, b, "/dev/full"}, 2, &streamA},
      {{a, "/dev/full", b, o}, 2, &streamB},
  };
  for (const auto& c : cases) {
    fs::remove(o);
    EXPECT_EQ(Run(c.args), c.exitCode) << m_stderr;
    EXPECT_NE(m_stderr.find(full), std::string::npos) << m_stderr;
    EXPECT_EQ(m_stderr.find(full), m_stderr.rfind(full)) << "reported once";
    if (c.good != nullptr) {
      EXPECT_EQ(ReadFileBytes(o), *c.good);
    }
  }
}

TEST_F(EncodeRun, FailedWriteLeavesTheWholeBlocksOnly) {
  // 865 frames: blocks of 432, 432 and 1, written together at the end. A
  // limit on the file size one byte short of the stream fails that write
  // part way through the last block; the file is cut back to the first two.
  const std::vector<uint8_t> pcm = MakePcm(PcmKind::kNoise, 512 + 8192 * 108 + 100, 6);
  std::vector<uint8_t> stream;
  const vosk_test::ParsedStream parsed = EncodeBytes(pcm, &stream);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  ASSERT_EQ(parsed.blocks.size(), 3u);
  const size_t twoBlocks = stream.size() - 52 - parsed.blocks[2].header.dataSize;
  StartOptions limited;
  limited.fileSizeLimit = stream.size() - 1;
  const pid_t pid = Start({Path("in.pcm"), Path("cut.vosk")}, limited);
  ASSERT_GT(pid, 0);
  // (The limit holds for the console files too, so the message is not looked at.)
  EXPECT_EQ(Finish(pid), 1);
  const std::vector<uint8_t> cut = ReadFileBytes(Path("cut.vosk"));
  EXPECT_EQ(cut, std::vector<uint8_t>(stream.begin(), stream.begin() + static_cast<long>(twoBlocks)));
  EXPECT_EQ(vosk_test::ParseStream(cut).blocks.size(), 2u);
}

TEST_F(EncodeRun, ExistingOutputThatIsNotAStreamIsKept) {
  // `encode *.pcm` over four PCM files names b and d as outputs.
  const std::vector<uint8_t> pcm = MakePcm(PcmKind::kNoise, 3000, 1);
  std::vector<uint8_t> stream;
  ASSERT_TRUE(EncodeBytes(pcm, &stream).ok);
  const std::string in = Path("a.pcm");
  const std::string out = Path("b.pcm");
  const std::vector<uint8_t> other = MakePcm(PcmKind::kSine, 100, 2);
  const std::vector<uint8_t> magicOnly(stream.begin(), stream.begin() + 4);
  const std::vector<uint8_t> threeBytes(stream.begin(), stream.begin() + 3);
  const std::vector<uint8_t> streamStart(stream.begin(), stream.begin() + 52);
  const std::vector<uint8_t> shortOfAHeader(stream.begin(), stream.begin() + 51);
  std::vector<uint8_t> magicThenPcm = magicOnly;
  magicThenPcm.insert(magicThenPcm.end(), other.begin(), other.end());
  const std::vector<uint8_t> empty;
  const struct {
    const char* what;
    const std::vector<uint8_t>* before;  // null: the output does not exist
    bool refused;
  } cases[] = {
      {"PCM data", &other, true},
      {"the first three bytes of the magic", &threeBytes, true},
      {"no file", nullptr, false},
      {"an empty file", &empty, false},
      {"a coded stream", &stream, false},
      {"the first 52 bytes of a coded stream", &streamStart, false},
      // A stream is told by its magic and the first block's header, not by
      // the magic alone.
      {"the magic alone", &magicOnly, true},
      {"the magic followed by PCM", &magicThenPcm, true},
      {"a stream's first 51 bytes", &shortOfAHeader, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(in, pcm);
    fs::remove(out);
    if (c.before != nullptr) WriteFileBytes(out, *c.before);
    EXPECT_EQ(Run({in, out}), c.refused ? 1 : 0) << m_stderr;
    EXPECT_EQ(ReadFileBytes(out), c.refused ? *c.before : stream);
    EXPECT_EQ(m_stderr.find("encode: not encoded: \"" + in + "\" \"" + out +
                            "\": the output exists and is not a coded stream; remove it to overwrite it\n") !=
                  std::string::npos,
              c.refused)
        << m_stderr;
  }
  // Four PCM files as a shell expands *.pcm: both pairs refused, nothing changed.
  std::vector<std::string> names;
  for (const char* n : {"w.pcm", "x.pcm", "y.pcm", "z.pcm"}) {
    WriteFileBytes(Path(n), MakePcm(PcmKind::kNoise, 50, static_cast<uint32_t>(n[0])));
    names.push_back(Path(n));
  }
  EXPECT_EQ(Run(names), 1);
  for (const std::string& n : names) {
    EXPECT_EQ(ReadFileBytes(n), MakePcm(PcmKind::kNoise, 50, static_cast<uint32_t>(fs::path(n).filename().string()[0])));
  }
}

TEST_F(EncodeRun, ReadErrorIsReported) {
  // Reading the process's own memory from offset 0 fails: nothing is mapped
  // there. The input ends at the error and the stream written stays whole.
  if (!fs::exists("/proc/self/mem")) GTEST_SKIP() << "no /proc/self/mem";
  EXPECT_EQ(Run({"/proc/self/mem", Path("o")}), 1);
  EXPECT_NE(m_stderr.find("encode: cannot read \"/proc/self/mem\": Input/output error\n"), std::string::npos)
      << m_stderr;
  const vosk_test::ParsedStream s = vosk_test::ParseStream(ReadFileBytes(Path("o")));
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(s.TotalFrames(), 1);
}

TEST_F(EncodeRun, PairsThatWouldOverwriteAnInputOrAnotherOutputAreRefused) {
  // Inputs a and b, a hard link and a symbolic link to a, a dangling link, a
  // directory; every pair is checked before any file is opened for writing.
  const std::vector<uint8_t> pcmA = MakePcm(PcmKind::kNoise, 3000, 1);
  const std::vector<uint8_t> pcmB = MakePcm(PcmKind::kSine, 3000, 2);
  const std::string a = Path("a.pcm");
  const std::string b = Path("b.pcm");
  const std::string hard = Path("hard.pcm");
  const std::string soft = Path("soft.pcm");
  const std::string dangling = Path("dangling.vosk");
  const std::string dir = Path("dir");
  const std::string o1 = Path("o1.vosk");
  const std::string o2 = Path("o2.vosk");
  const std::string dotA = (m_dir / "." / "a.pcm").string();
  const std::string dotO1 = (m_dir / "dir" / ".." / "o1.vosk").string();
  WriteFileBytes(a, pcmA);
  WriteFileBytes(b, pcmB);
  std::vector<uint8_t> streamA, streamB;
  ASSERT_TRUE(EncodeBytes(pcmA, &streamA).ok);
  ASSERT_TRUE(EncodeBytes(pcmB, &streamB).ok);
  fs::create_hard_link(a, hard);
  fs::create_symlink(a, soft);
  fs::create_symlink("o1.vosk", dangling);
  fs::create_directories(dir);

  const auto sameAsInput = [](const std::string& in, const std::string& out, const std::string& named) {
    return "encode: not encoded: \"" + in + "\" \"" + out + "\": the output is the same file as the input \"" +
           named + "\"\n";
  };
  const auto sameAsOutput = [](const std::string& in, const std::string& out, const std::string& earlier) {
    return "encode: not encoded: \"" + in + "\" \"" + out + "\": the output is the same file as the output \"" +
           earlier + "\" of an earlier pair\n";
  };
  const struct Case {
    const char* what;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> messages;  // lines expected on standard error
    std::vector<std::pair<std::string, const std::vector<uint8_t>*>> files;  // null: must not exist
  } cases[] = {
      {"output is the input", {a, a}, 1, {sameAsInput(a, a, a)}, {{a, &pcmA}}},
      {"another spelling", {a, dotA}, 1, {sameAsInput(a, dotA, a)}, {{a, &pcmA}}},
      {"a hard link", {a, hard}, 1, {sameAsInput(a, hard, a)}, {{a, &pcmA}}},
      {"a symbolic link", {a, soft}, 1, {sameAsInput(a, soft, a)}, {{a, &pcmA}}},
      {"the input of a later pair", {a, b, b, o2}, 2, {sameAsInput(a, b, b)}, {{b, &pcmB}, {o2, &streamB}}},
      {"the input of a later pair, not made yet", {a, o1, o1, o2}, 1, {sameAsInput(a, o1, o1)},
       {{o1, nullptr}, {o2, nullptr}}},
      {"a lone last argument", {a, b, b}, 1, {sameAsInput(a, b, b)}, {{b, &pcmB}}},
      {"the output of an earlier pair", {a, o1, b, o1}, 2, {sameAsOutput(b, o1, o1)}, {{o1, &streamA}}},
      {"a new output spelt twice", {a, o1, b, dotO1}, 2, {sameAsOutput(b, dotO1, o1)}, {{o1, &streamA}}},
      {"a dangling link to an earlier output", {a, o1, b, dangling}, 2, {sameAsOutput(b, dangling, o1)},
       {{o1, &streamA}}},
      {"one input twice is fine", {a, o1, a, o2}, 0, {}, {{o1, &streamA}, {o2, &streamA}}},
      {"a character device twice is fine", {a, "/dev/null", b, "/dev/null"}, 0, {}, {{a, &pcmA}}},
      {"a refused pair takes no slot",
       {a, a, a, Path("p0"), a, Path("p1"), a, Path("p2"), a, Path("p3")},
       2,
       {sameAsInput(a, a, a)},
       {{Path("p3"), &streamA}}},
      {"a directory as input", {dir, o1}, 1, {"encode: cannot open input \"" + dir + "\": Is a directory\n"},
       {{o1, nullptr}}},
      {"a directory as a later input", {a, o1, dir, o2}, 2,
       {"encode: cannot open input \"" + dir + "\": Is a directory\n",
        "encode: not encoded: \"" + dir + "\" \"" + o2 + "\"\n"},
       {{o1, &streamA}, {o2, nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"o1.vosk", "o2.vosk", "p0", "p1", "p2", "p3"}) fs::remove(Path(name));
    EXPECT_EQ(Run(c.args), c.exitCode) << m_stderr;
    for (const std::string& line : c.messages) EXPECT_NE(m_stderr.find(line), std::string::npos) << m_stderr;
    if (c.messages.empty()) {
      EXPECT_EQ(m_stderr.find("encode:"), std::string::npos) << m_stderr;
    }
    for (const auto& [path, bytes] : c.files) {
      if (bytes == nullptr) {
        EXPECT_FALSE(fs::exists(path)) << path;
      } else {
        EXPECT_EQ(ReadFileBytes(path), *bytes) << path;
      }
    }
  }
}

TEST_F(EncodeRun, ProgressLineFigures) {
  const std::string fifo = Path("in.fifo");
  const int fd = OpenFifo(fifo);
  if (fd < 0) GTEST_SKIP() << "no FIFO in " << m_dir;
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = Start({fifo, Path("out.vosk")});
  ASSERT_GT(pid, 0);
  // The first visit of the slot prints a line at once; the worker still waits
  // for its first chunk, so nothing has been read or coded yet.
  EXPECT_TRUE(WaitFor([&] { return Stderr().find('\r') != std::string::npos; }));
  // One full chunk: the worker reads it whole, the body codes what it holds
  // and asks for more, and the worker waits again.
  EXPECT_TRUE(WriteAll(fd, MakePcm(PcmKind::kNoise, 262144, 9)));
  EXPECT_TRUE(WaitFor([&] { return Stderr().find("inp=1048576 ") != std::string::npos; }));
  const double waitedMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  ::close(fd);
  EXPECT_EQ(Finish(pid), 0);

  const std::vector<ProgressLine> lines = ProgressLines(Stderr());
  ASSERT_FALSE(lines.empty());
  bool sawChunk = false;
  for (const ProgressLine& l : lines) {
    EXPECT_EQ(l.slot, 0);
    EXPECT_EQ(l.output, 0) << "bytes still in the output window are not counted";
    EXPECT_EQ(l.blocks, 0);
    if (l.input == 0) {
      // Nothing coded: the speed is 1 / (elapsed + 1) with elapsed in ms.
      EXPECT_LE(l.speed, 1.0);
      EXPECT_GE(l.speed, 1.0 / (waitedMs + 1.0) - 0.0005);
    } else {
      EXPECT_EQ(l.input, 1048576);
      // At most 240 frames of 1024 samples at 44.1 kHz coded, one ms at least.
      EXPECT_LE(l.speed, 240.0 * 1024.0 * 1000.0 / 44100.0 + 1.0);
      sawChunk = true;
    }
  }
  EXPECT_EQ(lines.front().input, 0);
  EXPECT_TRUE(sawChunk);
  // 1 MB is 262144 pairs: frames 0 to (262144 + 1535) / 1024 = 257.
  const vosk_test::ParsedStream s = vosk_test::ParseStream(ReadFileBytes(Path("out.vosk")));
  EXPECT_TRUE(s.ok) << s.error;
  EXPECT_EQ(s.TotalFrames(), 258);
}

TEST_F(EncodeRun, FinishedSlotIsNeverReported) {
  // Slot 0 ends at once; slot 1 waits on a FIFO and keeps the progress lines
  // going, which fall on visits of either slot.
  WriteFileBytes(Path("empty.pcm"), {});
  const std::string fifo = Path("in.fifo");
  const int fd = OpenFifo(fifo);
  if (fd < 0) GTEST_SKIP() << "no FIFO in " << m_dir;
  const pid_t pid = Start({Path("empty.pcm"), Path("out0"), fifo, Path("out1")});
  ASSERT_GT(pid, 0);
  // Slot 0's worker closes its output only after it has given up its encoder,
  // so every line it may show is on standard error by the time the stream is
  // complete.
  const bool complete = WaitFor([&] {
    const std::vector<uint8_t> out = ReadFileBytes(Path("out0"));
    return !out.empty() && vosk_test::ParseStream(out).ok;
  });
  EXPECT_TRUE(complete);
  // Two progress lines of slot 1 after that: main has visited both slots
  // since slot 0 finished.
  const size_t mark = Stderr().size();
  EXPECT_TRUE(WaitFor([&] {
    const std::string after = Stderr().substr(mark);
    const size_t first = after.find("1| inp=");
    return first != std::string::npos && after.find("1| inp=", first + 1) != std::string::npos;
  }));
  ::close(fd);
  EXPECT_EQ(Finish(pid), 0);

  const std::string err = Stderr();
  for (const ProgressLine& l : ProgressLines(err)) EXPECT_TRUE(l.slot == 0 || l.slot == 1) << l.slot;
  const std::string after = err.substr(mark);
  EXPECT_EQ(after.find("0| inp="), std::string::npos) << "slot 0 reported after it finished: " << after;
}

// A file that a test expects: its bytes, or (null) that it does not exist.
using ExpectedFiles = std::vector<std::pair<std::string, const std::vector<uint8_t>*>>;

void ExpectFiles(const ExpectedFiles& files) {
  for (const auto& [path, bytes] : files) {
    if (bytes == nullptr) {
      EXPECT_FALSE(fs::exists(path)) << path;
    } else {
      EXPECT_EQ(ReadFileBytes(path), *bytes) << path;
    }
  }
}

std::string NotEncoded(const std::string& in, const std::string& out, const std::string& why) {
  return "encode: not encoded: \"" + in + "\" \"" + out + "\": " + why + "\n";
}

TEST_F(EncodeRun, CodedStreamAsInputIsRefused) {
  // `encode *.vosk` over two coded streams would code x.vosk as samples into
  // y.vosk. A coded stream as input is refused before anything is opened for
  // writing; through a pipe, the worker's first read tells, and the output
  // is left as it was.
  const std::vector<uint8_t> pcmA = MakePcm(PcmKind::kNoise, 30000, 3);
  const std::vector<uint8_t> pcmB = MakePcm(PcmKind::kSine, 20000, 4);
  std::vector<uint8_t> streamA, streamB;
  ASSERT_TRUE(EncodeBytes(pcmA, &streamA).ok);
  ASSERT_TRUE(EncodeBytes(pcmB, &streamB).ok);
  const std::string x = Path("x.vosk"), y = Path("y.vosk"), a = Path("a.pcm"), o = Path("o.vosk");
  const std::string fresh = Path("new.vosk"), head = Path("head.vosk");
  // A stream's first 52 bytes are enough to tell, whatever follows.
  std::vector<uint8_t> headThenPcm(streamB.begin(), streamB.begin() + 52);
  headThenPcm.insert(headThenPcm.end(), pcmA.begin(), pcmA.end());
  const std::string why = "the input is a coded stream, not PCM";
  const std::string pipeX = "cat " + Quote(x) + " | ";
  const struct {
    const char* what;
    std::string before;  // shell text before the command: what feeds its standard input
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> messages;
    ExpectedFiles files;
  } cases[] = {
      {"two coded streams", "", {x, y}, 1, {NotEncoded(x, y, why)}, {{y, &streamB}}},
      {"into a new file", "", {x, fresh}, 1, {NotEncoded(x, fresh, why)}, {{fresh, nullptr}}},
      {"a stream's start followed by PCM", "", {head, y}, 1, {NotEncoded(head, y, why)}, {{y, &streamB}}},
      {"the other pair goes on", "", {x, y, a, o}, 2, {NotEncoded(x, y, why)}, {{y, &streamB}, {o, &streamA}}},
      {"through a pipe", pipeX, {"/dev/stdin", y}, 1, {NotEncoded("/dev/stdin", y, why)}, {{y, &streamB}}},
      {"through a pipe into a new file", pipeX, {"/dev/stdin", fresh}, 1, {NotEncoded("/dev/stdin", fresh, why)},
       {{fresh, nullptr}}},
      {"through a pipe, the other pair goes on", pipeX, {"/dev/stdin", y, a, o}, 2,
       {NotEncoded("/dev/stdin", y, why)}, {{y, &streamB}, {o, &streamA}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(x, streamA);
    WriteFileBytes(y, streamB);
    WriteFileBytes(a, pcmA);
    WriteFileBytes(head, headThenPcm);
    fs::remove(o);
    fs::remove(fresh);
    EXPECT_EQ(RunShell(c.before, c.args, " >" + Quote(Path("stdout.txt")) + " 2>" + Quote(Path("stderr.txt"))),
              c.exitCode)
        << m_stderr;
    for (const std::string& line : c.messages) EXPECT_NE(m_stderr.find(line), std::string::npos) << m_stderr;
    // A file is refused in the scan: its pair is never accepted.
    EXPECT_EQ(m_stdout.find("accepted input: \"" + c.args[0] + "\""), c.before.empty() ? std::string::npos : 0u)
        << m_stdout;
    ExpectFiles(c.files);
  }
  // A file that only starts with the stream magic is PCM like any other.
  std::vector<uint8_t> magicThenPcm(streamA.begin(), streamA.begin() + 4);
  magicThenPcm.insert(magicThenPcm.end(), pcmB.begin(), pcmB.end());
  const vosk_test::ParsedStream coded = EncodeBytes(magicThenPcm);
  EXPECT_TRUE(coded.ok) << coded.error;
}

TEST_F(EncodeRun, OutputThatIsStandardOutputOrErrorIsRefused) {
  // `encode a.pcm /dev/stdout | cat > s.vosk` would put the accepted-file
  // lines into the stream. Only /dev/null may be both.
  const std::vector<uint8_t> pcmA = MakePcm(PcmKind::kNoise, 3000, 5);
  const std::vector<uint8_t> pcmB = MakePcm(PcmKind::kSine, 3000, 6);
  std::vector<uint8_t> streamB;
  ASSERT_TRUE(EncodeBytes(pcmB, &streamB).ok);
  const std::string a = Path("a.pcm"), b = Path("b.pcm"), o = Path("o.vosk");
  const std::string out = Path("stdout.txt"), err = Path("stderr.txt");
  const std::string toConsole = " >" + Quote(out) + " 2>" + Quote(err);
  const auto refused = [](const std::string& in, const std::string& output, const char* console) {
    return NotEncoded(in, output,
                      std::string("the output is the same file as ") + console +
                          "; to write a stream to a pipe, use Wendrel");
  };
  const std::vector<uint8_t> empty;
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string after;  // shell text after the command
    bool piped;         // standard output is a pipe to cat > stdout.txt
    int exitCode;
    std::string message;
    ExpectedFiles files;
  } cases[] = {
      {"/dev/stdout", {a, "/dev/stdout"}, toConsole, false, 1, refused(a, "/dev/stdout", "standard output"),
       {{out, &empty}}},
      {"/dev/stdout, a pipe", {a, "/dev/stdout"}, "", true, 1, refused(a, "/dev/stdout", "standard output"),
       {{out, &empty}}},
      {"/proc/self/fd/1", {a, "/proc/self/fd/1"}, toConsole, false, 1,
       refused(a, "/proc/self/fd/1", "standard output"), {{out, &empty}}},
      {"the file standard output goes to", {a, o}, " >" + Quote(o) + " 2>" + Quote(err), false, 1,
       refused(a, o, "standard output"), {{o, &empty}}},
      {"/dev/stderr", {a, "/dev/stderr"}, toConsole, false, 1, refused(a, "/dev/stderr", "standard error"), {}},
      {"the other pair goes on", {a, "/dev/stdout", b, o}, toConsole, false, 2,
       refused(a, "/dev/stdout", "standard output"), {{o, &streamB}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(a, pcmA);
    WriteFileBytes(b, pcmB);
    fs::remove(o);
    int rc = -1;
    if (c.piped) {
      // The exit code of encode, not of the pipeline's last command.
      const std::string rcPath = Path("rc.txt");
      RunShell("{ ", c.args, " 2>" + Quote(err) + "; echo $? >" + Quote(rcPath) + "; } | cat >" + Quote(out));
      const std::vector<uint8_t> rcText = ReadFileBytes(rcPath);
      rc = std::atoi(std::string(rcText.begin(), rcText.end()).c_str());
    } else {
      rc = RunShell("", c.args, c.after);
    }
    EXPECT_EQ(rc, c.exitCode) << m_stderr;
    EXPECT_NE(m_stderr.find(c.message), std::string::npos) << m_stderr;
    EXPECT_EQ(m_stderr.find(std::string("\x84\xC6\xF9\x10", 4)), std::string::npos) << "a stream on standard error";
    ExpectFiles(c.files);
  }
  // /dev/null as the output and as standard output.
  EXPECT_EQ(RunShell("", {a, "/dev/null"}, " >/dev/null 2>" + Quote(err)), 0) << m_stderr;
  EXPECT_EQ(m_stderr.find("encode: "), std::string::npos) << m_stderr;
}

TEST_F(EncodeRun, ClosedConsolePipeDoesNotEndTheRun) {
  // `encode a.pcm o.vosk | true`: the console lines are lost, the pair is not.
  const std::vector<uint8_t> pcm = MakePcm(PcmKind::kNoise, 30000, 8);
  std::vector<uint8_t> stream;
  ASSERT_TRUE(EncodeBytes(pcm, &stream).ok);
  const struct {
    const char* what;
    bool out, err;  // which of standard output and error is the closed pipe
  } cases[] = {{"standard output", true, false}, {"standard error", false, true}, {"both", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // nobody reads
    fs::remove(Path("o.vosk"));
    StartOptions o;
    if (c.out) o.stdoutFd = fds[1];
    if (c.err) o.stderrFd = fds[1];
    const pid_t pid = Start({Path("in.pcm"), Path("o.vosk")}, o);
    ::close(fds[1]);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(Finish(pid), 0);
    EXPECT_EQ(ReadFileBytes(Path("o.vosk")), stream);
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // the sanitizers reserve far more address space than a run uses
#else
constexpr bool kSanitized = false;
#endif

class EncodeResources : public EncodeRun {
 protected:
  static constexpr rlim_t kStack = 8 << 20;  // bytes: a worker's stack under the 8 MB stack limit
  static constexpr rlim_t kEncoder = sizeof(CEncoder);

  void SetUp() override {
    EncodeRun::SetUp();
    if (kSanitized) GTEST_SKIP() << "sanitizer build";
    m_pcm[0] = MakePcm(PcmKind::kNoise, 30000, 11);
    m_pcm[1] = MakePcm(PcmKind::kSine, 20000, 12);
    // What the outputs hold before a run: streams of other inputs.
    m_before[0] = CodedStream(MakePcm(PcmKind::kImpulses, 9000, 13));
    m_before[1] = CodedStream(MakePcm(PcmKind::kNoise, 9000, 14));
    for (int i = 0; i < 2; ++i) {
      m_stream[i] = CodedStream(m_pcm[i]);
      WriteFileBytes(In(i), m_pcm[i]);
    }
    m_onePair = OnePairLimit(&m_onePairFails);
  }

  std::vector<uint8_t> CodedStream(const std::vector<uint8_t>& pcm) {
    std::vector<uint8_t> raw;
    EXPECT_TRUE(EncodeBytes(pcm, &raw).ok);
    return raw;
  }
  std::string In(int i) const { return Path("in" + std::to_string(i) + ".pcm"); }
  std::string Out(int i) const { return Path("m" + std::to_string(i) + ".vosk"); }

  int RunLimited(const std::vector<std::string>& args, rlim_t bytes) {
    StartOptions o;
    o.addressSpaceLimit = bytes;
    const pid_t pid = Start(args, o);
    const int rc = Finish(pid);
    m_stderr = Stderr();
    return rc;
  }

  // The least address space, to 64 KB, in which one pair is encoded; *failing
  // receives the largest limit tried in which it is not (at most 64 KB less).
  rlim_t OnePairLimit(rlim_t* failing) {
    rlim_t fails = 1 << 20, works = 1 << 30;
    const auto encodes = [&](rlim_t limit) {
      fs::remove(Out(0));
      return RunLimited({In(0), Out(0)}, limit) == 0 && ReadFileBytes(Out(0)) == m_stream[0];
    };
    EXPECT_TRUE(encodes(works));
    while (works - fails > (64 << 10)) {
      const rlim_t mid = (fails + works) / 2;
      (encodes(mid) ? works : fails) = mid;
    }
    *failing = fails;
    return works;
  }

  std::vector<uint8_t> m_pcm[2], m_stream[2], m_before[2];
  rlim_t m_onePair = 0;
  rlim_t m_onePairFails = 0;  // a limit just below m_onePair in which the pair is not encoded
};

TEST_F(EncodeResources, PairThatCannotStartLeavesItsOutputAsItWas) {
  // Encoders are allocated during the argument scan, the workers started
  // after it in pair order; each output is truncated only at its worker's
  // first write. Limits relative to the least that one pair needs (its
  // encoder, its worker's stack and all before them), the stack being larger
  // than an encoder: a pair whose worker cannot start gives its encoder back
  // before the next pair's worker starts.
  const auto noEncoder = [&](int i) { return "encode: out of memory for \"" + In(i) + "\"\n"; };
  const auto noWorker = [&](int i) { return "encode: cannot start a worker for \"" + In(i) + "\": "; };
  const std::string fresh0 = Path("new0.vosk"), fresh1 = Path("new1.vosk");
  const std::vector<std::string> twoPairs = {In(0), Out(0), In(1), Out(1)};
  const struct {
    const char* what;
    rlim_t limit;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> messages;
    ExpectedFiles files;
  } cases[] = {
      {"no worker for the second pair", m_onePair + kEncoder + kStack / 2, twoPairs, 2, {noWorker(1)},
       {{Out(0), &m_stream[0]}, {Out(1), &m_before[1]}}},
      {"no worker for the second pair, whose output did not exist", m_onePair + kEncoder + kStack / 2,
       {In(0), Out(0), In(1), fresh1}, 2, {noWorker(1)}, {{Out(0), &m_stream[0]}, {fresh1, nullptr}}},
      {"no worker for the first pair, the second goes on", m_onePair + kEncoder / 2, twoPairs, 2, {noWorker(0)},
       {{Out(0), &m_before[0]}, {Out(1), &m_stream[1]}}},
      {"no worker at all", m_onePair - kStack / 2, {In(0), Out(0)}, 1, {noWorker(0)}, {{Out(0), &m_before[0]}}},
      {"no worker at all, new output", m_onePair - kStack / 2, {In(0), fresh0}, 1, {noWorker(0)},
       {{fresh0, nullptr}}},
      {"no encoder for the second pair, no worker for the first", m_onePair - kStack + kEncoder / 2, twoPairs, 1,
       {noEncoder(1), noWorker(0)}, {{Out(0), &m_before[0]}, {Out(1), &m_before[1]}}},
      {"no encoder at all", m_onePair - kStack - kEncoder / 2, {In(0), fresh0, In(1), Out(1)}, 1,
       {noEncoder(0), noEncoder(1)}, {{fresh0, nullptr}, {Out(1), &m_before[1]}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.what << ", limit " << (c.limit >> 10) << " KB, one pair needs "
                                      << (m_onePair >> 10) << " KB");
    for (int i = 0; i < 2; ++i) WriteFileBytes(Out(i), m_before[i]);
    fs::remove(fresh0);
    fs::remove(fresh1);
    EXPECT_EQ(RunLimited(c.args, c.limit), c.exitCode) << m_stderr;
    for (const std::string& line : c.messages) EXPECT_NE(m_stderr.find(line), std::string::npos) << m_stderr;
    ExpectFiles(c.files);
  }
}

TEST_F(EncodeResources, NoLimitCrashesOrBreaksAFile) {
  // From where main is just reached to where both pairs fit: every run
  // exits with its documented code, and each output is either as it was or
  // its complete stream, its pair named when it was not encoded.
  const std::string banner = "Vosk Audio Encoder [";
  int reachedMain = 0;
  for (rlim_t limit = m_onePair - kStack - kEncoder; limit < m_onePair + 2 * kEncoder + kStack;
       limit += 1 << 20) {
    SCOPED_TRACE(::testing::Message() << "limit " << (limit >> 10) << " KB");
    for (int i = 0; i < 2; ++i) WriteFileBytes(Out(i), m_before[i]);
    const int rc = RunLimited({In(0), Out(0), In(1), Out(1)}, limit);
    if (m_stderr.rfind(banner, 0) != 0) continue;  // ended before main (the loader)
    reachedMain += 1;
    int encoded = 0;
    for (int i = 0; i < 2; ++i) {
      const std::vector<uint8_t> now = ReadFileBytes(Out(i));
      if (now == m_stream[i]) {
        encoded += 1;
      } else {
        EXPECT_EQ(now, m_before[i]) << "pair " << i;
        EXPECT_TRUE(m_stderr.find("encode: out of memory for \"" + In(i) + "\"") != std::string::npos ||
                    m_stderr.find("encode: cannot start a worker for \"" + In(i) + "\"") != std::string::npos)
            << m_stderr;
      }
    }
    EXPECT_EQ(rc, encoded == 2 ? 0 : encoded == 1 ? 2 : 1) << m_stderr;
  }
  EXPECT_GT(reachedMain, 10);
  // Finely just below what one pair needs, where its last buffers are
  // allocated: the pair is not encoded at all, never into another stream.
  // (Up to the largest limit known to fail: the least that works lies
  // somewhere in the 64 KB above it.)
  for (rlim_t limit = m_onePairFails - (512 << 10); limit <= m_onePairFails; limit += 16 << 10) {
    SCOPED_TRACE(::testing::Message() << "one pair, limit " << (limit >> 10) << " KB");
    WriteFileBytes(Out(0), m_before[0]);
    EXPECT_EQ(RunLimited({In(0), Out(0)}, limit), 1) << m_stderr;
    EXPECT_EQ(ReadFileBytes(Out(0)), m_before[0]);
  }
}

class EncodeStop : public EncodeRun {
 protected:
  // Starts encode with a FIFO in place of the argument "FIFO" and feeds it
  // `pcm` and one byte more; returns once encode has taken that byte: its
  // worker then waits in a read for more, so the body has coded and written
  // all that the bytes before allow, and nothing changes until the FIFO gets
  // more or is closed. (A worker reads whole chunks: the byte is only taken
  // once the body has asked for input beyond `pcm`.) With `scanned` set,
  // first waits for the accepted-file lines of the last pair.
  pid_t StartFedFromFifo(std::vector<std::string> args, const std::vector<uint8_t>& pcm, const StartOptions& o) {
    const std::string fifo = Path("in.fifo");
    fs::remove(fifo);
    m_fifo = OpenFifo(fifo);
    if (m_fifo < 0) return -1;
    for (std::string& a : args) {
      if (a == "FIFO") a = fifo;
    }
    const pid_t pid = Start(args, o);
    if (pid <= 0) return pid;
    std::vector<uint8_t> fed = pcm;
    fed.push_back(0);
    EXPECT_TRUE(WriteAll(m_fifo, fed));
    EXPECT_TRUE(WaitFor([&] { return FifoHolds() == 0; })) << "encode took what it was fed";
    return pid;
  }
  // Bytes in the FIFO `fd` (by default the one of StartFedFromFifo) that
  // encode has not read yet.
  int FifoHolds(int fd = -1) const {
    int n = -1;
    return ::ioctl(fd >= 0 ? fd : m_fifo, FIONREAD, &n) == 0 ? n : -1;
  }
  // Closes every FIFO that the test holds open: encode's inputs end.
  void CloseFifo() {
    m_fifos.push_back(m_fifo);
    for (int fd : m_fifos) {
      if (fd >= 0) ::close(fd);
    }
    m_fifos.clear();
    m_fifo = -1;
  }
  void TearDown() override {
    CloseFifo();
    EncodeRun::TearDown();
  }
  int m_fifo = -1;
  std::vector<int> m_fifos;  // further FIFOs, each an input of its own
};

TEST_F(EncodeStop, StopSignalCutsEveryOutputBackToItsWholeBlocks) {
  // 6 MB of input: three blocks are coded and written but for the tail of the
  // last, which is still in the output window, while encode waits for more.
  const std::vector<uint8_t> pcm = MakePcm(PcmKind::kNoise, 6 << 18, 21);
  std::vector<uint8_t> stream;
  const vosk_test::ParsedStream full = EncodeBytes(pcm, &stream);
  ASSERT_TRUE(full.ok) << full.error;
  ASSERT_GE(full.blocks.size(), 4u);
  // An older stream, which the guard lets encode overwrite.
  std::vector<uint8_t> before;
  ASSERT_TRUE(EncodeBytes(MakePcm(PcmKind::kSine, 10000, 22), &before).ok);
  WriteFileBytes(Path("empty.pcm"), {});
  std::vector<uint8_t> emptyStream;
  ASSERT_TRUE(EncodeBytes({}, &emptyStream).ok);
  const std::string o = Path("o.vosk"), done = Path("done.vosk");
  const auto cutTo = [&](size_t bytes) {
    return "encode: interrupted: \"" + o + "\" cut back to its whole blocks: " + std::to_string(bytes) + " bytes\n";
  };
  enum Fed { kNothing, kSixMegabytes };
  const struct {
    const char* what;
    int signal;
    std::vector<std::string> args;
    Fed fed;
    const std::vector<uint8_t>* outBefore;  // null: o.vosk does not exist
    int exitCode;
    std::string line;  // "cut": the cut back to the whole blocks of the bytes written
  } cases[] = {
      {"SIGINT", SIGINT, {"FIFO", o}, kSixMegabytes, &before, 130, "cut"},
      {"SIGTERM", SIGTERM, {"FIFO", o}, kSixMegabytes, nullptr, 143, "cut"},
      {"SIGHUP", SIGHUP, {"FIFO", o}, kSixMegabytes, &before, 129, "cut"},
      {"before the first write", SIGINT, {"FIFO", o}, kNothing, &before, 130,
       "encode: interrupted: \"" + o + "\" left as it was\n"},
      {"before the first write to a new file", SIGTERM, {"FIFO", o}, kNothing, nullptr, 143,
       "encode: interrupted: \"" + o + "\" removed: nothing was written to it\n"},
      {"a finished pair keeps its stream", SIGINT, {Path("empty.pcm"), done, "FIFO", o}, kSixMegabytes, nullptr,
       130, "cut"},
      {"a device is not cut", SIGINT, {"FIFO", "/dev/null"}, kSixMegabytes, nullptr, 130, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(o);
    fs::remove(done);
    if (c.outBefore != nullptr) WriteFileBytes(o, *c.outBefore);
    const std::vector<uint8_t> input = c.fed == kNothing ? std::vector<uint8_t>{} : pcm;
    const pid_t pid = StartFedFromFifo(c.args, input, {});
    if (pid < 0) GTEST_SKIP() << "no FIFO in " << m_dir;
    if (c.args[1] == done) {
      EXPECT_TRUE(WaitFor([&] { return ReadFileBytes(done) == emptyStream; })) << "the first pair is complete";
    }
    const std::vector<uint8_t> written = ReadFileBytes(o);
    ASSERT_EQ(::kill(pid, c.signal), 0);
    EXPECT_EQ(Finish(pid), c.exitCode);
    CloseFifo();
    const std::string err = Stderr();
    const std::vector<uint8_t> left = ReadFileBytes(o);
    if (c.line == "cut") {
      // Whole blocks were written, and part of the next one.
      const size_t keep = vosk_test::LastWholeBlockEnd(full, written.size());
      ASSERT_GT(keep, 4u);
      ASSERT_LT(keep, written.size());
      EXPECT_EQ(left, std::vector<uint8_t>(stream.begin(), stream.begin() + static_cast<long>(keep)));
      EXPECT_NE(err.find(cutTo(keep)), std::string::npos) << err;
    } else if (c.fed == kNothing) {
      if (c.outBefore != nullptr) {
        EXPECT_EQ(left, *c.outBefore);
      } else {
        EXPECT_FALSE(fs::exists(o));
      }
      EXPECT_NE(err.find(c.line), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("interrupted"), std::string::npos) << err;
    }
    EXPECT_EQ(err.find("interrupted"), err.rfind("interrupted")) << "one line per output";
    if (c.args[1] == done) {
      EXPECT_EQ(ReadFileBytes(done), emptyStream);
    }
  }
}

TEST_F(EncodeStop, SecondStopSignalEndsTheProgramAtOnce) {
  // Standard error is a pipe that nobody empties: the first SIGINT cuts the
  // output and then waits to write its line; a second one ends encode there.
  const std::vector<uint8_t> pcm = MakePcm(PcmKind::kNoise, 6 << 18, 21);
  std::vector<uint8_t> stream;
  const vosk_test::ParsedStream full = EncodeBytes(pcm, &stream);
  ASSERT_TRUE(full.ok) << full.error;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  StartOptions o;
  o.stderrFd = fds[1];
  const std::string out = Path("o.vosk");
  const pid_t pid = StartFedFromFifo({"FIFO", out}, pcm, o);
  if (pid < 0) GTEST_SKIP() << "no FIFO in " << m_dir;
  ::close(fds[1]);
  const std::vector<uint8_t> written = ReadFileBytes(out);
  // Fill the pipe through a descriptor of its own that does not wait.
  const int filler = ::open(("/proc/self/fd/" + std::to_string(fds[0])).c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(filler, 0);
  const std::vector<char> block(4096, 'x');
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  const size_t keep = vosk_test::LastWholeBlockEnd(full, written.size());
  ASSERT_GT(keep, 4u);
  EXPECT_TRUE(WaitFor([&] { return ReadFileBytes(out).size() == keep; })) << "cut before the line";
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "still writing its line";
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  status = FinishStatus(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_EQ(ReadFileBytes(out), std::vector<uint8_t>(stream.begin(), stream.begin() + static_cast<long>(keep)));
  ::close(filler);
  ::close(fds[0]);
}


using vosk_test::EndOf;
using vosk_test::RunEnd;

// Signs of where a running program is, read from /proc: the system call that
// thread `tid` of process `pid` sleeps in, with its first argument.
struct WaitingCall {
  long call = -1;  // -1: the thread runs, or is gone
  long firstArg = 0;
};

WaitingCall CallWaitedIn(pid_t pid, pid_t tid) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
  const std::vector<uint8_t> stat = ReadFileBytes(task + "/stat");
  const std::string s(stat.begin(), stat.end());
  const size_t close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size() || s[close + 2] != 'S') return {};
  const std::vector<uint8_t> sys = ReadFileBytes(task + "/syscall");
  const std::string text(sys.begin(), sys.end());
  WaitingCall w;
  if (std::sscanf(text.c_str(), "%ld %lx", &w.call, &w.firstArg) != 2) return {};
  return w;
}

// True when a thread of `pid` (main's thread itself when `mainOnly`, any
// other one otherwise) sleeps in system call `call` with first argument
// `firstArg` (any when negative).
bool AThreadWaitsIn(pid_t pid, bool mainOnly, long call, long firstArg) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::stol(e.path().filename().string()));
    if ((tid == pid) != mainOnly) continue;
    const WaitingCall w = CallWaitedIn(pid, tid);
    if (w.call == call && (firstArg < 0 || w.firstArg == firstArg)) return true;
  }
  return false;
}

// The number of threads of process `pid`.
int ThreadCount(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    n += 1;
  }
  return n;
}

// A console that takes no text: a pipe for encode's standard error that the
// test fills once the banner and the usage text are in it (read out), and
// empties when it is told to.
class FullConsole {
 public:
  FullConsole() { m_ok = ::pipe2(m_fds, O_CLOEXEC) == 0; }
  ~FullConsole() {
    CloseWriteEnd();
    if (m_ok) ::close(m_fds[0]);
  }
  bool Ok() const { return m_ok; }
  int WriteEnd() const { return m_fds[1]; }
  // Once encode has it as its standard error.
  void CloseWriteEnd() {
    if (m_ok && m_fds[1] >= 0) ::close(m_fds[1]);
    m_fds[1] = -1;
  }
  // Reads the banner and the usage text, then fills the pipe to its last byte
  // through a descriptor of its own that does not wait.
  bool TakeBannerAndFill() {
    static const std::string kEnd = "Usage: encode pcmfile1 vosks1 [pcmfile2 vosks2 [...]]\n\n";
    while (m_text.find(kEnd) == std::string::npos) {
      if (!ReadSome()) return false;
    }
    const int filler = ::open(("/proc/self/fd/" + std::to_string(m_fds[0])).c_str(), O_WRONLY | O_NONBLOCK);
    if (filler < 0) return false;
    const std::vector<char> block(4096, 'x');
    for (ssize_t n; (n = ::write(filler, block.data(), block.size())) > 0;) m_filler += static_cast<size_t>(n);
    for (ssize_t n; (n = ::write(filler, block.data(), 1)) > 0;) m_filler += static_cast<size_t>(n);
    ::close(filler);
    m_banner = m_text.size();
    return true;
  }
  // Reads to the end (encode has exited, or five minutes have passed): all
  // that encode wrote, without the filler (which may come after a progress
  // line that was still in the pipe).
  std::string Drain() {
    while (ReadSome()) {
    }
    const size_t filler = m_text.find(std::string(m_filler, 'x'), m_banner);
    if (m_filler > 0 && filler != std::string::npos) m_text.erase(filler, m_filler);
    return m_text;
  }

 private:
  // False at the end of the pipe, or when nothing came for five minutes (a
  // safety net for a program that hangs).
  bool ReadSome() {
    pollfd p = {m_fds[0], POLLIN, 0};
    if (::poll(&p, 1, 300000) != 1) return false;
    char buf[65536];
    const ssize_t n = ::read(m_fds[0], buf, sizeof(buf));
    if (n <= 0) return false;
    m_text.append(buf, static_cast<size_t>(n));
    return true;
  }
  int m_fds[2] = {-1, -1};
  bool m_ok = false;
  size_t m_banner = 0;  // bytes of m_text before the filler
  size_t m_filler = 0;  // bytes of the filler
  std::string m_text;
};

TEST_F(EncodeStop, EdgesOfARunLeaveNoFileBroken) {
  // Each row makes one fault happen at its exact moment: a file-size limit,
  // a signal raised by the program hooks inside the write that completes the
  // output or right after an output is created, a second signal inside the
  // cut, a cut held until the other pairs have ended, a stop signal that no
  // thread has picked up when main's thread ends the run, a console that
  // does not take the stop line until main's thread is done, a console that
  // takes no text at all (a full pipe) while the scan or a failed write
  // waits, names too long for a fixed buffer, and outputs that the overwrite
  // guard cannot look into. Every FIFO of a row is an input of its own; a fed
  // FIFO gets 6 MB (three blocks and part of a fourth reach the file), and
  // the signal comes once encode has taken all of it, unless the row waits
  // for another sign.
  const std::vector<uint8_t> longPcm = MakePcm(PcmKind::kNoise, 6 << 18, 31);
  const std::vector<uint8_t> secondPcm = MakePcm(PcmKind::kSine, 44100, 32);
  std::vector<uint8_t> longStream, secondStream, older;
  const vosk_test::ParsedStream longParsed = EncodeBytes(longPcm, &longStream);
  ASSERT_TRUE(longParsed.ok) << longParsed.error;
  ASSERT_TRUE(EncodeBytes(secondPcm, &secondStream).ok);
  ASSERT_EQ(vosk_test::ParseStream(secondStream).blocks.size(), 1u);
  ASSERT_TRUE(EncodeBytes(MakePcm(PcmKind::kImpulses, 9000, 33), &older).ok);
  const std::vector<size_t> ends = vosk_test::WholeBlockEnds(longParsed);
  const std::string longIn = Path("long.pcm"), secondIn = Path("second.pcm"), o = Path("o.vosk");
  const std::string o2 = Path("o2.vosk"), o3 = Path("o3.vosk"), o4 = Path("o4.vosk");
  const std::vector<uint8_t> notes = {'n', 'o', 't', 'e', 's', '\n'};
  const bool root = ::geteuid() == 0;
  const auto removed = [](const std::string& out) {
    return "encode: interrupted: \"" + out + "\" removed: nothing was written to it\n";
  };
  // Four outputs whose names are each about 1,200 characters long.
  std::string deep = m_dir.string();
  for (int i = 0; i < 5; ++i) deep += "/" + std::string(230, static_cast<char>('a' + i));
  ASSERT_TRUE(fs::create_directories(deep));
  std::vector<std::string> longNames;
  for (int i = 0; i < 4; ++i) longNames.push_back(deep + "/" + std::string(20, 'o') + std::to_string(i) + ".vosk");
  ASSERT_GT(longNames[0].size(), 1200u);

  // The inputs in a row's arguments, each one a FIFO of its own: "FED" is fed
  // 6 MB and one byte more before the row's moment, "FIFO" is held open but
  // not fed, and "UNOPENED" is not opened by the test until the row says so.
  // Every FIFO that the test holds open is closed at the end of the run, or
  // once o has been cut.
  // What the test waits for before its signal, beyond what the input asks.
  enum Moment {
    kAtOnce,
    kScanWaitsForAnInput,   // main's thread waits to open the UNOPENED FIFO as the second pair's input
    kFailedWriteLineWaits,  // the first FIFO fed until a worker waits to name a failed write: in the
                            // write, or for the console's lock, which main's thread holds with a
                            // progress line
    kAccepted,              // the accepted-file lines of every pair on standard output
    kWorkersRunning,        // a thread for every pair besides main's and the one that watches for signals
  };
  enum Left { kAsBefore, kAbsent, kComplete, kWholeBlocksWritten, kFirstBlock };
  const std::string sizeHook = "VOSK_HOOK_RAISE_AT=size:" + o + ":" + std::to_string(secondStream.size());
  const auto withHooks = [](std::vector<std::string> settings) {
    StartOptions so;
    so.env = Hooks(std::move(settings));
    return so;
  };
  StartOptions limited;
  limited.fileSizeLimit = ends[1] + 1000;
  StartOptions asNobody;
  asNobody.asNobody = root;  // root reads any file
  const struct Row {
    const char* what;
    std::vector<std::string> args;  // "FED", "FIFO", "UNOPENED": FIFOs (above)
    const std::vector<uint8_t>* before;  // what o holds before the run, null: nothing
    StartOptions options;
    bool fullConsole;  // standard error takes no text (FullConsole), emptied after the signal
    Moment moment;
    int signal;          // sent by the test at its moment
    bool closeAfterCut;  // the FIFOs are closed once o has been cut
    RunEnd end;
    Left left;  // of o, and kWholeBlocksWritten of every output of a FED input
    std::vector<std::string> absent;  // further files that do not exist after the run
    // On standard error; none: no "interrupted" line at all. "cut": the cut
    // back to its whole blocks of every output of a FED input.
    std::vector<std::string> lines;
  } rows[] = {
      {"a file-size limit fails the write, which cuts back", {longIn, o}, &older, limited, false, kAtOnce,
       0, false, {false, 1}, kFirstBlock, {}, {"encode: cannot write \"" + o + "\": File too large\n"}},
      {"a signal inside the write that completes the output", {secondIn, o}, &older,
       withHooks({sizeHook, "VOSK_HOOK_SIGNAL=2"}), false, kAtOnce, 0, false, {false, 130}, kComplete, {}, {}},
      {"a console slow to take the stop line", {"FED", o}, &older,
       withHooks({"VOSK_HOOK_CONSOLE=hold-stop-line"}), false, kAtOnce, SIGTERM, true, {false, 143},
       kWholeBlocksWritten, {}, {"cut"}},
      {"a second signal inside the cut", {"FED", o}, nullptr, withHooks({"VOSK_HOOK_SECOND_SIGNAL=15"}),
       false, kAtOnce, SIGTERM, false, {true, SIGTERM}, kWholeBlocksWritten, {}, {}},
      {"a signal right as the open that creates a new output returns", {"FIFO", o}, nullptr,
       withHooks({"VOSK_HOOK_RAISE_AT=open:" + o, "VOSK_HOOK_SIGNAL=2"}), false, kAtOnce, 0, false, {false, 130},
       kAbsent, {}, {removed(o)}},
      {"a signal right after a new output is created", {"FIFO", o}, nullptr,
       withHooks({"VOSK_HOOK_RAISE_AT=fdopen", "VOSK_HOOK_SIGNAL=2"}), false, kAtOnce, 0, false, {false, 130},
       kAbsent, {}, {removed(o)}},
      {"a stop while the scan waits for a FIFO input, the console full", {secondIn, o, "UNOPENED", o2},
       nullptr, {}, true, kScanWaitsForAnInput, SIGTERM, false, {false, 143}, kAbsent, {o2}, {removed(o)}},
      {"a failed write while the console is full", {"FIFO", o}, &older, limited, true,
       kFailedWriteLineWaits, SIGTERM, false, {false, 143}, kFirstBlock, {}, {}},
      {"four outputs with long names", {"FIFO", longNames[0], "FIFO", longNames[1], "FIFO", longNames[2], "FIFO",
       longNames[3]}, nullptr, {}, false, kAccepted, SIGTERM, false, {false, 143}, kAbsent,
       longNames, {removed(longNames[0]), removed(longNames[1]), removed(longNames[2]), removed(longNames[3])}},
      {"four pairs, the stop's first cut held until the other pairs have ended", {"FED", o, "FED", o2, "FED", o3,
       "FED", o4}, nullptr, withHooks({"VOSK_HOOK_SLOW_CUT=3"}), false, kAtOnce, SIGTERM, true, {false, 143},
       kWholeBlocksWritten, {}, {"cut"}},
      {"a second pair whose only write is its last, the stop's first cut held until it has ended", {"FED", o,
       "FIFO", o2}, nullptr, withHooks({"VOSK_HOOK_SLOW_CUT=3"}), false, kWorkersRunning, SIGTERM, true,
       {false, 143}, kWholeBlocksWritten, {o2}, {"cut", removed(o2)}},
      {"a stop signal still pending when main's thread ends the run", {secondIn, o}, &older,
       withHooks({"VOSK_HOOK_WATCHER=hold-until-main-ends"}), false, kAccepted, SIGTERM, false, {false, 143},
       kComplete, {}, {}},
      {"an output that cannot be read", {secondIn, o}, &notes, asNobody, false, kAtOnce, 0, false,
       {false, 1}, kAsBefore, {},
       {NotEncoded(secondIn, o, "the output exists and cannot be read (Permission denied); remove it to overwrite it")}},
      {"a block device", {secondIn, "LOOP"}, nullptr, {}, false, kAtOnce, 0, false, {false, 1}, kAsBefore,
       {}, {"the output is a block device\n"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    WriteFileBytes(longIn, longPcm);
    WriteFileBytes(secondIn, secondPcm);
    for (const std::string& out : {o, o2, o3, o4}) fs::remove(out);
    if (r.before != nullptr) WriteFileBytes(o, *r.before);
    std::vector<std::string> args = r.args;
    // A block device: a loop device over an image of our own.
    std::string loop;
    const std::string image = Path("disk.img");
    const std::vector<uint8_t> disk(256 << 10, 0xD5);
    if (args[1] == "LOOP") {
      WriteFileBytes(image, disk);
      FILE* p = ::popen(("losetup -f --show " + Quote(image) + " 2>/dev/null").c_str(), "r");
      char name[256] = "";
      if (p != nullptr) {
        if (std::fgets(name, sizeof(name), p) == nullptr) name[0] = 0;
        ::pclose(p);
      }
      loop = std::string(name).substr(0, std::strcspn(name, "\n"));
      struct stat st;
      if (loop.empty() || ::stat(loop.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        std::printf("[ SKIPPED ROW ] %s: no loop device (losetup needs root)\n", r.what);
        continue;
      }
      args[1] = loop;
    }
    if (r.options.asNobody) {
      ASSERT_EQ(::chown(o.c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(::chown(m_dir.c_str(), kNobody, kNobody), 0);
    }
    if (r.before == &notes) {
      ASSERT_EQ(::chmod(o.c_str(), 0200), 0);
    }
    StartOptions options = r.options;
    FullConsole console;
    if (r.fullConsole) {
      ASSERT_TRUE(console.Ok());
      options.stderrFd = console.WriteEnd();
    }

    std::string unopened;  // the UNOPENED FIFO
    std::vector<int> fedFifos;
    std::vector<std::string> fedOutputs;  // the outputs of the FED inputs, o first when it is one
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
      const std::string kind = args[i];
      if (kind != "FED" && kind != "FIFO" && kind != "UNOPENED") continue;
      args[i] = Path("in" + std::to_string(i / 2) + ".fifo");
      fs::remove(args[i]);
      if (kind == "UNOPENED") {
        if (::mkfifo(args[i].c_str(), 0600) != 0) GTEST_SKIP() << "no FIFO in " << m_dir;
        unopened = args[i];
        continue;
      }
      m_fifos.push_back(OpenFifo(args[i]));
      if (m_fifos.back() < 0) GTEST_SKIP() << "no FIFO in " << m_dir;
      if (kind == "FED") {
        fedFifos.push_back(m_fifos.back());
        fedOutputs.push_back(args[i + 1]);
      }
    }
    const pid_t pid = Start(args, options);
    ASSERT_GT(pid, 0);
    console.CloseWriteEnd();
    if (r.fullConsole) {
      ASSERT_TRUE(console.TakeBannerAndFill());
    }
    std::vector<uint8_t> fed = longPcm;
    fed.push_back(0);
    for (int fd : fedFifos) {
      EXPECT_TRUE(WriteAll(fd, fed));
      EXPECT_TRUE(WaitFor([&] { return FifoHolds(fd) == 0; })) << "encode took what it was fed";
    }
    const auto longStreamTo = [&](size_t bytes) {
      return std::vector<uint8_t>(longStream.begin(), longStream.begin() + static_cast<long>(bytes));
    };
    // What each output of a FED input held before the signal, and the end of
    // its last whole block.
    std::vector<size_t> writtenSizes, keeps;
    const auto checkLeft = [&] {
      switch (r.left) {
        case kAsBefore:
          if (!loop.empty()) {
            EXPECT_EQ(ReadFileBytes(image), disk) << "the device's contents";
          } else {
            EXPECT_EQ(ReadFileBytes(o), *r.before);
          }
          break;
        case kAbsent:
          EXPECT_FALSE(fs::exists(o));
          break;
        case kComplete:
          EXPECT_EQ(ReadFileBytes(o), secondStream);
          break;
        case kWholeBlocksWritten:
          for (size_t i = 0; i < fedOutputs.size(); ++i) {
            SCOPED_TRACE(fedOutputs[i]);
            ASSERT_GT(keeps[i], 4u);
            ASSERT_LT(keeps[i], writtenSizes[i]) << "part of a block had reached the file";
            EXPECT_EQ(ReadFileBytes(fedOutputs[i]), longStreamTo(keeps[i]));
          }
          break;
        case kFirstBlock:
          EXPECT_EQ(ReadFileBytes(o), longStreamTo(ends[1]));
          break;
      }
    };
    if ((r.moment == kScanWaitsForAnInput || r.moment == kFailedWriteLineWaits) &&
        ReadFileBytes("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall").empty()) {
      std::printf("[ SKIPPED ROW ] %s: the system calls of encode's threads cannot be read\n", r.what);
      ::kill(pid, SIGKILL);
      FinishStatus(pid);
      CloseFifo();
      continue;
    }
    switch (r.moment) {
      case kAtOnce:
        break;
      case kScanWaitsForAnInput:
        EXPECT_TRUE(WaitFor([&] { return fs::exists(o) && AThreadWaitsIn(pid, true, SYS_openat, -1); }))
            << "main's thread waits to open the FIFO";
        break;
      case kFailedWriteLineWaits: {
        size_t fed = 0;
        EXPECT_TRUE(WaitFor([&] {
          if (AThreadWaitsIn(pid, false, SYS_futex, -1) || AThreadWaitsIn(pid, false, SYS_write, 2)) return true;
          for (ssize_t n; fed < longPcm.size(); fed += static_cast<size_t>(n)) {
            n = ::write(m_fifos[0], longPcm.data() + fed, std::min<size_t>(longPcm.size() - fed, 65536));
            if (n <= 0) break;
          }
          return false;
        })) << "a worker waits to name its failed write";
        // The file is settled before its line: nothing of a block cut short.
        checkLeft();
        break;
      }
      case kAccepted:
        EXPECT_TRUE(WaitFor([&] {
          const std::vector<uint8_t> out = ReadFileBytes(Path("stdout.txt"));
          return std::count(out.begin(), out.end(), '\n') == static_cast<long>(args.size());
        })) << "every pair accepted";
        break;
      case kWorkersRunning:
        EXPECT_TRUE(WaitFor([&] { return ThreadCount(pid) == 2 + static_cast<int>(args.size() / 2); }))
            << "every worker runs";
        break;
    }
    for (const std::string& out : fedOutputs) {
      writtenSizes.push_back(ReadFileBytes(out).size());
      keeps.push_back(vosk_test::LastWholeBlockEnd(longParsed, writtenSizes.back()));
    }
    if (r.signal != 0) {
      ASSERT_EQ(::kill(pid, r.signal), 0);
    }
    if (r.closeAfterCut) {
      ASSERT_FALSE(keeps.empty());
      EXPECT_TRUE(WaitFor([&] { return ReadFileBytes(o).size() == keeps[0]; })) << "cut";
      CloseFifo();
    }
    if (r.moment == kScanWaitsForAnInput) {
      // The stop has removed the first pair's output and waits to say so;
      // now the scan gets its input.
      EXPECT_TRUE(WaitFor([&] { return !fs::exists(o); })) << "the first output is settled";
      int w = -1;
      EXPECT_TRUE(WaitFor([&] { return (w = ::open(unopened.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }))
          << "the FIFO has its reader";
      ASSERT_GE(w, 0);
      EXPECT_EQ(::write(w, secondPcm.data(), 4096), 4096);
      ::close(w);
      EXPECT_TRUE(WaitFor([&] { return !ReadFileBytes(Path("stdout.txt")).empty(); })) << "the scan has ended";
    }
    // A stop that has lines to tell writes them to a full console only as it
    // is drained; one with nothing to tell ends encode without it, so there
    // the end comes first (main's thread may not end the run before it).
    std::string drained;
    const bool drainFirst = r.fullConsole && !r.lines.empty();
    if (drainFirst) drained = console.Drain();
    EXPECT_EQ(EndOf(FinishStatus(pid)), r.end);
    if (r.fullConsole && !drainFirst) drained = console.Drain();
    CloseFifo();
    if (r.options.asNobody) ::chown(m_dir.c_str(), 0, 0);
    if (r.before == &notes) ::chmod(o.c_str(), 0600);

    const std::string err = r.fullConsole ? drained : Stderr();
    if (r.lines.empty()) {
      EXPECT_EQ(err.find("interrupted"), std::string::npos) << err;
    }
    for (const std::string& line : r.lines) {
      std::vector<std::string> wants = {line};
      if (line == "cut") {
        wants.clear();
        for (size_t i = 0; i < fedOutputs.size(); ++i) {
          wants.push_back("encode: interrupted: \"" + fedOutputs[i] + "\" cut back to its whole blocks: " +
                          std::to_string(keeps[i]) + " bytes\n");
        }
      }
      for (const std::string& want : wants) EXPECT_NE(err.find(want), std::string::npos) << err;
    }
    checkLeft();
    for (const std::string& path : r.absent) EXPECT_FALSE(fs::exists(path)) << path;
    if (!loop.empty()) {
      EXPECT_EQ(std::system(("losetup -d " + Quote(loop)).c_str()), 0);
    }
  }
}

}  // namespace
