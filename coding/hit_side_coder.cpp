#include "coding/hit_side_coder.h"

void ResetHitSideCoder(HitSideCoderState&) {}
