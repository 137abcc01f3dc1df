// Sequential block coding with the non-zero coefficients of the zigzag
// sequence found by vector compares, walked with bit scans: the same
// symbols, in the same order, as the reference coder.
#include <immintrin.h>

#include "encoder/bit_writer.h"

namespace corvel::detail {
namespace {

// Codes one 64-coefficient block: copies it into zigzag order, writes the DC difference, then lets
// a 64-bit mask of non-zero positions drive the AC loop. A zero-length code is only remembered for
// the final status, while a failing DC or an oversized coefficient returns at once, without
// undoing bits already put.
constexpr uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

inline uint32_t ZeroMask32(const int16_t* p) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i a = _mm256_cmpeq_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(p)), zero);
  const __m256i b = _mm256_cmpeq_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(p + 16)), zero);
  // The pack interleaves a and b per 128-bit lane; 0xD8 swaps the middle quadwords back, so bit i
  // stands for p[i].
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), 0xD8)));
}

}  // namespace

int EncodeBlockAvx2(BitWriter& w, const int16_t* block, int dc_diff, const HuffmanCodes& dc, const HuffmanCodes& ac) {
  alignas(32) int16_t zz[64];
  for (int k = 0; k < 64; ++k) zz[k] = block[kZigzag[k]];
  const int status = PutDc(w, dc_diff, dc);
  if (status != kBlockOk) return status;
  uint64_t nonzero = ~(static_cast<uint64_t>(ZeroMask32(zz)) | (static_cast<uint64_t>(ZeroMask32(zz + 32)) << 32));
  // PutDc has already coded position 0.
  nonzero &= ~1ull;
  int bad = 0;
  int last = 0;
  while (nonzero) {
    const int k = __builtin_ctzll(nonzero);
    nonzero &= nonzero - 1;
    int run = k - last - 1;
    // For last = 0 and k = 20 the run is 19: one 0xF0 covers 16 zeros, leaving 3 for the
    // coefficient's symbol.
    while (run > 15) {
      bad |= ac.lengths[0xF0] == 0;
      PutBits(w, ac.codes[0xF0], ac.lengths[0xF0]);
      run -= 16;
    }
    const int v = zz[k];
    const int n = Category(v);
    if (n > 10) return kBlockRange;
    const int sym = (run << 4) + n;
    bad |= ac.lengths[sym] == 0;
    PutBits(w, (ac.codes[sym] << n) | ExtraBits(v, n), ac.lengths[sym] + n);
    last = k;
  }
  // Symbol 0 stands for all trailing zeros, so a block whose position 63 is non-zero omits it.
  if (last != 63) {
    bad |= ac.lengths[0] == 0;
    PutBits(w, ac.codes[0], ac.lengths[0]);
  }
  return bad ? kBlockNoCode : kBlockOk;
}

}  // namespace corvel::detail
