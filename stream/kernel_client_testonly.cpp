/*
 * Builds a test client holding the manager, zeroed records, a reset ring and two channel windows,
 * and analyses the loaded windows through `ptr` into the records, each then given its held input
 * from the ring.
 */
#include "stream/kernel_client_testonly.h"

#include <cstring>

#include "include/Wendrel.h"
#include "include/vosk_common.h"

namespace wendrel_test {

KernelClient::KernelClient()
    : manager(std::make_unique<CCodecManager>(70100, 70900)),
      records(std::make_unique<MdctInterfaceData[]>(vosk::kWindowFrames)),
      ring(std::make_unique<FrameRingData>()),
      payload(wendrel::kPayloadBufferBytes),
      window{std::vector<float>(vosk::kWindowLength), std::vector<float>(vosk::kWindowLength)},
      ptr{window[0].data(), window[1].data()} {
  std::memset(records.get(), 0, sizeof(MdctInterfaceData) * vosk::kWindowFrames);
  ResetFrameRing(*ring);
}

void KernelClient::Analyse() {
  // `ptr` points into the window vectors, so samples written to `window` reach Process without
  // copying.
  manager->Process(ptr, records.get());
  // Record k goes with frame index k.
  for (int k = 0; k < vosk::kWindowFrames; ++k) HoldHitInput(*ring, ptr, k, records[k]);
}

}  // namespace wendrel_test
