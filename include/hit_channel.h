// Per-channel hit machinery (transient gain control). The analysis side and
// the kernel's hit stage each own two.
#pragma once

#include <cstdint>

// The full record (filterbank states, rings of decoded blocks and hit records,
// transform tables) arrives with the hit analysis and the hit stage; until
// then the channel holds no state.
struct CHitChannel {
  int32_t flagIndex;
  int32_t hitFlags[8];
};

// Sets a cleared channel up for a new stream.
void InitHitChannel(CHitChannel& channel);
