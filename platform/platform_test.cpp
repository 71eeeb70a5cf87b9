#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "platform/platform.h"
#include "platform/portable_math.h"

namespace {

TEST(PortableLog, MatchesLongDoubleWithinItsBound) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> exponent(-300.0, 300.0);
  for (int i = 0; i < 200000; ++i) {
    const double x = std::pow(10.0, exponent(rng));
    const long double ref = std::log(static_cast<long double>(x));
    const long double err = std::fabs(static_cast<long double>(vosk::PortableLog(x)) - ref);
    EXPECT_LE(err, std::fabs(ref) * 4e-16L + 1e-300L) << x;
  }
  // Near 1 the result must keep its relative accuracy.
  for (double x : {1.0 + 1e-15, 1.0 - 1e-15, 1.0 + 1e-9, 0.999999}) {
    const long double ref = std::log(static_cast<long double>(x));
    EXPECT_LE(std::fabs(static_cast<long double>(vosk::PortableLog(x)) - ref), std::fabs(ref) * 4e-16L) << x;
  }
}

TEST(PortableLog, SingleEqualsCorrectRoundingOnSampledFloats) {
  // For floats the double result lies far closer than half an ulp of float
  // to the true value, so rounding it gives the correctly rounded logarithm.
  std::mt19937 rng(3);
  int checked = 0;
  for (int i = 0; i < 300000; ++i) {
    uint32_t bits = rng() & 0x7F7FFFFFu;  // positive finite floats
    if (bits == 0) continue;
    float x;
    std::memcpy(&x, &bits, sizeof(x));
    const float ref = static_cast<float>(std::log(static_cast<long double>(x)));
    ASSERT_EQ(vosk::PortableLogF(x), ref) << x;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

TEST(PortableExp, CorrectlyRoundedAgainstLongDouble) {
  // Where the long double reference lies clearly away from a rounding
  // boundary of double, the result must be that nearest double.
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> arg(-700.0, 700.0);
  int checked = 0;
  for (int i = 0; i < 200000; ++i) {
    const double x = i < 100000 ? arg(rng) : arg(rng) / 700.0 * 4.0;
    const long double ref = std::exp(static_cast<long double>(x));
    const double nearest = static_cast<double>(ref);
    const long double gap = std::fabs(ref - static_cast<long double>(nearest));
    const long double ulp = static_cast<long double>(std::nextafter(nearest, INFINITY) - nearest);
    if (gap > 0.499L * ulp) continue;  // too close to call with a 64-bit reference
    ASSERT_EQ(vosk::PortableExp(x), nearest) << x;
    ++checked;
  }
  EXPECT_GT(checked, 190000) << "the reference decided too few cases";
  // The quality exponents of the encoder.
  EXPECT_EQ(vosk::PortableExp(0.0), 1.0);
  EXPECT_EQ(static_cast<float>(vosk::PortableExp(0.2912032499999997) * 1.6), 2.1408584f);
  EXPECT_EQ(static_cast<float>(vosk::PortableExp(0.14560162499999985) * 0.95), 1.0988985f);
}

TEST(PortableExp, SpecialValues) {
  EXPECT_EQ(vosk::PortableExp(-1000.0), 0.0);
  EXPECT_EQ(vosk::PortableExp(1000.0), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(vosk::PortableExp(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(vosk::PortableExp(-std::numeric_limits<double>::infinity()), 0.0);
  EXPECT_EQ(vosk::PortableExp(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
  // Subnormal results are rounded once.
  EXPECT_EQ(vosk::PortableExp(-740.0), static_cast<double>(std::exp(-740.0L)));
}

TEST(PortableLog, SpecialValues) {
  EXPECT_EQ(vosk::PortableLog(1.0), 0.0);
  EXPECT_EQ(vosk::PortableLog(0.0), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(vosk::PortableLog(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(vosk::PortableLog(-1.0)));
  EXPECT_TRUE(std::isnan(vosk::PortableLog(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_NEAR(vosk::PortableLog(std::numeric_limits<double>::denorm_min()), -744.44007192138126, 1e-12);
}

TEST(FpModeGuard, SetsAndRestoresFlushToZero) {
  const uint32_t before = _mm_getcsr();
  {
    vosk::FpModeGuard guard(true);
    volatile float tiny = 1e-30f;
    volatile float product = tiny * 1e-10f;  // subnormal in the default mode
    EXPECT_EQ(product, 0.0f);
  }
  EXPECT_EQ(_mm_getcsr(), before);
  {
    vosk::FpModeGuard guard(false);
    volatile float tiny = 1e-30f;
    volatile float product = tiny * 1e-10f;
    EXPECT_NE(product, 0.0f);
  }
}

TEST(TickCount, AdvancesInMilliseconds) {
  const uint32_t a = vosk::TickCount();
  vosk::SleepMs(20);
  const uint32_t elapsed = vosk::TickCount() - a;
  EXPECT_GE(elapsed, 19u);
}

}  // namespace

namespace {

TEST(PortableTrig, MatchesLongDoubleOverTheTablesRange) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> angle(-20.0, 20.0);
  for (int i = 0; i < 200000; ++i) {
    const double x = angle(rng);
    const long double s = std::sin(static_cast<long double>(x));
    const long double c = std::cos(static_cast<long double>(x));
    EXPECT_LE(std::fabs(static_cast<long double>(vosk::PortableSin(x)) - s), 2.3e-16L) << x;
    EXPECT_LE(std::fabs(static_cast<long double>(vosk::PortableCos(x)) - c), 2.3e-16L) << x;
  }
  // The angles j * pi / N of the transform tables, and their exact points.
  for (int n = 4; n <= 8192; n *= 2) {
    for (int j = 0; j < n; ++j) {
      const double x = (static_cast<double>(j) * 3.14159265358979323846) / static_cast<double>(n);
      EXPECT_LE(std::fabs(static_cast<long double>(vosk::PortableSin(x)) - std::sin(static_cast<long double>(x))),
                2.3e-16L);
    }
  }
  EXPECT_EQ(vosk::PortableSin(0.0), 0.0);
  EXPECT_EQ(vosk::PortableCos(0.0), 1.0);
}

}  // namespace

namespace {

// What a child process finds after closing some of its standard descriptors
// and calling EnsureStandardDescriptors: 0 when every check held, else the
// number of the first check that failed.
int CheckStandardDescriptorsInChild(const bool closed[3]) {
  struct stat before[3];
  for (int fd = 0; fd < 3; ++fd) {
    if (::fstat(fd, &before[fd]) != 0) return 10 + fd;
  }
  struct stat devNull;
  if (::stat("/dev/null", &devNull) != 0) return 9;
  for (int fd = 0; fd < 3; ++fd) {
    if (closed[fd]) ::close(fd);
  }
  if (!vosk::EnsureStandardDescriptors()) return 1;
  for (int fd = 0; fd < 3; ++fd) {
    struct stat now;
    if (::fstat(fd, &now) != 0) return 20 + fd;
    const struct stat& expect = closed[fd] ? devNull : before[fd];
    if (now.st_dev != expect.st_dev || now.st_ino != expect.st_ino) return 30 + fd;
    const int mode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
    if (closed[fd] && mode != (fd == 0 ? O_RDONLY : O_WRONLY)) return 40 + fd;
  }
  if (closed[0]) {
    char c;
    if (::read(0, &c, 1) != 0) return 50;
  }
  for (int fd = 1; fd < 3; ++fd) {
    if (closed[fd] && ::write(fd, "x", 1) != 1) return 50 + fd;
  }
  // A file opened now gets a number of its own.
  const int next = ::open("/dev/null", O_RDONLY);
  if (next < 3) return 60;
  return 0;
}

TEST(StandardDescriptors, ClosedOnesAreOpenedOnDevNullAndOpenOnesKept) {
  for (int set = 0; set < 8; ++set) {
    const bool closed[3] = {(set & 1) != 0, (set & 2) != 0, (set & 4) != 0};
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(CheckStandardDescriptorsInChild(closed));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "closed: " << closed[0] << closed[1] << closed[2];
  }
}

}  // namespace
