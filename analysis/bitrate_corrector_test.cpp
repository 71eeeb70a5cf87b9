#include "analysis/bitrate_corrector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr double kLo = 70100.0;
constexpr double kHi = 70900.0;
constexpr double kTarget = 70500.0;

CBitrCorr MakeCorrector(double side) {
  CBitrCorr c;
  std::memset(&c, 0, sizeof c);
  c.Reset(kLo, kHi);
  c.sideVal = side;
  return c;
}

// Standard CRC-32 (reflected 0xEDB88320), bit by bit.
uint32_t Crc32(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t state = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    state ^= p[i];
    for (int k = 0; k < 8; ++k) state = (state >> 1) ^ (0xEDB88320u & (0u - (state & 1u)));
  }
  return ~state;
}

// ---------------------------------------------------------------------------
// Test-side first step in long double, written out separately: the model is
// read as a piecewise linear curve over the quality value at side value sc,
// shifted so that it passes through the measurement, and its first downward
// crossing of the target is returned (0 when there is none or it lies on the
// wrong side of the start).
long double FirstStepLong(double quant0, double side, double r, double target) {
  long double qc = quant0 < 0 ? 0.0L : (quant0 >= 8 ? 7.99L : quant0);
  long double sc = !(side >= 0) ? 0.0L : (side >= 8 ? 7.9999L : side);
  const int row = static_cast<int>(qc);
  const int col = static_cast<int>(sc);
  const long double fs = sc - col;
  auto curve = [&](int k) {
    return RateModelTable[k][col] + fs * (RateModelTable[k][col + 1] - static_cast<long double>(RateModelTable[k][col]));
  };
  const long double fq = qc - row;
  const long double atStart = curve(row) + fq * (curve(row + 1) - curve(row));
  const long double shift = r - atStart;
  for (int k = 1; k <= 8; ++k) {
    const long double a = curve(k - 1) + shift;
    const long double b = curve(k) + shift;
    if (a >= target && target > b) {
      const long double qx = (k - 1) + (a - target) / (a - b);
      const bool ok = (r >= target && qx >= qc) || (r <= target && qx <= qc);
      return ok ? qx : 0.0L;
    }
  }
  return 0.0L;
}

// Where the line through (qa, ra) and (qb, rb) reaches the target.
long double SecantLong(long double qa, long double ra, long double qb, long double rb, long double target) {
  return qa + (target - ra) * (qb - qa) / (rb - ra);
}

TEST(RateModelTable, MatchesTheModelAsPrinted) {
  // CRC-32 of the 81 little-endian int32 entries, computed from the printed
  // model by a separate script.
  EXPECT_EQ(Crc32(RateModelTable, sizeof RateModelTable), 0x788D27DEu);
  EXPECT_EQ(RateModelTable[0][0], 183312);
  EXPECT_EQ(RateModelTable[4][3], 70425);
  EXPECT_EQ(RateModelTable[8][8], 19647);
  // Down a column the rates do not rise, along a row they do not fall.
  for (int q = 0; q < vosk::kRateModelQualities; ++q) {
    for (int s = 0; s < vosk::kRateModelSides; ++s) {
      if (q > 0) {
        EXPECT_LE(RateModelTable[q][s], RateModelTable[q - 1][s]) << q << "," << s;
      }
      if (s > 0) {
        EXPECT_GE(RateModelTable[q][s], RateModelTable[q][s - 1]) << q << "," << s;
      }
    }
  }
}

TEST(BitrCorrReset, SetsRangeAndStartPointOnly) {
  CBitrCorr c;
  std::memset(&c, 0, sizeof c);
  c.quant[0] = 1.0;
  c.quant[3] = 3.0;
  c.rate[0] = 5.0;
  c.sideVal = 2.5;
  c.nPoints = 7;
  c.Reset(60000.0, 61000.0);
  EXPECT_EQ(c.rateLo, 60000.0);
  EXPECT_EQ(c.rateHi, 61000.0);
  EXPECT_EQ(c.quant[0], 4.388271);
  EXPECT_EQ(c.nPoints, 0);
  EXPECT_EQ(c.quant[3], 3.0);
  EXPECT_EQ(c.rate[0], 5.0);
  EXPECT_EQ(c.sideVal, 2.5);

  c.quant[1] = 6.0;
  c.nPoints = 1;
  c.SetRange(50000.0, 52000.0);
  EXPECT_EQ(c.rateLo, 50000.0);
  EXPECT_EQ(c.rateHi, 52000.0);
  EXPECT_EQ(c.nPoints, 1);
  EXPECT_EQ(c.quant[0], 4.388271);
  EXPECT_EQ(c.quant[1], 6.0);
}

// ---------------------------------------------------------------------------
// First step.

struct FirstCase {
  double side;
  double rate;
  double approx;    // the value to the digits of the documented cases
  double exact;     // bit pattern from a separate transcription of the rule
};

TEST(BitrCorrFirstStep, DocumentedCasesToTheBit) {
  const FirstCase cases[] = {
      // The model at the start quality: the crossing between rows 3 and 4.
      {3.0, 62310.524371, 3.99736, 0x1.ffa985cbf391ap+1},
      {3.0, 80000.0, 4.84284, 0x1.35f10fa6af5ccp+2},
      // The moved model stays above the target at every row.
      {3.0, 200000.0, 0.0, 0.0},
      {0.0, 10000.0, 2.02698, 0x1.0374342c63a7fp+1},
      // Fractional side values (the model is bilinear).
      {2.5, 80000.0, 4.85721, 0x1.36dc872e2e17ap+2},
      {5.3, 62000.0, 4.05476, 0x1.03812f391ddbcp+2},
      {0.75, 30000.0, 2.75580, 0x1.60bde673be708p+1},
      {7.9999, 100000.0, 5.44005, 0x1.5c29c1a3962e8p+2},
      // Cases where the moved model's sum, taken in another order, ends in
      // another last bit.
      {0.3, 45000.25, 3.27879, 0x1.a3af43b26892cp+1},
      {1.7, 75000.5, 4.62199, 0x1.27cea67964be0p+2},
  };
  for (const FirstCase& t : cases) {
    CBitrCorr c = MakeCorrector(t.side);
    const double q = c.NextQuant(t.rate);
    EXPECT_NEAR(q, t.approx, 5e-6) << t.side << " " << t.rate;
    EXPECT_EQ(q, t.exact) << t.side << " " << t.rate;
    EXPECT_EQ(c.nPoints, 1);
    EXPECT_EQ(c.quant[1], q);
    EXPECT_EQ(c.rate[0], t.rate);
    EXPECT_EQ(c.quant[0], 4.388271);
  }
}

// The first step from a chosen start point and side value against the
// long-double transcription, over a grid that covers every model cell, the
// clamps of both coordinates and rates on both sides of the target.
TEST(BitrCorrFirstStep, AgreesWithLongDoubleModelSearch) {
  const double starts[] = {4.388271, 0.0, 0.5, 3.5, 6.99, 7.99, 8.0, 9.5, -1.0};
  const double sides[] = {0.0, 0.5, 1.0, 2.25, 3.0, 4.75, 6.5, 7.9999, 8.0, 11.0};
  const double rates[] = {5000.0, 20000.0, 45000.0, 62310.5, 70000.0, 70500.0, 71000.0,
                          90000.0, 150000.0, 300000.0, 900000.0};
  int crossings = 0;
  for (double q0 : starts) {
    for (double s : sides) {
      for (double r : rates) {
        CBitrCorr c = MakeCorrector(s);
        c.quant[0] = q0;
        const double q = c.NextQuant(r);
        const long double want = FirstStepLong(q0, s, r, kTarget);
        EXPECT_NEAR(q, static_cast<double>(want), 1e-9) << q0 << " " << s << " " << r;
        if (want != 0.0L) ++crossings;
        // A result between 0 and 8 always stays in the accepted range.
        EXPECT_GE(q, 0.0);
        EXPECT_LE(q, 8.0);
        EXPECT_EQ(c.nPoints, 1);
      }
    }
  }
  EXPECT_GT(crossings, 0);
}

// Side values the model has no column for: 8 or more reads as 7.9999, below 0
// (or NaN) as 0.
TEST(BitrCorrFirstStep, SideValueOutsideTheModel) {
  const double r = 10000.0;
  CBitrCorr zero = MakeCorrector(0.0);
  const double atZero = zero.NextQuant(r);
  for (double side : {-0.5, -3.0, -1e300, -std::numeric_limits<double>::infinity(),
                      std::numeric_limits<double>::quiet_NaN()}) {
    CBitrCorr c = MakeCorrector(side);
    EXPECT_EQ(c.NextQuant(r), atZero) << side;
  }
  CBitrCorr last = MakeCorrector(7.9999);
  const double atLast = last.NextQuant(r);
  for (double side : {8.0, 8.5, 1e9, std::numeric_limits<double>::infinity()}) {
    CBitrCorr c = MakeCorrector(side);
    EXPECT_EQ(c.NextQuant(r), atLast) << side;
  }
  CBitrCorr justBelow = MakeCorrector(7.99999);
  EXPECT_NE(justBelow.NextQuant(r), atLast);
}

// The crossing test is v[k - 1] >= target > v[k]: a target equal to a row's
// moved value counts as lying below the row before it, never above the row
// after it. Start 4.0 and side 0 put the measurement on row 4 exactly.
TEST(BitrCorrFirstStep, CrossingBoundaries) {
  struct Case {
    double rate;
    double expected;
  } cases[] = {
      // Offset 70500 - 90313: row 3 is moved onto the target.
      {64723.0 - 19813.0, 3.0},
      // Offset 70500 - 17568: row 8 lies on the target, so nothing lies
      // below it.
      {64723.0 + 52932.0, 0.0},
      // The measurement is the model at row 4: the target lies between rows
      // 3 and 4.
      {64723.0, 3.0 + (70500.0 - 90313.0) / (64723.0 - 90313.0)},
  };
  for (const Case& t : cases) {
    CBitrCorr c = MakeCorrector(0.0);
    c.quant[0] = 4.0;
    EXPECT_EQ(c.NextQuant(t.rate), t.expected) << t.rate;
  }
  // A start of 8 or more reads as 7.99, in the direction test too: a rate a
  // little above the target asks for a value between 7.99 and 8, below the
  // start itself.
  CBitrCorr high = MakeCorrector(0.0);
  high.quant[0] = 9.5;
  const double q = high.NextQuant(70530.0);
  EXPECT_NEAR(q, static_cast<double>(FirstStepLong(9.5, 0.0, 70530.0, kTarget)), 1e-9);
  EXPECT_GT(q, 7.99);
  EXPECT_LT(q, 8.0);
}

// The crossing must move away from the start in the direction the
// measurement asks for. A measurement a few units in the last place from the
// target puts the crossing at the start up to rounding, on either side of it;
// on the wrong side the result is 0.
TEST(BitrCorrFirstStep, CrossingOnTheWrongSideOfTheStartGivesZero) {
  struct Case {
    double start, side, rate, expected;
  } cases[] = {
      // Just above the target, the crossing rounds to just below the start.
      {1.64, 7.58, 0x1.1364000000002p+16, 0.0},
      // Exactly at the target either direction is accepted.
      {1.64, 7.58, 70500.0, 0x1.a3d70a3d70a3cp+0},
      // Just below the target, the crossing rounds to just above the start.
      {0.564, 0.61, 0x1.1363fffffffffp+16, 0.0},
  };
  for (const Case& t : cases) {
    CBitrCorr c = MakeCorrector(t.side);
    c.quant[0] = t.start;
    EXPECT_EQ(c.NextQuant(t.rate), t.expected) << t.start << " " << t.side;
    EXPECT_EQ(c.nPoints, 1);
  }
}

// ---------------------------------------------------------------------------
// Interp.

TEST(BitrCorrInterp, LineThroughTwoPoints) {
  CBitrCorr c = MakeCorrector(0.0);
  c.quant[0] = 2.0;
  c.rate[0] = 100000.0;
  c.quant[1] = 4.0;
  c.rate[1] = 60000.0;
  c.quant[2] = 4.0;
  c.rate[2] = 50000.0;
  c.quant[3] = 5.5;
  c.rate[3] = 60000.0;
  c.nPoints = 3;
  struct Case {
    int i, j;
    double target;
    double expected;
  } cases[] = {
      {0, 1, 70500.0, 3.475},
      {1, 0, 70500.0, 3.475},
      {0, 1, 100000.0, 2.0},
      {0, 1, 20000.0, 6.0},
      // Equal quality values: the quality value in use.
      {1, 2, 70500.0, 5.5},
      {0, 0, 70500.0, 5.5},
      // Equal rates at different quality values: no crossing.
      {1, 3, 70500.0, -1000.0},
      {3, 1, 12345.0, -1000.0},
  };
  for (const Case& t : cases) {
    EXPECT_NEAR(c.Interp(t.i, t.j, t.target), t.expected, 1e-12) << t.i << "," << t.j << " " << t.target;
  }
  EXPECT_EQ(c.Interp(1, 3, kTarget), -1000.0);
}

// ---------------------------------------------------------------------------
// Secant steps from prepared points. Points 0..n-1 and the quality value of
// point n are put into the record; NextQuant receives the rate of point n.
// The expected pair is named, and its secant computed in long double.

struct Point {
  double q, r;
};

struct SecantCase {
  const char* what;
  std::vector<Point> points;  // the last one is the current point
  int pairA, pairB;           // the pair whose secant is expected
};

TEST(BitrCorrSecant, ChoosesThePairAsTheRuleSays) {
  const SecantCase cases[] = {
      {"all above: the two nearest, not the two newest",
       {{6.0, 75000.0}, {4.0, 80000.0}, {5.0, 77000.0}}, 0, 2},
      {"all above: other tie goes to the lower index",
       {{6.0, 72000.0}, {5.0, 75000.0}, {5.5, 75000.0}}, 0, 1},
      {"mixed: newest secant inside the bracket, bracket kept",
       {{4.0, 75000.0}, {5.0, 66000.0}, {4.6, 69000.0}}, 2, 0},
      {"mixed: newest secant outside the bracket, newest two taken",
       {{4.0, 72000.0}, {5.0, 60000.0}, {4.8, 62000.0}}, 2, 1},
      {"mixed: newest secant on an end of the bracket counts as inside",
       {{4.0, 72000.0}, {5.0, 60000.0}, {4.5, 65250.0}}, 0, 2},
      {"mixed: newest pair has equal rates (a failure), bracket kept; other tie to the lower index",
       {{4.0, 72000.0}, {5.0, 66000.0}, {5.5, 66000.0}}, 0, 1},
      {"mixed: a point 1e6 from the target is never chosen, point 0 stands in",
       {{6.0, 75000.0}, {6.5, 71000.0}, {7.0, -929500.0}, {6.3, 73000.0}}, 1, 0},
      {"two points, one on each side",
       {{4.0, 75000.0}, {5.0, 66000.0}}, 0, 1},
      {"two points below, lower quality nearer",
       {{5.0, 60000.0}, {4.5, 65000.0}}, 1, 0},
  };
  for (const SecantCase& t : cases) {
    CBitrCorr c = MakeCorrector(0.0);
    const int n = static_cast<int>(t.points.size()) - 1;
    for (int i = 0; i <= n; ++i) {
      c.quant[i] = t.points[i].q;
      c.rate[i] = t.points[i].r;
    }
    c.nPoints = n;
    const Point& a = t.points[t.pairA];
    const Point& b = t.points[t.pairB];
    const long double want = SecantLong(a.q, a.r, b.q, b.r, kTarget);
    const double q = c.NextQuant(t.points[n].r);
    EXPECT_NEAR(q, static_cast<double>(want), 1e-12) << t.what;
    EXPECT_EQ(c.nPoints, n + 1) << t.what;
    EXPECT_EQ(c.quant[n + 1], q) << t.what;
    for (int i = 0; i <= n; ++i) {
      EXPECT_EQ(c.quant[i], t.points[i].q) << t.what;
      EXPECT_EQ(c.rate[i], t.points[i].r) << t.what;
    }
  }
}

// The accepted range is -2 to 10 with both ends; a result outside it restarts
// the corrector at the start quality with no points.
TEST(BitrCorrSecant, ResultRange) {
  struct Case {
    Point p0, p1;
    double expected;
    bool restarts;
  } cases[] = {
      {{8.0, 72500.0}, {9.0, 71500.0}, 10.0, false},
      {{8.0, 72500.0}, {9.0, 71600.0}, 4.388271, true},
      {{-0.5, 69000.0}, {-1.0, 69500.0}, -2.0, false},
      {{-0.5, 69000.0}, {-1.0, 69400.0}, 4.388271, true},
  };
  for (const Case& t : cases) {
    CBitrCorr c = MakeCorrector(0.0);
    c.quant[0] = t.p0.q;
    c.rate[0] = t.p0.r;
    c.quant[1] = t.p1.q;
    c.nPoints = 1;
    EXPECT_EQ(c.NextQuant(t.p1.r), t.expected);
    if (t.restarts) {
      EXPECT_EQ(c.nPoints, 0);
      EXPECT_EQ(c.quant[0], 4.388271);
    } else {
      EXPECT_EQ(c.nPoints, 2);
      EXPECT_EQ(c.quant[2], t.expected);
    }
  }
}

// Measured rates that are not finite never hand out a value outside -2 to 10.
TEST(BitrCorrSecant, RatesThatAreNotFinite) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double r : {inf, -inf, nan}) {
    // First step: the moved model has no crossing.
    CBitrCorr first = MakeCorrector(3.0);
    EXPECT_EQ(first.NextQuant(r), 0.0) << r;
    // Secant step from one finite point.
    CBitrCorr c = MakeCorrector(3.0);
    c.quant[0] = 5.0;
    c.rate[0] = 60000.0;
    c.quant[1] = 4.0;
    c.nPoints = 1;
    const double q = c.NextQuant(r);
    EXPECT_TRUE(q < vosk::kBitrFailure || (q >= -2.0 && q <= 10.0)) << r << " " << q;
    EXPECT_FALSE(std::isnan(q)) << r;
  }
  // After a first step from minus infinity (result 0), a finite rate at 0 is
  // consistent with it, and the secant through the two points is NaN, which
  // restarts like any value outside -2 to 10.
  CBitrCorr c = MakeCorrector(3.0);
  EXPECT_EQ(c.NextQuant(-inf), 0.0);
  EXPECT_EQ(c.NextQuant(60000.0), 4.388271);
  EXPECT_EQ(c.nPoints, 0);
  EXPECT_EQ(c.quant[0], 4.388271);
}

// A first step from (4.388271, 60000) asks for a lower quality value; a rate
// of 55000 measured there fell with the quality value: inconsistent, so the
// corrector restarts.
TEST(BitrCorrSecant, InconsistentPointRestarts) {
  CBitrCorr c = MakeCorrector(3.0);
  const double q1 = c.NextQuant(60000.0);
  EXPECT_LT(q1, 4.388271);
  EXPECT_NEAR(q1, static_cast<double>(FirstStepLong(4.388271, 3.0, 60000.0, kTarget)), 1e-9);
  EXPECT_EQ(c.nPoints, 1);
  EXPECT_EQ(c.NextQuant(55000.0), 4.388271);
  EXPECT_EQ(c.nPoints, 0);
  EXPECT_EQ(c.quant[0], 4.388271);
  // Once restarted, the next call is a first step again.
  EXPECT_EQ(c.NextQuant(60000.0), q1);
  EXPECT_EQ(c.nPoints, 1);
}

// Pairs that pass or fail the consistency test, against an earlier point at
// (5, 70000): the point with the higher rate may not have the strictly higher
// quality value.
TEST(BitrCorrSecant, ConsistencyRule) {
  struct Case {
    Point current;
    bool consistent;
  } cases[] = {
      {{6.0, 60000.0}, true},   // higher quality, lower rate
      {{4.0, 80000.0}, true},   // lower quality, higher rate
      {{6.0, 70000.0}, true},   // equal rates
      {{5.0, 90000.0}, true},   // equal quality values
      {{5.0, 70000.0}, true},   // the same point
      {{6.0, 71000.0}, false},  // higher quality and higher rate
      {{4.0, 69000.0}, false},  // lower quality and lower rate
  };
  for (const Case& t : cases) {
    CBitrCorr c = MakeCorrector(0.0);
    c.quant[0] = 5.0;
    c.rate[0] = 70000.0;
    c.quant[1] = t.current.q;
    c.nPoints = 1;
    const double q = c.NextQuant(t.current.r);
    if (t.consistent) {
      EXPECT_NE(c.nPoints, 0) << t.current.q << " " << t.current.r;
    } else {
      EXPECT_EQ(q, 4.388271) << t.current.q << " " << t.current.r;
      EXPECT_EQ(c.nPoints, 0) << t.current.q << " " << t.current.r;
    }
  }
  // Every earlier point is checked, not only the newest one.
  CBitrCorr c = MakeCorrector(0.0);
  c.quant[0] = 4.0;
  c.rate[0] = 69000.0;
  c.quant[1] = 6.0;
  c.rate[1] = 60000.0;
  c.quant[2] = 3.0;
  c.nPoints = 2;
  // Point 1 (6, 60000) against point 0 (4, 69000) is consistent; point 2
  // (3, 65000) is consistent with point 1 but not with point 0.
  EXPECT_EQ(c.NextQuant(65000.0), 4.388271);
  EXPECT_EQ(c.nPoints, 0);
}

// Equal rates at different quality values as the chosen pair: -1000, a
// failure that stores nothing and keeps every point; the next rate goes to
// the same point.
TEST(BitrCorrSecant, FlatPairFailsAndKeepsThePoints) {
  CBitrCorr c = MakeCorrector(3.0);
  const double q1 = c.NextQuant(60000.0);
  ASSERT_EQ(c.nPoints, 1);
  CBitrCorr before = c;
  before.rate[1] = 60000.0;
  EXPECT_EQ(c.NextQuant(60000.0), -1000.0);
  EXPECT_EQ(c.nPoints, 1);
  EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0);
  EXPECT_EQ(c.quant[1], q1);
  // A new measurement at the same quality value is a secant step from there.
  const double q2 = c.NextQuant(65000.0);
  EXPECT_EQ(c.nPoints, 2);
  EXPECT_NEAR(q2, static_cast<double>(SecantLong(q1, 65000.0, 4.388271, 60000.0, kTarget)), 1e-12);
}

// A rate curve falling with the quality value, measured at every value the
// corrector hands out: the first step reads the model, the secant steps then
// converge on the quality value of the target rate.
TEST(BitrCorrSecant, ConvergesOnASyntheticCurve) {
  auto curve = [](double q) { return 150000.0 * std::exp(-0.17 * q); };
  const double solution = std::log(150000.0 / kTarget) / 0.17;
  CBitrCorr c = MakeCorrector(3.0);
  std::vector<double> qs{4.388271};
  std::vector<double> rs;
  for (int step = 0; step < 4; ++step) {
    rs.push_back(curve(qs.back()));
    qs.push_back(c.NextQuant(rs.back()));
    ASSERT_EQ(c.nPoints, step + 1);
  }
  EXPECT_NEAR(qs[1], static_cast<double>(FirstStepLong(4.388271, 3.0, rs[0], kTarget)), 1e-9);
  // Both measurements lie above the target: the two nearest are the two
  // points there are.
  EXPECT_NEAR(qs[2], static_cast<double>(SecantLong(qs[0], rs[0], qs[1], rs[1], kTarget)), 1e-9);
  // Still all above: the two nearest are the two newest.
  EXPECT_NEAR(qs[3], static_cast<double>(SecantLong(qs[1], rs[1], qs[2], rs[2], kTarget)), 1e-9);
  EXPECT_NEAR(qs[4], static_cast<double>(SecantLong(qs[2], rs[2], qs[3], rs[3], kTarget)), 1e-9);
  EXPECT_GT(std::fabs(qs[1] - solution), std::fabs(qs[2] - solution));
  EXPECT_GT(std::fabs(qs[2] - solution), std::fabs(qs[3] - solution));
  EXPECT_NEAR(qs[4], solution, 1e-8);
  EXPECT_NEAR(curve(qs[4]), kTarget, 1e-3);
}

// The same sequence to the bit, with the measured rates given exactly; the
// expected values come from a separate transcription of the rule.
TEST(BitrCorrSecant, SequenceToTheBit) {
  const double rates[] = {0x1.15e289e374e6bp+16, 0x1.1471fee359afap+16, 0x1.136536593e97bp+16,
                          0x1.13640097bec68p+16};
  const double expected[] = {0x1.1ace057b82382p+2, 0x1.1c3cc12fe74e4p+2, 0x1.1c3e68a1fe16fp+2,
                             0x1.1c3e69716f66ep+2};
  CBitrCorr c = MakeCorrector(3.0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c.NextQuant(rates[i]), expected[i]) << i;
}

// ---------------------------------------------------------------------------
// The sixteen-entry arrays.

// Fields that NextQuant never writes: any write past quant or rate would land
// on one of them or on the canaries around the record.
struct Guarded {
  double before;
  CBitrCorr c;
  double after;
};

void ExpectIntact(const Guarded& g, double side) {
  EXPECT_EQ(g.before, 1234.5);
  EXPECT_EQ(g.after, 6789.5);
  EXPECT_EQ(g.c.rateLo, kLo);
  EXPECT_EQ(g.c.rateHi, kHi);
  EXPECT_EQ(std::memcmp(&g.c.sideVal, &side, sizeof side), 0);
  EXPECT_GE(g.c.nPoints, 0);
  EXPECT_LT(g.c.nPoints, vosk::kBitrPoints);
}

Guarded MakeGuarded(double side) {
  Guarded g;
  std::memset(&g, 0, sizeof g);
  g.before = 1234.5;
  g.after = 6789.5;
  g.c.Reset(kLo, kHi);
  g.c.sideVal = side;
  return g;
}

// Measured on a smooth curve, every step is consistent and in range, so the
// points pile up: fifteen are stored, and the call that would store a
// sixteenth restarts instead. The cycle then repeats exactly.
TEST(BitrCorrPoints, SixteenthPointRestarts) {
  auto curve = [](double q) { return 150000.0 * std::exp(-0.17 * q); };
  Guarded g = MakeGuarded(3.0);
  std::vector<double> results;
  double q = 4.388271;
  for (int call = 0; call < 400; ++call) {
    const int n = g.c.nPoints;
    q = g.c.NextQuant(curve(q));
    results.push_back(q);
    ExpectIntact(g, 3.0);
    if (call < 16) {
      if (call < 15) {
        EXPECT_EQ(g.c.nPoints, call + 1) << call;
      } else {
        EXPECT_EQ(n, 15);
        EXPECT_EQ(q, 4.388271);
        EXPECT_EQ(g.c.nPoints, 0);
      }
    }
    if (call >= 16) {
      EXPECT_EQ(q, results[call - 16]) << call;
    }
  }
}

// With fifteen points stored, a failure still stores nothing and keeps them;
// a found value restarts.
TEST(BitrCorrPoints, FullArraysOnFailureAndSuccess) {
  Guarded g = MakeGuarded(0.0);
  for (int i = 0; i < vosk::kBitrPoints; ++i) {
    g.c.quant[i] = 3.0 + 0.1 * i;
    g.c.rate[i] = 90000.0 - 1000.0 * i;
  }
  g.c.nPoints = 15;
  Guarded flat = g;
  // Point 15 at the rate of point 14 with another quality value: the nearest
  // pair is flat.
  EXPECT_EQ(flat.c.NextQuant(76000.0), -1000.0);
  EXPECT_EQ(flat.c.nPoints, 15);
  ExpectIntact(flat, 0.0);

  EXPECT_EQ(g.c.NextQuant(75000.0), 4.388271);
  EXPECT_EQ(g.c.nPoints, 0);
  EXPECT_EQ(g.c.rate[15], 75000.0);
  ExpectIntact(g, 0.0);
}

// A current point outside 0..15 (only a caller writing the field makes one)
// restarts without touching the arrays.
TEST(BitrCorrPoints, CurrentPointOutsideTheArraysRestarts) {
  for (int n : {16, 17, 1000, -1}) {
    Guarded g = MakeGuarded(0.0);
    g.c.nPoints = n;
    const Guarded before = g;
    EXPECT_EQ(g.c.NextQuant(65000.0), 4.388271) << n;
    EXPECT_EQ(g.c.nPoints, 0);
    EXPECT_EQ(std::memcmp(g.c.rate, before.c.rate, sizeof g.c.rate), 0);
    ExpectIntact(g, 0.0);
  }
}

// Hundreds of calls in every pattern: random rates, a curve that changes
// every few dozen calls (as the audio would), repeated rates (failures), a
// noisy curve with random side values. Nothing outside the arrays changes,
// nPoints stays in 0..15, and every result is a value from -2 to 10 or a
// failure.
TEST(BitrCorrPoints, LongRunsStayInsideTheArrays) {
  std::mt19937 gen(20261215);
  std::uniform_real_distribution<double> anyRate(0.0, 300000.0);
  std::uniform_real_distribution<double> noise(-3000.0, 3000.0);
  std::uniform_real_distribution<double> anySide(-1.0, 9.0);
  for (int pattern = 0; pattern < 4; ++pattern) {
    Guarded g = MakeGuarded(pattern == 3 ? 0.0 : 2.0);
    double q = 4.388271;
    int failures = 0, restarts = 0, maxPoints = 0;
    for (int call = 0; call < 1000; ++call) {
      double r;
      switch (pattern) {
        case 0: r = anyRate(gen); break;
        case 1: r = (call / 37 % 2 ? 120000.0 : 150000.0) * std::exp(-0.17 * q); break;
        case 2: r = (call % 7 < 5) ? 66000.0 : 150000.0 * std::exp(-0.17 * q); break;
        default:
          g.c.sideVal = anySide(gen);
          r = 160000.0 * std::exp(-0.2 * q) + noise(gen);
          break;
      }
      const double side = g.c.sideVal;
      const double result = g.c.NextQuant(r);
      ExpectIntact(g, side);
      if (result < vosk::kBitrFailure) {
        ++failures;
      } else {
        EXPECT_GE(result, -2.0);
        EXPECT_LE(result, 10.0);
        EXPECT_EQ(g.c.quant[g.c.nPoints], result);
        q = result;
      }
      if (g.c.nPoints == 0) ++restarts;
      if (g.c.nPoints > maxPoints) maxPoints = g.c.nPoints;
    }
    EXPECT_GT(restarts, 0) << pattern;
    // The changing curve fills the arrays between its changes.
    if (pattern == 1) {
      EXPECT_EQ(maxPoints, 15);
    }
    if (pattern == 2) {
      EXPECT_GT(failures, 0);
    }
  }
}

}  // namespace
