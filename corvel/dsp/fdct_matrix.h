// The accurate 8 by 8 forward DCT as matrices. Each pass of its flow graph is
// linear in the eight inputs up to the final rounding shift, so every output
// is one sum of the inputs times combined constants, all within 16 bits: SIMD
// variants form those sums exactly with 16-bit multiply-adds into 32 bits and
// round where the reference rounds, which gives the reference's integers.
// The matrices are derived here from the same graph, at compile time.
#ifndef CORVEL_DSP_FDCT_MATRIX_H
#define CORVEL_DSP_FDCT_MATRIX_H

#include <cstdint>

namespace corvel::detail::fdct_matrix {

// A linear form in the eight inputs of one pass.
struct Lin {
  int32_t c[8];
};

constexpr Lin Input(int j) {
  Lin l{};
  l.c[j] = 1;
  return l;
}
constexpr Lin operator+(Lin a, Lin b) {
  for (int i = 0; i < 8; ++i) a.c[i] += b.c[i];
  return a;
}
constexpr Lin operator-(Lin a, Lin b) {
  for (int i = 0; i < 8; ++i) a.c[i] -= b.c[i];
  return a;
}
constexpr Lin operator*(Lin a, int32_t k) {
  for (int i = 0; i < 8; ++i) a.c[i] *= k;
  return a;
}

struct PassMatrix {
  int32_t c[8][8];  // [output][input]
};

// The accurate kernel's flow graph without its rounding terms and shifts,
// which the kernels apply per output.
constexpr PassMatrix MakeMatrix(bool row_pass) {
  Lin d[8] = {Input(0), Input(1), Input(2), Input(3), Input(4), Input(5), Input(6), Input(7)};
  const Lin tmp0 = d[0] + d[7], tmp1 = d[1] + d[6], tmp2 = d[2] + d[5], tmp3 = d[3] + d[4];
  const Lin tmp10 = tmp0 + tmp3, tmp12 = tmp0 - tmp3, tmp11 = tmp1 + tmp2, tmp13 = tmp1 - tmp2;
  const Lin e0 = d[0] - d[7], e1 = d[1] - d[6], e2 = d[2] - d[5], e3 = d[3] - d[4];
  Lin out[8];
  const int32_t dc_scale = row_pass ? 4 : 1;
  out[0] = (tmp10 + tmp11) * dc_scale;
  out[4] = (tmp10 - tmp11) * dc_scale;
  const Lin z1 = (tmp12 + tmp13) * 4433;
  out[2] = z1 + tmp12 * 6270;
  out[6] = z1 - tmp13 * 15137;
  const Lin z = (e0 + e1 + e2 + e3) * 9633;
  const Lin t12 = z - (e0 + e2) * 3196, t13 = z - (e1 + e3) * 16069;
  const Lin t10 = (e0 + e3) * -7373, t11 = (e1 + e2) * -20995;
  out[1] = e0 * 12299 + t10 + t12;
  out[3] = e1 * 25172 + t11 + t13;
  out[5] = e2 * 16819 + t11 + t12;
  out[7] = e3 * 2446 + t10 + t13;
  PassMatrix m{};
  for (int u = 0; u < 8; ++u)
    for (int j = 0; j < 8; ++j) m.c[u][j] = out[u].c[j];
  return m;
}

inline constexpr PassMatrix kRowMatrix = MakeMatrix(true);
inline constexpr PassMatrix kColumnMatrix = MakeMatrix(false);

constexpr bool FitsInt16(const PassMatrix& m) {
  for (const auto& row : m.c)
    for (int32_t v : row)
      if (v < -32768 || v > 32767) return false;
  return true;
}
static_assert(FitsInt16(kRowMatrix) && FitsInt16(kColumnMatrix));

}  // namespace corvel::detail::fdct_matrix

#endif  // CORVEL_DSP_FDCT_MATRIX_H
