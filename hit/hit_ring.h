// Hit records of the kernel's hit stage: in from the analysed side records,
// out re-encoded into the side records that the frame coder codes.
#pragma once

struct HitRingData;
struct HitSideData;

// Inserts the side record's hit (and its second hit when secondPresent > 0)
// as new records, decoding their grids; raises readRef and readEmit per record.
void InsertHits(HitRingData& ring, const HitSideData& side);
// Takes the oldest record pending for emission (and its partner when it is the
// first of a pair), re-encodes its grid against the code it arrived with and
// writes the code and position into side. Returns the number of records taken.
int EmitHits(HitRingData& ring, HitSideData& side);
