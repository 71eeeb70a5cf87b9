#include "hit/hit_detector.h"

#include <cstring>

#include "analysis/fft512.h"
#include "analysis/fft_twiddles.h"
#include "hit/gain_refinement.h"
#include "hit/hit_ring.h"
#include "include/hit_channel.h"
#include "include/hit_side_data.h"

namespace {
constexpr int kHalf = vosk::kHitBlock / 2;  // 512
constexpr int kEmitFlag = 6;                 // 1 + flagIndex during the refinement
}  // namespace

void InverseMdctToRingRef(CHitChannel& ch, const float* x) {
  const float* c = ch.imdctCos;
  const float* s = ch.imdctSin;
  float* buf = ch.fftBuf;
  for (int i = 0; i < kHalf; ++i) {
    const float xr = x[1023 - 2 * i];
    const float xi = x[2 * i];
    buf[2 * i] = xr * c[i] - xi * s[i];
    buf[2 * i + 1] = xr * s[i] + xi * c[i];
  }
  Fft512(buf, 0, inverseTwiddles);
  float* out = ch.imdctOut;
  for (int n = 0; n < kHalf; ++n) {
    const float a = buf[2 * n];
    const float b = buf[2 * n + 1];
    out[1023 - 2 * n] = b * s[n] - a * c[n];
    out[2 * n] = a * s[n] + b * c[n];
  }
  const float* v = ch.imdctWindow;
  float* b0 = ch.decodeRingPtr[0];
  float* b1 = ch.decodeRingPtr[1];
  float* b2 = ch.decodeRingPtr[2];
  for (int n = 0; n < kHalf; ++n) {
    b0[512 + n] -= out[512 + n] * v[n];
    b1[n] += out[1023 - n] * v[512 + n];
    b1[512 + n] = out[511 - n] * v[1024 + n];
    b2[n] = out[n] * v[1536 + n];
  }
}

void InverseMdctToRing(CHitChannel& channel, const float* spectrum) { InverseMdctToRingSse2(channel, spectrum); }

void RunHitDetector(CHitChannel& channel, const float* spectrum, const float* heldInput,
                    const HitSideData& inSide, HitSideData& outSide) {
  RotateBlockRing(channel.decodeRingPtr, vosk::kDecodeRingBlocks);
  RotateBlockRing(channel.inRingPtr, vosk::kInRingBlocks);
  std::memcpy(channel.inRingPtr[vosk::kInRingBlocks - 1], heldInput, vosk::kHitBlock * sizeof(float));

  InverseMdctToRing(channel, spectrum);

  for (int k = vosk::kHitFlags - 1; k > 0; --k) channel.hitFlags[k] = channel.hitFlags[k - 1];
  if (inSide.present != 0) {
    channel.hitFlags[0] = 1;
    InsertHits(channel.hitRing, inSide);
  } else {
    channel.hitFlags[0] = -1;
  }

  // flagIndex is 4 here, raised to 5 around the refinement, so EmitHits is
  // keyed on the flag of six calls back, hitFlags[1 + 5]. The index is fixed
  // rather than read from flagIndex so that a foreign value restored into the
  // channel cannot index past the register.
  ++channel.flagIndex;
  RefineHitGains(channel);
  if (channel.hitFlags[kEmitFlag] >= 0) {
    outSide.present = 1;
    EmitHits(channel.hitRing, outSide);
  } else {
    outSide.present = 0;
    outSide.secondPresent = 0;
  }
  --channel.flagIndex;
}
