#include "include/hit_channel.h"

void InitHitChannel(CHitChannel& channel) {
  channel.flagIndex = 4;
  for (int32_t& flag : channel.hitFlags) flag = -1;
}
