#include "hit/hit_detector.h"

#include "include/hit_channel.h"
#include "include/hit_side_data.h"

// The refinement path is not built yet: no hit ever leaves the stage.
void RunHitDetector(CHitChannel&, const float*, const float*, const HitSideData&,
                    HitSideData& outSide) {
  outSide.present = 0;
  outSide.secondPresent = 0;
}
