// Range coder and probability models: round trips through the test decoder,
// an exact big-number model of the interval start for the carry and flush
// logic, and the arithmetic of the model updates.
#include "coding/range_coder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "coding/crc32_testonly.h"
#include "coding/range_decoder_testonly.h"
#include "include/vosk_common.h"

namespace {

constexpr int kHeaderBytes = 12;    // payload header written before the coded bytes
constexpr uint8_t kCanary = 0xA5;   // fills the buffer beyond the coder's capacity

// 32-bit draws from a seeded Mersenne twister.
class Rng {
 public:
  explicit Rng(uint32_t seed) : m_engine(seed) {}
  uint32_t operator()() { return static_cast<uint32_t>(m_engine()); }

 private:
  std::mt19937 m_engine;
};

// One coding step: a decision (value = bit, param = p) or raw bits
// (value, param = n).
struct Op {
  bool raw;
  uint32_t value;
  uint32_t param;
};

// Exact model of the coder: the interval start is a big number held as the
// digits shifted out so far (oldest first, starting with the leading zero
// byte) followed by a 32-bit window. A carry out of the window is added into
// the digits at once, so there is no held-back byte and no pending count.
// `held` marks the digit that the coder still holds back: the last one that
// left the window below 0xFF or after a carry; the 0xFF digits after it are
// the ones a later carry could still change.
class ReferenceCoder {
 public:
  std::vector<uint8_t> digits{0x00};
  uint64_t window = 0;
  uint32_t range = 0xFFFFFFFFu;
  size_t held = 0;
  bool carrySinceShift = false;
  bool carryLost = false;  // a carry ran out of the first digit

  void Add(uint64_t v) {
    window += v;
    if (window >> 32) {
      window &= 0xFFFFFFFFu;
      carrySinceShift = true;
      size_t i = digits.size();
      for (;;) {
        if (i == 0) {
          carryLost = true;
          break;
        }
        --i;
        if (++digits[i] != 0) break;
      }
    }
  }
  void Shift() {
    const uint8_t top = static_cast<uint8_t>(window >> 24);
    if (top != 0xFF || carrySinceShift) held = digits.size();
    carrySinceShift = false;
    digits.push_back(top);
    window = (window << 8) & 0xFFFFFFFFu;
  }
  // Bytes a block ends on once the interval start is all in digits: all up to
  // the held digit, and that one unless it is 0xFF.
  size_t WrittenSize() const { return held + (digits[held] != 0xFF ? 1 : 0); }
  void Renormalise() {
    while (range < (1u << 24)) {
      range <<= 8;
      Shift();
    }
  }
  void Apply(const Op& op) {
    if (op.raw) {
      range >>= op.param;
      Add(static_cast<uint64_t>(op.value) * range);
    } else {
      const uint32_t bound = (range >> 15) * op.param;
      if (op.value) {
        Add(bound);
        range -= bound;
      } else {
        range = bound;
      }
    }
    Renormalise();
  }
  // The block end: a 0 at p = 1, then the interval start is shifted out until
  // the window is empty and range has been refilled with ones. Returns how
  // many times that last loop ran.
  int Flush() {
    range >>= 15;
    do {
      range <<= 8;
      Shift();
    } while (range < (1u << 24));
    range -= 1;
    int loops = 0;
    do {
      Shift();
      range = (range << 8) | 0xFFu;
      ++loops;
    } while (!(window == 0 && range == 0xFFFFFFFFu));
    return loops;
  }
  // The interval start as digits, window included.
  std::vector<uint8_t> Start() const {
    std::vector<uint8_t> v = digits;
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(window >> s));
    return v;
  }
};

// value - start for two digit strings of equal length, when 0 <= value - start
// < 2^32; -1 otherwise.
int64_t SmallDifference(const std::vector<uint8_t>& value, const std::vector<uint8_t>& start) {
  std::vector<int> diff(value.size());
  int borrow = 0;
  for (size_t i = value.size(); i-- > 0;) {
    int d = value[i] - start[i] - borrow;
    borrow = d < 0;
    diff[i] = d < 0 ? d + 256 : d;
  }
  if (borrow) return -1;
  int64_t small = 0;
  for (size_t i = 0; i < diff.size(); ++i) {
    if (i + 4 < diff.size() && diff[i] != 0) return -1;
    if (i + 4 >= diff.size()) small = small * 256 + diff[i];
  }
  return small;
}

// Checks that the written bytes, read with 0xFF past their end, select the
// block-end decision's part of the interval: [start, start + (range >> 15)).
void ExpectValueInFinalInterval(const std::vector<uint8_t>& written, const ReferenceCoder& before) {
  const std::vector<uint8_t> start = before.Start();
  std::vector<uint8_t> value(start.size(), 0xFF);
  for (size_t i = 0; i < written.size() && i < value.size(); ++i) value[i] = written[i];
  // The value is this digit string followed by ones, i.e. less than it plus 1.
  const int64_t d = SmallDifference(value, start);
  ASSERT_GE(d, 0) << "the coded value lies below the interval start";
  EXPECT_LT(d + 1, static_cast<int64_t>(before.range >> 15) + 1)
      << "the coded value leaves the block-end decision's interval";
}

struct Block {
  std::vector<uint8_t> buffer;  // payload header, coded bytes, then canary bytes
  RangeCoderData coder;
  uint32_t maxPending = 0;        // largest pendingFF seen between steps
  uint32_t carryBeforeFlush = 0;  // carry register when the flush started

  std::vector<uint8_t> Coded() const {
    const int32_t end = coder.outPos < coder.capacity ? coder.outPos : coder.capacity;
    return std::vector<uint8_t>(buffer.begin() + kHeaderBytes, buffer.begin() + end);
  }
};

// Codes ops into a fresh block as the frame coder does: reset, the 12 header
// bytes written directly, byteCount cleared, the steps, the flush.
Block EncodeBlock(const std::vector<Op>& ops, int32_t capacity = vosk::kPayloadCapacity) {
  Block block;
  block.buffer.assign(static_cast<size_t>(capacity) + 16, kCanary);
  RangeCoderData& c = block.coder;
  std::memset(&c, 0, sizeof(c));
  ResetCoder(c, block.buffer.data(), capacity);
  for (int i = 0; i < kHeaderBytes; ++i) c.out[c.outPos++] = static_cast<uint8_t>(0xE0 + i);
  c.byteCount = 0;
  for (const Op& op : ops) {
    if (op.raw) {
      EncodeRawBits(c, op.value, static_cast<int>(op.param));
    } else {
      EncodeBit(c, static_cast<int>(op.value), op.param);
    }
    if (c.pendingFF > block.maxPending) block.maxPending = c.pendingFF;
  }
  block.carryBeforeFlush = c.carry;
  FlushCoder(c);
  return block;
}

struct FlushFacts {
  int loops = 0;             // times the flush's last loop ran
  bool pendingLeft = false;  // held-back 0xFF bytes left unwritten
  bool cacheFFLeft = false;  // a final held-back 0xFF left unwritten
};

// Every property a coded block must have, checked against the reference
// model and through the test decoder.
FlushFacts CheckBlock(const std::vector<Op>& ops, const Block& block) {
  FlushFacts facts;
  const RangeCoderData& c = block.coder;
  const std::vector<uint8_t> coded = block.Coded();
  EXPECT_EQ(c.overflow, 0);
  EXPECT_EQ(static_cast<uint32_t>(c.outPos - kHeaderBytes), c.byteCount);
  EXPECT_EQ(coded.size(), c.byteCount);
  EXPECT_EQ(c.crc, BitwiseCrc32(coded.data(), coded.size()));
  EXPECT_EQ(c.carry, 0u);
  for (int i = 0; i < kHeaderBytes; ++i) EXPECT_EQ(block.buffer[i], 0xE0 + i) << "header byte " << i;
  EXPECT_EQ(block.buffer[c.outPos], kCanary) << "a byte beyond outPos was written";
  if (coded.empty()) {
    ADD_FAILURE() << "no coded byte";
    return facts;
  }
  EXPECT_EQ(coded[0], 0x00) << "first coded byte";

  // Against the exact model: the written bytes are the model's digits up to
  // the held-back 0xFF bytes, which the flush leaves to the reader.
  ReferenceCoder ref;
  for (const Op& op : ops) ref.Apply(op);
  const ReferenceCoder before = ref;
  facts.loops = ref.Flush();
  EXPECT_FALSE(ref.carryLost);
  EXPECT_EQ(ref.digits[0], 0x00);
  EXPECT_GE(ref.digits.size(), coded.size());
  const size_t common = std::min(ref.digits.size(), coded.size());
  for (size_t i = 0; i < common; ++i) {
    if (ref.digits[i] != coded[i]) {
      ADD_FAILURE() << "coded byte " << i << " is " << int(coded[i]) << ", expected "
                    << int(ref.digits[i]);
      break;
    }
  }
  for (size_t i = coded.size(); i < ref.digits.size(); ++i) {
    if (ref.digits[i] != 0xFF) {
      ADD_FAILURE() << "byte " << i << " left unwritten is " << int(ref.digits[i]);
      break;
    }
  }
  facts.pendingLeft = c.pendingFF != 0;
  facts.cacheFFLeft = c.cache == 0xFF;
  EXPECT_EQ(coded.size(), ref.WrittenSize());
  EXPECT_EQ(ref.digits.size() - coded.size(), c.pendingFF + (c.cache == 0xFF ? 1u : 0u));
  ExpectValueInFinalInterval(coded, before);

  // Through the decoder.
  RangeDecoder dec(coded.data(), static_cast<int32_t>(coded.size()));
  for (size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    const uint32_t got = op.raw ? dec.Raw(0, static_cast<int>(op.param))
                                : static_cast<uint32_t>(dec.Bit(0, op.param));
    if (got != op.value) {
      ADD_FAILURE() << "step " << i << " decoded " << got << ", coded " << op.value;
      return facts;
    }
  }
  EXPECT_TRUE(dec.AtBlockEnd()) << "read " << dec.BytesRead() << " of " << coded.size();
  EXPECT_FALSE(dec.Error());
  return facts;
}

uint32_t RandomProb(Rng& rng) {
  switch (rng() % 6) {
    case 0: return 1;
    case 1: return 32767;
    case 2: return 2 + rng() % 8;
    case 3: return 32759 + rng() % 8;
    default: return 1 + rng() % 32767;
  }
}

// Decisions with probabilities across 1..32767 (the extremes often), bits
// mostly drawn as the probability says and sometimes against it, mixed with
// raw values of 1 to 24 bits.
std::vector<Op> RandomOps(uint32_t seed, int count) {
  Rng rng(seed);
  std::vector<Op> ops;
  ops.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (rng() % 8 == 0) {
      const uint32_t n = 1 + rng() % 24;
      ops.push_back({true, rng() & ((1u << n) - 1u), n});
    } else {
      const uint32_t p = RandomProb(rng);
      const uint32_t bit = rng() % 4 == 0 ? rng() % 2 : (rng() % 32768 >= p ? 1u : 0u);
      ops.push_back({false, bit, p});
    }
  }
  return ops;
}

TEST(RangeCoderRoundTrip, RandomStreamsOfEveryLength) {
  const int kLengths[] = {0, 1, 2, 3, 4, 7, 16, 100, 1000, 5000};
  for (uint32_t seed = 1; seed <= 120; ++seed) {
    for (int length : kLengths) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " length " << length);
      const std::vector<Op> ops = RandomOps(seed * 7919u + static_cast<uint32_t>(length), length);
      CheckBlock(ops, EncodeBlock(ops));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(RangeCoderRoundTrip, LongStreams) {
  for (uint32_t seed = 1000; seed < 1004; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    const std::vector<Op> ops = RandomOps(seed, 150000);
    const Block block = EncodeBlock(ops);
    EXPECT_GT(block.coder.byteCount, 10000u);
    CheckBlock(ops, block);
  }
}

TEST(RangeCoderRoundTrip, ExtremeRuns) {
  struct Case {
    const char* name;
    Op op;
    int count;
  };
  const Case kCases[] = {
      {"1 at p = 1", {false, 1, 1}, 3000},            // the frame coder's continue decision
      {"0 at p = 32767", {false, 0, 32767}, 3000},
      {"1 at p = 32767", {false, 1, 32767}, 2000},    // pushes low towards the top of the interval
      {"0 at p = 1", {false, 0, 1}, 2000},
      {"24 raw ones", {true, 0xFFFFFF, 24}, 2000},
      {"24 raw zeros", {true, 0, 24}, 2000},
      {"1 raw one", {true, 1, 1}, 3000},
      {"0 at p = 16384", {false, 0, 16384}, 3000},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    const std::vector<Op> ops(static_cast<size_t>(k.count), k.op);
    CheckBlock(ops, EncodeBlock(ops));
  }
}

TEST(RangeCoder, ContinueDecisionCostsAlmostNothing) {
  RangeCoderData c{};
  uint8_t buffer[64];
  ResetCoder(c, buffer, sizeof(buffer));
  EncodeBit(c, 1, 1);
  EXPECT_EQ(c.range, 0xFFFFFFFFu - (0xFFFFFFFFu >> 15));
  EXPECT_EQ(c.low, 0xFFFFFFFFu >> 15);
  EXPECT_EQ(c.outPos, 0);
  // A full block of empty frames: 432 continue decisions.
  const std::vector<Op> ops(vosk::kFramesPerBlock, Op{false, 1, 1});
  const Block block = EncodeBlock(ops);
  EXPECT_LE(block.coder.byteCount, 8u);
  CheckBlock(ops, block);
}

TEST(RangeCoder, ResetRegisters) {
  RangeCoderData c;
  std::memset(&c, 0x5A, sizeof(c));
  uint8_t buffer[16];
  ResetCoder(c, buffer, sizeof(buffer));
  EXPECT_EQ(c.range, 0xFFFFFFFFu);
  EXPECT_EQ(c.low, 0u);
  EXPECT_EQ(c.carry, 0u);
  EXPECT_EQ(c.cache, 0u);
  EXPECT_EQ(c.pendingFF, 0u);
  EXPECT_EQ(c.crc, 0u);
  EXPECT_EQ(c.outPos, 0);
  EXPECT_EQ(c.outPosAtLastFrame, 0);
  EXPECT_EQ(c.reserved13, 0u);
  EXPECT_EQ(c.out, buffer);
  EXPECT_EQ(c.outWord, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer)));
  EXPECT_EQ(c.overflow, 0);
}

TEST(RangeCoder, EmptyBlock) {
  const Block block = EncodeBlock({});
  const std::vector<uint8_t> coded = block.Coded();
  EXPECT_EQ(coded, std::vector<uint8_t>(5, 0x00));
  CheckBlock({}, block);
}

// Builds a stream whose interval keeps straddling one byte boundary while
// `bytes` bytes are shifted out: each of them is a 0xFF that a carry may
// still turn into 0x00, so they pile up behind the held-back byte. The
// boundary starts at 0x80000000, so the held-back byte is 0x7F. At the end
// the interval falls above the boundary (`carry`) or below it.
std::vector<Op> StraddlingOps(uint32_t seed, int bytes, bool carry) {
  Rng rng(seed);
  std::vector<Op> ops;
  uint64_t range = 0xFFFFFFFFu;
  uint64_t distance = 0x80000000u;  // boundary - low, in the current window
  int shifts = 0;
  auto renormalise = [&] {
    while (range < (1u << 24)) {
      range <<= 8;
      distance <<= 8;
      ++shifts;
    }
  };
  while (shifts < bytes + 1) {
    if (rng() % 5 == 0) {
      const uint32_t n = 1 + rng() % 24;
      const uint64_t part = range >> n;
      const uint64_t v = distance / part;
      if ((v >> n) != 0 || distance == v * part) continue;  // boundary not inside a value's part
      ops.push_back({true, static_cast<uint32_t>(v), n});
      distance -= v * part;
      range = part;
    } else {
      const uint32_t p = RandomProb(rng);
      const uint64_t bound = (range >> 15) * p;
      if (bound == distance) continue;
      const uint32_t bit = bound < distance ? 1 : 0;  // keep the side that holds the boundary
      ops.push_back({false, bit, p});
      if (bit) {
        distance -= bound;
        range -= bound;
      } else {
        range = bound;
      }
    }
    renormalise();
  }
  for (;;) {
    if (carry) {
      const uint64_t bound = (range >> 15) * 32767;
      ops.push_back({false, 1, 32767});
      if (bound >= distance) break;
      distance -= bound;
      range -= bound;
    } else {
      const uint64_t bound = range >> 15;
      ops.push_back({false, 0, 1});
      if (bound <= distance) break;
      range = bound;
    }
    renormalise();
  }
  const std::vector<Op> tail = RandomOps(seed + 1, 30);
  ops.insert(ops.end(), tail.begin(), tail.end());
  return ops;
}

TEST(RangeCoderCarry, LongRunsOfHeldBackBytes) {
  const int kRuns[] = {1, 2, 3, 17, 300, 2000};
  for (bool carry : {true, false}) {
    for (int run : kRuns) {
      for (uint32_t seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE(::testing::Message() << "carry " << carry << " run " << run << " seed " << seed);
        const std::vector<Op> ops = StraddlingOps(seed, run, carry);
        const Block block = EncodeBlock(ops);
        CheckBlock(ops, block);
        const uint32_t held = block.maxPending;
        EXPECT_GE(held, static_cast<uint32_t>(run) - 1);
        const std::vector<uint8_t> coded = block.Coded();
        ASSERT_GE(coded.size(), 2u);
        EXPECT_EQ(coded[1], carry ? 0x80 : 0x7F);
        if (carry) {
          // The carry turns the held-back 0xFF bytes into 0x00 and always writes them.
          ASSERT_GE(coded.size(), 2 + held);
          for (uint32_t i = 0; i < held; ++i) ASSERT_EQ(coded[2 + i], 0x00) << "byte " << 2 + i;
        } else {
          for (uint32_t i = 0; i < held && 2 + i < coded.size(); ++i) {
            ASSERT_EQ(coded[2 + i], 0xFF) << "byte " << 2 + i;
          }
        }
        if (HasFailure()) return;
      }
    }
  }
}

// Short streams with every kind of ending: the flush's last loop runs one to
// three times (four would need a range with low bits set after the block-end
// decision's shifts, which leave them clear), and blocks end with held-back
// 0xFF bytes unwritten and with a carry still in the register.
TEST(RangeCoderFlush, EveryEnding) {
  std::set<int> loops;
  int pendingLeft = 0;
  int carryAtFlush = 0;
  for (uint32_t seed = 1; seed <= 4000; ++seed) {
    Rng rng(seed);
    std::vector<Op> ops = RandomOps(seed, static_cast<int>(rng() % 12));
    switch (rng() % 4) {
      case 0: ops.push_back({true, rng() & 0xFFFFFF, 24}); break;
      case 1: {
        const uint32_t n = 1 + rng() % 24;
        ops.push_back({true, rng() & ((1u << n) - 1u), n});
        break;
      }
      case 2: ops.push_back({false, 1, 32767 - rng() % 16}); break;
      default: break;
    }
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    const Block block = EncodeBlock(ops);
    const FlushFacts facts = CheckBlock(ops, block);
    if (HasFailure()) return;
    loops.insert(facts.loops);
    pendingLeft += facts.pendingLeft;
    carryAtFlush += block.carryBeforeFlush != 0;
  }
  EXPECT_EQ(loops, (std::set<int>{1, 2, 3}));
  EXPECT_GT(pendingLeft, 0);
  EXPECT_GT(carryAtFlush, 0);
}

// The flush from chosen register states, including a final held-back byte
// of 0xFF, against the exact model of the same state.
TEST(RangeCoderFlush, FromChosenStates) {
  struct State {
    uint32_t cache, pendingFF, carry, low, range;
  };
  const State kStates[] = {
      {0xFF, 2, 0, 0xFFFF0000u, 0x80000000u},   // all left unwritten: cache 0xFF and four 0xFF
      {0x40, 0, 0, 0x12FF0000u, 0x80000000u},   // ends on one held-back 0xFF
      {0x12, 3, 1, 0x00001234u, 0x40000000u},   // carry through three held-back bytes
      {0x12, 3, 0, 0x00345678u, 0x01000000u},   // held-back bytes released as 0xFF
      {0xFE, 0, 1, 0xFF000000u, 0x7FFFFFFFu},   // carry makes a written 0xFF
      {0x00, 0, 0, 0x00000000u, 0xFFFFFFFFu},   // the empty block
      {0x7F, 9, 0, 0xFFFFFF00u, 0x00FFFFFFu},   // pending run kept behind a low of 0xFF bytes
      {0x33, 0, 0, 0xABCDEF01u, 0x80007FFFu},
      {0x33, 0, 0, 0xABCD0000u, 0x80007FFFu},
      {0x33, 1, 0, 0xABCDEF00u, 0x12345678u},
      {0x33, 1, 0, 0xABCDEF00u, 0x12000000u},
  };
  std::set<int> loops;
  bool cacheFFLeft = false;
  bool pendingLeft = false;
  for (const State& s : kStates) {
    SCOPED_TRACE(::testing::Message() << std::hex << "cache " << s.cache << " pending " << s.pendingFF
                                      << " carry " << s.carry << " low " << s.low << " range "
                                      << s.range);
    uint8_t buffer[64];
    std::memset(buffer, kCanary, sizeof(buffer));
    RangeCoderData c{};
    ResetCoder(c, buffer, 48);
    c.cache = s.cache;
    c.pendingFF = s.pendingFF;
    c.carry = s.carry;
    c.low = s.low;
    c.range = s.range;
    FlushCoder(c);
    const std::vector<uint8_t> written(buffer, buffer + c.outPos);
    EXPECT_EQ(c.byteCount, static_cast<uint32_t>(c.outPos));
    EXPECT_EQ(c.crc, BitwiseCrc32(written.data(), written.size()));
    EXPECT_EQ(buffer[c.outPos], kCanary);

    ReferenceCoder ref;
    ref.digits.assign(1, static_cast<uint8_t>(s.cache));
    ref.digits.insert(ref.digits.end(), s.pendingFF, 0xFF);
    ref.window = s.low;
    ref.range = s.range;
    if (s.carry) ref.Add(uint64_t{1} << 32);
    const ReferenceCoder before = ref;
    const int n = ref.Flush();
    loops.insert(n);
    ASSERT_GE(ref.digits.size(), written.size());
    EXPECT_EQ(std::vector<uint8_t>(ref.digits.begin(), ref.digits.begin() + written.size()), written);
    for (size_t i = written.size(); i < ref.digits.size(); ++i) EXPECT_EQ(ref.digits[i], 0xFF);
    EXPECT_EQ(written.size(), ref.WrittenSize());
    EXPECT_EQ(ref.digits.size() - written.size(), c.pendingFF + (c.cache == 0xFF ? 1u : 0u));
    EXPECT_EQ(c.carry, 0u);
    ExpectValueInFinalInterval(written, before);
    cacheFFLeft |= c.cache == 0xFF;
    pendingLeft |= c.pendingFF != 0;
  }
  EXPECT_EQ(loops, (std::set<int>{1, 2, 3}));
  EXPECT_TRUE(cacheFFLeft);
  EXPECT_TRUE(pendingLeft);
}

TEST(RangeCoderFlush, ChosenStatesExactBytes) {
  struct Case {
    uint32_t cache, pendingFF, carry, low, range;
    std::vector<uint8_t> bytes;
  };
  const Case kCases[] = {
      // Everything left is 0xFF: nothing is written.
      {0xFF, 2, 0, 0xFFFF0000u, 0x80000000u, {}},
      // The held byte, then 0x12; the final 0xFF of low stays held back.
      {0x40, 0, 0, 0x12FF0000u, 0x80000000u, {0x40, 0x12}},
      // 0x13 and the three former 0xFF bytes, then the bytes of low.
      {0x12, 3, 1, 0x00001234u, 0x40000000u, {0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34}},
      // The state of an empty block.
      {0x00, 0, 0, 0x00000000u, 0xFFFFFFFFu, {0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Case& k : kCases) {
    uint8_t buffer[32];
    RangeCoderData c{};
    ResetCoder(c, buffer, sizeof(buffer));
    c.cache = k.cache;
    c.pendingFF = k.pendingFF;
    c.carry = k.carry;
    c.low = k.low;
    c.range = k.range;
    FlushCoder(c);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + c.outPos), k.bytes) << std::hex << k.low;
  }
}

TEST(RangeCoder, CapacityIsNeverExceeded) {
  const std::vector<Op> ops = RandomOps(77, 3000);
  const Block full = EncodeBlock(ops);
  const std::vector<uint8_t> reference = full.Coded();
  const int32_t size = full.coder.outPos;
  ASSERT_GT(size, 40);
  struct Case {
    int32_t capacity;
    bool overflow;
  };
  const Case kCases[] = {{size, false}, {size - 1, true}, {kHeaderBytes + 8, true}, {kHeaderBytes, true}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << k.capacity);
    const Block block = EncodeBlock(ops, k.capacity);
    EXPECT_EQ(block.coder.overflow != 0, k.overflow);
    for (size_t i = static_cast<size_t>(k.capacity); i < block.buffer.size(); ++i) {
      ASSERT_EQ(block.buffer[i], kCanary) << "byte " << i << " written past the capacity";
    }
    const std::vector<uint8_t> kept = block.Coded();
    EXPECT_EQ(kept, std::vector<uint8_t>(reference.begin(), reference.begin() + kept.size()));
    // The registers run on as if the bytes had been stored.
    EXPECT_EQ(block.coder.crc, full.coder.crc);
    EXPECT_EQ(block.coder.byteCount, full.coder.byteCount);
  }
}

void DecodeSteps(RangeDecoder& dec, const std::vector<Op>& ops, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (ops[i].raw) {
      dec.Raw(0, static_cast<int>(ops[i].param));
    } else {
      dec.Bit(0, ops[i].param);
    }
  }
}

TEST(RangeDecoder, DetectsAWrongBlockEnd) {
  std::vector<Op> ops = RandomOps(5, 200);
  ops.push_back({false, 1, 16384});
  const std::vector<uint8_t> coded = EncodeBlock(ops).Coded();
  {
    RangeDecoder dec(coded.data(), static_cast<int32_t>(coded.size()));
    DecodeSteps(dec, ops, ops.size());
    EXPECT_TRUE(dec.AtBlockEnd());
  }
  {
    // One step short: the 1 coded last is read as the block-end decision.
    RangeDecoder dec(coded.data(), static_cast<int32_t>(coded.size()));
    DecodeSteps(dec, ops, ops.size() - 1);
    EXPECT_FALSE(dec.AtBlockEnd());
  }
  {
    // A frame's continue decision that the reader does not expect.
    std::vector<Op> withFrame = ops;
    withFrame.push_back({false, 1, 1});
    const std::vector<uint8_t> bytes = EncodeBlock(withFrame).Coded();
    RangeDecoder dec(bytes.data(), static_cast<int32_t>(bytes.size()));
    DecodeSteps(dec, ops, ops.size());
    EXPECT_FALSE(dec.AtBlockEnd());
  }
  {
    // Bytes appended after the block are left unread.
    std::vector<uint8_t> padded = coded;
    padded.insert(padded.end(), {0x12, 0x34, 0x56, 0x78, 0x9A});
    RangeDecoder dec(padded.data(), static_cast<int32_t>(padded.size()));
    DecodeSteps(dec, ops, ops.size());
    EXPECT_FALSE(dec.AtBlockEnd());
    EXPECT_FALSE(dec.AllBytesRead());
  }
  {
    // A first byte other than 0x00 is flagged.
    std::vector<uint8_t> bad = coded;
    bad[0] = 0x01;
    RangeDecoder dec(bad.data(), static_cast<int32_t>(bad.size()));
    EXPECT_TRUE(dec.Error());
  }
}

// ---- Rate tables --------------------------------------------------------

TEST(RateTables, TellingValues) {
  struct Case {
    int table, limit, count;
    uint16_t rates[6];  // entries 2..7, bits 0..14
    uint16_t last;
  };
  const Case kCases[] = {
      {2, 700, 4096, {16912, 11397, 8594, 6898, 5761, 4946}, 49},
      {8, 350, 2050, {16912, 11397, 8594, 6898, 5761, 4946}, 99},
      {16, 80, 450, {16912, 11397, 8594, 6898, 5761, 4993}, 436},
      {19, 40, 200, {16912, 11397, 8738, 7084, 5957, 5190}, 872},
      {31, 2, 100, {21845, 18724, 17476, 16912, 16912, 16912}, 16912},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(::testing::Message() << "table " << k.table);
    const uint16_t* t = RateTable(k.table);
    EXPECT_EQ(t[-1], k.limit);
    EXPECT_EQ(t[0], k.count - 1);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(t[2 + i], 0x8000 | k.rates[i]) << "entry " << 2 + i;
    }
    EXPECT_EQ(t[t[0]], k.last) << "last entry, without bit 15";
  }
}

TEST(RateTables, BuildOneTable) {
  uint16_t storage[101 + 1];
  std::memset(storage, 0xEE, sizeof(storage));
  uint16_t* table = storage + 1;
  EXPECT_EQ(BuildRateTable(table, 2, 100), 99);
  EXPECT_EQ(table[-1], 2);
  EXPECT_EQ(table[0], 99);
  EXPECT_EQ(table[1], 0x8000);  // rate 32768, whose bits 0..14 are 0
  EXPECT_EQ(table[2], 0x8000 | 21845);
  EXPECT_EQ(table[3], 0x8000 | 18724);
  EXPECT_EQ(table[4], 0x8000 | 17476);
  EXPECT_EQ(table[99], 16912);
  EXPECT_EQ(storage[101], 0xEEEE) << "written past entry count - 1";
}

// ---- Model updates ------------------------------------------------------

TEST(AdaptModel, StepsAndLimits) {
  const uint16_t* t31 = RateTable(31);  // (2, 100): lastIndex 99, last rate 16912
  const uint16_t* t16 = RateTable(16);  // (80, 450): entry 2 rate 16912
  struct Case {
    const uint16_t* table;
    uint16_t prob, count;
    int bit, k;
    uint16_t wantProb, wantCount;
  };
  const Case kCases[] = {
      // At lastIndex the count stays and the last rate applies.
      {t31, 20000, 99, 0, 0, 26590, 99},
      // One below lastIndex: the count reaches it.
      {t31, 20000, 98, 1, 1000, 10194, 99},
      // A count beyond lastIndex falls back to it.
      {t31, 20000, 400, 0, 0, 26590, 99},
      // kept 15856 + added 16912 = 32768 is held at 32767.
      {t31, 32767, 99, 0, 0, 32767, 99},
      // A probability of 0 (never stored by the coder) comes out as 1.
      {t31, 0, 99, 1, 0, 1, 99},
      // From count 1 the first rate used is entry 2.
      {t16, 16384, 1, 0, 123, 24777, 2},
      {t16, 16384, 1, 1, 123, 7991, 2},
  };
  for (const Case& c : kCases) {
    BitModelData m{c.prob, c.count};
    AdaptModel(m, c.bit, c.table, c.k);
    EXPECT_EQ(m.prob, c.wantProb) << c.prob << " " << c.count << " " << c.bit;
    EXPECT_EQ(m.count, c.wantCount);
  }
}

TEST(AdaptModel, StaysInRangeAndConvergesToItsFloor) {
  // kept = ceil((32768 - rate) * prob / 32768), share = floor(rate * K / 32768),
  // in double as an independent formulation; prob never leaves 1..32767.
  Rng rng(3);
  for (int i = 0; i < 200000; ++i) {
    const int table = static_cast<int>(rng() % 32);
    const uint16_t* t = RateTable(table);
    BitModelData m{static_cast<uint16_t>(1 + rng() % 32767), static_cast<uint16_t>(1 + rng() % t[0])};
    const int bit = static_cast<int>(rng() % 2);
    const int k = static_cast<int>(rng() % 32768);
    const int count = std::min(m.count + 1, static_cast<int>(t[0]));
    const double rate = t[count] & 0x7FFF;
    const double kept = std::ceil((32768.0 - rate) * m.prob / 32768.0);
    const double share = std::floor(rate * k / 32768.0);
    double want = kept + (bit ? share : rate - share);
    want = std::min(32767.0, std::max(1.0, want));
    AdaptModel(m, bit, t, k);
    ASSERT_EQ(m.prob, static_cast<uint16_t>(want)) << "table " << table;
    ASSERT_GE(m.prob, 1);
    ASSERT_LE(m.prob, 32767);
  }
  // Long runs settle near (32768 - K) after zeros and near K after ones.
  for (int k : {0, 100, 2000, 16384}) {
    BitModelData m{16384, 1};
    for (int i = 0; i < 3000; ++i) AdaptModel(m, 0, RateTable(23), k);
    EXPECT_NEAR(m.prob, std::min(32767, 32768 - k), 40) << k;
    for (int i = 0; i < 3000; ++i) AdaptModel(m, 1, RateTable(23), k);
    EXPECT_NEAR(m.prob, std::max(1, k), 40) << k;
  }
}

TEST(AdaptFixed, MovesTowardsTargetWithFlooringShift) {
  struct Case {
    uint16_t p;
    int bit, rate, target0, target1;
    uint16_t want;
  };
  const Case kCases[] = {
      {1, 1, 32768, 32768, 0, 1},          // 1 - 1 = 0 is held at 1
      {32767, 0, 32768, 32768, 0, 32767},  // 32767 + 1 is held at 32767
      {100, 0, 1, 32768, 0, 101},          // -32668 >> 15 = -1: the shift floors
      {100, 1, 1, 32768, 0, 100},          // 100 >> 15 = 0
      {20000, 1, 992, 32448, 320, 19405},  // 20000 - (992 * 19680 >> 15) = 20000 - 595
      {20000, 0, 992, 32448, 320, 20377},  // 20000 - (992 * -12448 >> 15) = 20000 + 377
      {16384, 1, 536, 32766, 2, 16117},
  };
  for (const Case& c : kCases) {
    uint16_t p = c.p;
    AdaptFixed(p, c.bit, c.rate, c.target0, c.target1);
    EXPECT_EQ(p, c.want) << c.p << " bit " << c.bit << " rate " << c.rate;
  }
}

TEST(MixProb, RangeAndEnds) {
  const int kProbs[] = {1, 2, 3, 1000, 16384, 32765, 32766, 32767};
  const int kWeights[] = {0, 1, 2, 5, 16383, 16384, 32767, 32768};
  for (int p1 : kProbs) {
    for (int p2 : kProbs) {
      for (int w : kWeights) {
        const int mixed = MixProb(p1, p2, w);
        const double want = p1 + std::floor(static_cast<double>(w) * (p2 - p1) / 32768.0);
        ASSERT_EQ(mixed, static_cast<int>(want)) << p1 << " " << p2 << " " << w;
        ASSERT_GE(mixed, 1);
        ASSERT_LE(mixed, 32767);
      }
      EXPECT_EQ(MixProb(p1, p2, 0), p1);
      EXPECT_EQ(MixProb(p1, p2, 32768), p2);
    }
  }
}

TEST(AdaptWeight, ThresholdDivisionWrapAndLimits) {
  struct Case {
    const char* what;
    uint16_t w;
    int p1, p2, bit, threshold, rate, t0, t1;
    uint16_t want;
  };
  const Case kCases[] = {
      {"d = +threshold: unchanged", 32000, 1000, 5176, 1, 4176, 254, 32319, 449, 32000},
      {"d = -threshold: unchanged", 32000, 5176, 1000, 1, 4176, 254, 32319, 449, 32000},
      {"d = 0, threshold 0: unchanged", 123, 700, 700, 0, 0, 254, 32319, 449, 123},
      {"d = threshold + 1: held at 32768", 32000, 1000, 5177, 1, 4176, 254, 32319, 32767, 32768},
      {"d = -(threshold + 1)", 32000, 5177, 1000, 1, 4176, 254, 32319, 32767, 30074},
      {"held at 0", 100, 20000, 21000, 0, 0, 254, 1, 32767, 0},
      // ideal = 32768 / -3 truncates to -10922 (flooring would give -10923 and 4538).
      {"division truncates towards 0", 20000, 100, 97, 1, 0, 16384, 0, 101, 4539},
      // rate * (ideal - w) = 201 * 107367628 wraps in 32 bits; without the wrap
      // the weight would be held at 32768.
      {"product wraps", 0, 16000, 16005, 1, 0, 201, 0, 32767, 18673},
      {"product wraps again", 5000, 16000, 16002, 1, 0, 252, 0, 32767, 20451},
  };
  for (const Case& c : kCases) {
    uint16_t w = c.w;
    AdaptWeight(w, c.p1, c.p2, c.bit, c.threshold, c.rate, c.t0, c.t1);
    EXPECT_EQ(w, c.want) << c.what;
  }
}

TEST(AdaptWeight, StaysWithinLimits) {
  Rng rng(11);
  for (int i = 0; i < 200000; ++i) {
    uint16_t w = static_cast<uint16_t>(rng() % 32769);
    const int p1 = 1 + static_cast<int>(rng() % 32767);
    const int p2 = 1 + static_cast<int>(rng() % 32767);
    const int t0 = static_cast<int>(rng() % 32768);
    const int t1 = static_cast<int>(rng() % 32768);
    AdaptWeight(w, p1, p2, static_cast<int>(rng() % 2), static_cast<int>(rng() % 6000),
                static_cast<int>(rng() % 400), t0, t1);
    ASSERT_LE(w, 32768);
  }
}

}  // namespace
