// The coefficient decoder compiled for processors with AVX2 and BMI2: the
// same code, whose many variable shifts then need no shift-count register.
#include "video/coefficients.h"

namespace movara::detail {

int DecodeCoefficientsAvx2(VideoDecoderState* s, int index, bool* dc_only) {
  return s->mb_intra ? DecodeCoefficientsFastOf<true>(s, index, dc_only)
                     : DecodeCoefficientsFastOf<false>(s, index, dc_only);
}

int DecodeBlocksAvx2(VideoDecoderState* s, int pattern, int mx, int my, bool transform) {
  return s->mb_intra ? DecodeBlocksOf<true, true>(s, pattern, mx, my, transform)
                     : DecodeBlocksOf<false, true>(s, pattern, mx, my, transform);
}

}  // namespace movara::detail
