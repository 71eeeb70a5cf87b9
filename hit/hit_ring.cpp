/*
 * Moves hit records between side records and the ring. InsertHits rotates a cleared slot in for
 * each hit, copies its flags, levels and position, and decodes its grid. EmitHits later takes the
 * oldest pending record, re-encodes its grid against the code it arrived with, and writes code and
 * position to the outgoing side record. readEmit rises per inserted record and falls per emitted
 * one.
 */
#include "hit/hit_ring.h"

#include <cstring>

#include "analysis/grid_partition_code.h"
#include "include/hit_channel.h"
#include "include/hit_side_data.h"

namespace {

HitData& InsertRecord(HitRingData& ring, const uint8_t* flags, const int8_t* levels, int32_t position) {
  HitData& record = *RotateHitRing(ring);  // also clears the reused storage
  ++ring.readRef;
  ++ring.readEmit;
  std::memcpy(record.splitFlags, flags, sizeof(record.splitFlags));
  std::memcpy(record.levels, levels, sizeof(record.levels));
  record.position = position;
  return record;
}

void DecodeRecord(HitRingData& ring, HitData& record) {
  // The coder's cursors are not reset between tiles, so each tile's decode continues where the
  // previous one stopped in the record's streams.
  ring.coder.flagCursor = record.splitFlags;
  ring.coder.levelCursor = record.levels;
  for (int t = 0; t < vosk::kGridTiles; ++t) ring.coder.DecodeGrid8x8(&record.grid[0][t * vosk::kGridTileColumns]);
}

// The record's code becomes the reference in the coder's scratch; the new
// code is written over the record's own streams and copied to the side record.
void EmitRecord(GridCoderData& coder, HitData& record, uint8_t* flags, int8_t* levels) {
  std::memcpy(coder.flagScratch, record.splitFlags, sizeof(coder.flagScratch));
  std::memcpy(coder.levelScratch, record.levels, sizeof(coder.levelScratch));
  coder.flagCursor = coder.flagScratch;
  coder.levelCursor = coder.levelScratch;
  coder.flagOut = record.splitFlags;
  coder.levelOut = record.levels;
  for (int t = 0; t < vosk::kGridTiles; ++t) {
    coder.column = t * vosk::kGridTileColumns;
    coder.RecodeGrid8x8(&record.grid[0][coder.column], 0);
  }
  std::memcpy(flags, record.splitFlags, sizeof(record.splitFlags));
  std::memcpy(levels, record.levels, sizeof(record.levels));
}

}  // namespace

void InsertHits(HitRingData& ring, const HitSideData& side) {
  HitData& first = InsertRecord(ring, side.flagsA, side.levelsA, side.position[0]);
  DecodeRecord(ring, first);
  if (side.secondPresent > 0) {
    HitData& second = InsertRecord(ring, side.flagsB, side.levelsB, side.position[1]);
    // The second insertion rotated the first record into slot 1; marking it there lets EmitHits
    // take both records as a pair.
    ring.slot[1]->pairFirst = 1;
    DecodeRecord(ring, second);
  }
}

int EmitHits(HitRingData& ring, HitSideData& side) {
  --ring.readEmit;
  HitData& first = *ring.slot[ring.readEmit];
  EmitRecord(ring.coder, first, side.flagsA, side.levelsA);
  side.present = 1;
  side.position[0] = first.position;
  if (first.pairFirst > 0) {
    // The second record was inserted after the first, so it sits one slot lower, and readEmit
    // falls once more to reach it.
    --ring.readEmit;
    HitData& second = *ring.slot[ring.readEmit];
    EmitRecord(ring.coder, second, side.flagsB, side.levelsB);
    side.position[1] = second.position;
    side.secondPresent = 1;
    return 2;
  }
  side.secondPresent = 0;
  return 1;
}
