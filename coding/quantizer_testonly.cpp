/*
 * Rebuilds a spectrum from a coded record: the record's lines go into a fresh kernel, the upper
 * lines are filled by repeating lower ones, then the reconstruction steps run in order and the
 * advanced noise seed is handed back.
 */
#include "coding/quantizer_testonly.h"

#include "coding/quantizer.h"
#include "coding/reconstruction.h"

namespace quant_testonly {

void DecodeRecord(const FrameData& rec, int channels, uint32_t& seed, float (*out)[1024]) {
  auto d = MakeKernel(channels);
  d->noiseSeed = seed;
  for (int ch = 0; ch < 2; ++ch) {
    const int from = channels == 2 ? ch : 0;
    // In stereo without fullStereo, the second channel keeps only its first 256 lines.
    const int n = (from == 0 || rec.fullStereo) ? 704 : 256;
    for (int l = 0; l < 1024; ++l) d->quantLines[ch][l] = l < n ? rec.lines[from][l] : 0;
    for (int l = 704; l < 768; ++l) d->quantLines[ch][l] = d->quantLines[ch][l - 576];
    for (int l = 768; l < 1024; ++l) d->quantLines[ch][l] = d->quantLines[ch][192 + (l - 768) % 64];
  }
  SetLineSteps(*d, rec.bandIndex, channels, 0);
  BuildNoiseContext(*d);
  FillCodedNoise(*d);
  DequantizeFinal(*d);
  RebuildHighBand(*d, rec);
  StoreSpectrum(*d);
  seed = d->noiseSeed;
  std::memcpy(out, d->reconLines, sizeof(d->reconLines));
}

}  // namespace quant_testonly
