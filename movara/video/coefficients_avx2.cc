// The coefficient decoder compiled for processors with AVX2 and BMI2: the
// same code, whose many variable shifts then need no shift-count register.
#include "video/coefficients.h"

namespace movara::detail {

int DecodeCoefficientsAvx2(VideoDecoderState* s, int index, bool* dc_only) {
  return s->mb_intra ? DecodeCoefficientsFastOf<true>(s, index, dc_only)
                     : DecodeCoefficientsFastOf<false>(s, index, dc_only);
}

}  // namespace movara::detail
