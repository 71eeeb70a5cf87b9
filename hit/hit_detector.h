// The kernel's per-channel hit stage: inverse MDCT of the dequantised
// spectrum into the ring of decoded blocks, the hit records in and out, and
// the gain refinement in between.
#pragma once

struct CHitChannel;
struct HitSideData;

// Called once per frame and channel after the frame is quantised. The
// outgoing side record carries the hits given six calls earlier, refined and
// re-encoded; without such hits it gets present = secondPresent = 0 and its
// other fields are left as they are.
void RunHitDetector(CHitChannel& channel, const float* spectrum, const float* heldInput,
                    const HitSideData& inSide, HitSideData& outSide);

// Step 2 of RunHitDetector: inverse MDCT of spectrum (1024 lines), windowed
// and overlap-added into decodeRing blocks 0 to 2. The reference is written
// element by element; the SSE2 form does the same operations four elements
// per vector and leaves the same blocks, imdctOut and fftBuf, bit for bit.
void InverseMdctToRing(CHitChannel& channel, const float* spectrum);
void InverseMdctToRingRef(CHitChannel& channel, const float* spectrum);
void InverseMdctToRingSse2(CHitChannel& channel, const float* spectrum);
