// The kernel's per-channel hit stage.
#pragma once

struct CHitChannel;
struct HitSideData;

void RunHitDetector(CHitChannel& channel, const float* spectrum, const float* heldInput,
                    const HitSideData& inSide, HitSideData& outSide);
