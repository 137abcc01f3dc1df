// Encoder kernels on plain data: colour conversion, downsampling and block
// coding, each faster variant against its reference bit for bit.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/common.h"
#include "core/cpu.h"
#include "dsp/rgb_ycc.h"
#include "dsp/huffman_encode.h"
#include "encoder/huffman_codes.h"
#include "encoder/standard_tables.h"

namespace corvel::detail {
namespace {

// Tests the encoder's building blocks without a whole encoder: fixed cases with results worked out
// by hand pin down the reference functions, then random data compares the vector versions with
// them. Supported decides whether a vector version can run, by masking the CPU flags, asking
// whether exactly the wanted set remains, and lifting the mask again. Coder supplies the standard
// luminance codes and shows a coded block as text. The random generators have fixed seeds, so a
// failure reported with its rep number can be repeated.
bool Supported(unsigned flags) {
  SetCpuFlagsMask(flags);
  const bool ok = CpuFlags() == flags;
  SetCpuFlagsMask(~0u);
  return ok;
}

TEST(EncoderKernels, ColourConversionValues) {
  std::vector<int32_t> tables(kRgbYccTableCount * 256);
  BuildRgbYccTables(tables.data());
  // One white, one black and one red pixel. White and black have no colour, so both chroma values
  // sit at the midpoint 128.
  const uint8_t rgb[9] = {255, 255, 255, 0, 0, 0, 255, 0, 0};
  uint8_t y[3], cb[3], cr[3];
  RgbToYccRowScalar(tables.data(), rgb, y, cb, cr, 3);
  EXPECT_EQ(y[0], 255);
  EXPECT_EQ(cb[0], 128);
  EXPECT_EQ(cr[0], 128);
  EXPECT_EQ(y[1], 0);
  EXPECT_EQ(cb[1], 128);
  EXPECT_EQ(cr[1], 128);
  // Red gives Y = 0.299 * 255 = 76.2, so 76, and Cb = 128 - 0.1687 * 255 = 84.97, so 85. Cr = 128
  // + 127.5 lies just above the byte range and must come out as 255, not wrap to 0.
  EXPECT_EQ(y[2], 76);
  EXPECT_EQ(cb[2], 85);
  EXPECT_EQ(cr[2], 255);
}

TEST(EncoderKernels, SimdMatchesReference) {
  std::vector<int32_t> tables(kRgbYccTableCount * 256);
  BuildRgbYccTables(tables.data());
  RgbYccDsp ref;
  InitRgbYccDsp(&ref, 0);
  std::mt19937 rng(2);
  // The sets grow step by step because Supported wants an exact match, and a CPU level includes
  // the ones below it.
  for (unsigned flags : {unsigned{kCpuSse2}, unsigned{kCpuSse2 | kCpuSsse3}, unsigned{kCpuSse2 | kCpuSsse3 | kCpuAvx2}}) {
    if (!Supported(flags)) continue;
    RgbYccDsp simd;
    InitRgbYccDsp(&simd, flags);
    // The widths lie below, at and just past multiples of 16, so that full vectors and leftover
    // pixels are both exercised.
    for (uint32_t width : {1u, 15u, 16u, 17u, 31u, 64u, 100u, 333u}) {
      std::vector<uint8_t> rgb(3 * width + 64), in0(2 * width + 64), in1(2 * width + 64);
      for (auto& v : rgb) v = static_cast<uint8_t>(rng());
      for (size_t i = 0; i < in0.size(); ++i) {
        in0[i] = static_cast<uint8_t>(rng());
        in1[i] = width == 17 ? 255 : static_cast<uint8_t>(rng());
      }
      // The 16 bytes after the three planes hold a known fill. Comparing whole buffers therefore
      // also shows a write past the end: at width 100 the planes take bytes 0 to 299 and the guard
      // 300 to 315.
      std::vector<uint8_t> a(3 * width + 16, 0x5A), b(3 * width + 16, 0x5A);
      ref.rgb_to_ycc(tables.data(), rgb.data(), a.data(), a.data() + width, a.data() + 2 * width, width);
      simd.rgb_to_ycc(tables.data(), rgb.data(), b.data(), b.data() + width, b.data() + 2 * width, width);
      EXPECT_EQ(a, b) << "rgb to ycc, width " << width << " flags " << flags;
      // Here width counts output samples; each one is made from two input columns, which is why
      // the input rows hold 2 * width samples.
      std::vector<uint8_t> c(width + 16, 0x5A), d(width + 16, 0x5A);
      ref.h2v1(in0.data(), c.data(), width);
      simd.h2v1(in0.data(), d.data(), width);
      EXPECT_EQ(c, d) << "h2v1, width " << width;
      ref.h2v2(in0.data(), in1.data(), c.data(), width);
      simd.h2v2(in0.data(), in1.data(), d.data(), width);
      EXPECT_EQ(c, d) << "h2v2, width " << width;
    }
  }
}

struct Coder {
  HuffmanCodes dc, ac;
  Coder() {
    DeriveHuffmanCodes(kDcLuminanceTable.code_counts, kDcLuminanceTable.symbols, true, &dc);
    DeriveHuffmanCodes(kAcLuminanceTable.code_counts, kAcLuminanceTable.symbols, false, &ac);
  }
  // Bits of one block as a string of '0' and '1', before padding.
  std::string Bits(const int16_t* block, int dc_diff) const {
    uint8_t buf[1024];
    BitWriter w{0, 0, buf};
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns a string.
    EXPECT_EQ(EncodeBlockReference(w, block, dc_diff, dc, ac, natural_order_8, 63), kBlockOk);
    std::string s;
    for (uint8_t* p = buf; p < w.out; ++p) {
      for (int b = 7; b >= 0; --b) s += ((*p >> b) & 1) ? '1' : '0';
      // The writer puts a 00 byte after each FF in the stream. It carries no code bits and would
      // spoil the comparison with the plain codes.
      if (*p == 0xFF) ++p;  // skip stuffing
    }
    // Bits that do not yet fill the output are still in the low count bits of the accumulator.
    // They are read from there, since FlushBits would add padding.
    for (int b = w.count - 1; b >= 0; --b) s += ((w.acc >> b) & 1) ? '1' : '0';
    return s;
  }
  // Spells the code of one symbol, highest bit first, so that expected streams can be put together
  // by joining strings.
  std::string Code(const HuffmanCodes& t, int sym) const {
    std::string s;
    for (int b = t.lengths[sym] - 1; b >= 0; --b) s += ((t.codes[sym] >> b) & 1) ? '1' : '0';
    return s;
  }
};

TEST(EncoderKernels, BlockCoding) {
  const Coder k;
  int16_t block[64] = {};
  // Nothing but a zero difference: DC symbol 0, then end of block.
  EXPECT_EQ(k.Bits(block, 0), k.Code(k.dc, 0) + k.Code(k.ac, 0x00));
  // Twenty zeros and a 3 at zigzag 21: sixteen zeros, then run 4 size 2.
  block[natural_order_8[21]] = 3;
  EXPECT_EQ(k.Bits(block, 0), k.Code(k.dc, 0) + k.Code(k.ac, 0xF0) + k.Code(k.ac, 0x42) + "11" + k.Code(k.ac, 0));
  // -3 takes size 2 with extra bits 00; a difference of -1 size 1, bit 0.
  block[natural_order_8[21]] = -3;
  // A negative value sends the low bits of the value minus one: -3 gives -4, whose low two bits
  // are 00, and -1 gives -2, whose low bit is 0.
  EXPECT_EQ(k.Bits(block, -1),
            k.Code(k.dc, 1) + "0" + k.Code(k.ac, 0xF0) + k.Code(k.ac, 0x42) + "00" + k.Code(k.ac, 0));
  // A value in the last position leaves no end of block.
  std::memset(block, 0, sizeof block);
  block[63] = 1;
  // Index 63 is also the last zigzag position, with 62 zeros before it: 3 * 16 + 14. That takes
  // three 0xF0 symbols, then 0xE1 for run 14 and size 1.
  EXPECT_EQ(k.Bits(block, 0), k.Code(k.dc, 0) + k.Code(k.ac, 0xF0) + k.Code(k.ac, 0xF0) + k.Code(k.ac, 0xF0) +
                                  k.Code(k.ac, 0xE1) + "1");
  uint8_t buf[1024];
  BitWriter w{0, 0, buf};
  block[5] = 1024;  // size 11: beyond what AC codes can say
  EXPECT_EQ(EncodeBlockReference(w, block, 0, k.dc, k.ac, natural_order_8, 63), kBlockRange);
  EXPECT_EQ(EncodeBlockReference(w, block, 2048, k.dc, k.ac, natural_order_8, 63), kBlockRange);
}

TEST(EncoderKernels, StuffingAndPadding) {
  uint8_t buf[16];
  BitWriter w{0, 0, buf};
  PutBits(w, 0xFF, 8);
  PutBits(w, 0x1, 2);
  FlushBits(w);
  // The ten bits make FF, the stuffed 00 and a last byte padded with ones.
  ASSERT_EQ(w.out - buf, 3);
  EXPECT_EQ(buf[0], 0xFF);
  EXPECT_EQ(buf[1], 0x00);
  EXPECT_EQ(buf[2], 0x7F);  // 01 then six 1-bits
  w = BitWriter{0, 0, buf};
  PutBits(w, 0xFFFFFFFF, 32);
  // Four FF bytes, each followed by a stuffed 00, must be out without a flush.
  EXPECT_EQ(w.out - buf, 8);
}

TEST(EncoderKernels, FastBlockCoderMatchesReference) {
  if (!Supported(kCpuSse2 | kCpuAvx2)) GTEST_SKIP() << "no AVX2";
  const Coder k;
  std::mt19937 rng(8);
  for (int rep = 0; rep < 3000; ++rep) {
    int16_t block[64] = {};
    const int density = rep % 8;
    for (int i = 0; i < 64; ++i) {
      if (static_cast<int>(rng() % 8) < density) {
        // 1023 is the largest magnitude an AC code can carry, so every fifth block tests the
        // longest extra bits.
        const int mag = rep % 5 == 0 ? 1023 : 1 + static_cast<int>(rng() % 40);
        block[i] = static_cast<int16_t>(rng() & 1 ? mag : -mag);
      }
    }
    // Covers -2047 to 2047, the full range of a DC difference that the coder accepts.
    const int diff = static_cast<int>(rng() % 4095) - 2047;
    uint8_t a[2048], b[2048];
    BitWriter wa{0, 0, a}, wb{0, 0, b};
    ASSERT_EQ(EncodeBlockReference(wa, block, diff, k.dc, k.ac, natural_order_8, 63),
              EncodeBlockAvx2(wb, block, diff, k.dc, k.ac));
    // The two writers may hold back different numbers of bits, so both are flushed before their
    // output is compared.
    FlushBits(wa);
    FlushBits(wb);
    // Equal lengths must be settled first, as the memcmp below uses one length for both buffers.
    ASSERT_EQ(wa.out - a, wb.out - b);
    ASSERT_EQ(0, std::memcmp(a, b, static_cast<size_t>(wa.out - a))) << rep;
  }
}

// The vector recorder against the plain walk: the same entries, the same
// refusals of values out of range (1024 in an AC position, 2048 as a DC
// difference), on blocks from empty to full.
TEST(EncoderKernels, FastRecorderMatchesReference) {
  if (!Supported(kCpuSse2 | kCpuAvx2)) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(13);
  for (int rep = 0; rep < 4000; ++rep) {
    int16_t block[64] = {};
    const int density = rep % 9;
    for (int i = 0; i < 64; ++i) {
      if (static_cast<int>(rng() % 8) < density) {
        const int pick = static_cast<int>(rng() % 8);
        // Mixes the largest magnitude, powers of two from 1 to 512, where the bit size steps up,
        // and small values.
        const int mag = pick == 0 ? 1023 : pick == 1 ? 1 << (rng() % 10) : 1 + static_cast<int>(rng() % 60);
        block[i] = static_cast<int16_t>(rng() & 1 ? mag : -mag);
      }
    }
    // Puts an out-of-range value at a random AC position now and then. -32768 is the hard one, as
    // its magnitude does not fit in 16 signed bits.
    if (rep % 97 == 5) block[natural_order_8[1 + rng() % 63]] = static_cast<int16_t>(rng() & 1 ? 1024 : -32768);
    if (rep % 89 == 7) block[0] = -32768;  // the DC position is not looked at
    const int diff = rep % 101 == 3 ? 2048 : static_cast<int>(rng() % 4095) - 2047;
    uint32_t ref[80], fast[80];
    // Different table numbers are added to the DC and AC markers, so an entry that carries the
    // wrong one shows up as a difference.
    const uint32_t* ref_end = RecordBlockReference(ref, block, diff, kEntryDc + 1, kEntryAc + 2, natural_order_8, 63);
    const uint32_t* fast_end = RecordBlockAvx2(fast, block, diff, kEntryDc + 1, kEntryAc + 2);
    // A null end means the block was refused. Both recorders must agree on that before their
    // entries can be compared.
    ASSERT_EQ(ref_end == nullptr, fast_end == nullptr) << rep;
    if (!ref_end) continue;
    ASSERT_EQ(ref_end - ref, fast_end - fast) << rep;
    ASSERT_LE(ref_end - ref, 68);
    ASSERT_EQ(0, std::memcmp(ref, fast, sizeof(uint32_t) * static_cast<size_t>(ref_end - ref))) << rep;
  }
}

// The entries say what the block coder sends: mapped to codes, the reference
// recorder's entries give the reference coder's bits.
TEST(EncoderKernels, RecordedEntriesCodeLikeTheBlockCoder) {
  const Coder k;
  std::mt19937 rng(5);
  for (int rep = 0; rep < 500; ++rep) {
    int16_t block[64] = {};
    for (int i = 0; i < 64; ++i)
      if (static_cast<int>(rng() % 8) < rep % 9) block[i] = static_cast<int16_t>(static_cast<int>(rng() % 81) - 40);
    const int diff = static_cast<int>(rng() % 201) - 100;
    uint32_t entries[80];
    const uint32_t* end = RecordBlockReference(entries, block, diff, kEntryDc, kEntryAc, natural_order_8, 63);
    ASSERT_NE(end, nullptr);
    uint8_t a[2048], b[2048];
    BitWriter wa{0, 0, a}, wb{0, 0, b};
    // An entry holds the symbol in bits 0 to 7, the table in bits 8 to 11, the number of extra
    // bits in 12 to 15 and the extra bits from 16 up. For a 3 after four zeros that is symbol
    // 0x42, count 2 and extra bits 11.
    for (const uint32_t* e = entries; e < end; ++e) {
      const HuffmanCodes& codes = ((*e >> 8) & 15) == kEntryDc ? k.dc : k.ac;
      const uint32_t symbol = *e & 0xFF;
      const int n = static_cast<int>((*e >> 12) & 15);
      // Code and extra bits go out as one value: the code moves up by n to make room for them, and
      // the length grows by n.
      PutBits(wa, (codes.codes[symbol] << n) | (*e >> 16), codes.lengths[symbol] + n);
    }
    ASSERT_EQ(EncodeBlockReference(wb, block, diff, k.dc, k.ac, natural_order_8, 63), kBlockOk);
    FlushBits(wa);
    FlushBits(wb);
    ASSERT_EQ(wa.out - a, wb.out - b) << rep;
    ASSERT_EQ(0, std::memcmp(a, b, static_cast<size_t>(wa.out - a))) << rep;
  }
}

// Blocks of every density, with magnitudes near the shifted thresholds (one,
// two, their negatives) where a mask bit is easiest to get wrong.
TEST(EncoderKernels, FastMasksMatchReference) {
  if (!Supported(kCpuSse2 | kCpuAvx2)) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(21);
  for (int rep = 0; rep < 4000; ++rep) {
    int16_t block[64] = {};
    const int density = rep % 9;
    for (int i = 0; i < 64; ++i) {
      if (static_cast<int>(rng() % 8) < density) {
        const int pick = static_cast<int>(rng() % 6);
        // Mostly magnitudes from 0 to 8, which small shifts bring down to two, one or zero; 32767
        // is still 3 after a shift by 13, so high shifts also see nonzero values.
        const int mag = pick < 4 ? static_cast<int>(rng() % 9) : pick == 4 ? 32767 : static_cast<int>(rng() % 2048);
        block[i] = static_cast<int16_t>(rng() & 1 ? mag : -mag);
      }
    }
    if (rep == 1) block[0] = -32768;
    ASSERT_EQ(NonZeroZigzagReference(block), NonZeroZigzagAvx2(block)) << rep;
    for (int al = 0; al <= 13; ++al) {
      ProgressiveMasks ref, fast;
      ProgressiveMasksReference(block, al, &ref);
      ProgressiveMasksAvx2(block, al, &fast);
      // Each mask is compared on its own, so a failure names the mask as well as the block and the
      // shift.
      ASSERT_EQ(ref.nonzero, fast.nonzero) << rep << " al " << al;
      ASSERT_EQ(ref.one, fast.one) << rep << " al " << al;
      ASSERT_EQ(ref.low, fast.low) << rep << " al " << al;
      ASSERT_EQ(NonZeroShiftedReference(block, al), NonZeroShiftedAvx2(block, al)) << rep << " al " << al;
    }
  }
}

}  // namespace
}  // namespace corvel::detail
