// Variable-length code tables of MPEG-1 video, indexed directly by peeked
// bits: each entry gives the decoded value and the code length (0 =
// invalid code).
#ifndef MOVARA_VIDEO_VLC_TABLES_H
#define MOVARA_VIDEO_VLC_TABLES_H

#include <cstdint>

namespace movara::detail {

struct VlcEntry {
  int8_t value;
  uint8_t length;
};

// Macroblock type flags.
constexpr int kMbQuant = 1;
constexpr int kMbForward = 2;
constexpr int kMbBackward = 4;
constexpr int kMbPattern = 8;
constexpr int kMbIntra = 16;

// A DCT coefficient code: run, level and length without the sign bit.
struct DctEntry {
  uint8_t run;  // kDctEnd or kDctEscape for the two special codes
  uint8_t level;
  uint8_t length;
  uint8_t unused;  // four bytes, so that an entry is one aligned load
};
// The same codes by the top 10 bits of a 32-bit peek, sign included: one
// lookup gives the run, the level and the whole length of every code of up
// to 9 bits. `kind` is run + 1, or one of the special values below.
struct DctFast {
  uint8_t kind;
  uint8_t length;  // with the sign bit
  uint8_t level;   // magnitude (at most 6) + 8 when negative
  uint8_t unused;
};
constexpr uint8_t kDctFastSpecial = 61;  // kind >= this: not a plain code
constexpr uint8_t kDctFastEscape = 61;
constexpr uint8_t kDctFastEnd = 62;
constexpr uint8_t kDctFastLong = 63;  // longer than the index: the long tables
constexpr uint8_t kDctEnd = 62;
constexpr uint8_t kDctEscape = 61;
constexpr uint8_t kDctInvalid = 63;

constexpr int kAddressStuffing = 34;
constexpr int kAddressEscape = 35;

struct VlcTables {
  VlcEntry address[2048];  // next 11 bits
  VlcEntry type_p[64];     // next 6 bits: flags
  VlcEntry type_b[64];
  VlcEntry pattern[512];   // next 9 bits
  VlcEntry motion[2048];   // next 11 bits: -16..16
  VlcEntry dc_luma[512];   // next 9 bits
  VlcEntry dc_chroma[1024];  // next 10 bits
  // Coefficients by the top byte of a 32-bit peek when it is 4 or more
  // (codes of up to 8 bits), else by the longer tables: top byte 0 → next 8
  // bits, 1 → next 4, 2 or 3 → next 2 (the top byte's own low bit included).
  DctEntry dct_first[256];  // the first coefficient of a non-intra block
  DctEntry dct_next[256];
  DctEntry dct_long0[256];
  DctEntry dct_long1[16];
  DctEntry dct_long23[8];
  DctFast dct_fast_first[1024];
  DctFast dct_fast_next[1024];
};

// Built once, on first use; safe from any thread.
const VlcTables& Vlc();

// Zigzag scan position → natural (row-major) position.
extern const uint8_t kZigzag[64];
extern const uint8_t kDefaultIntraMatrix[64];  // natural order

}  // namespace movara::detail

#endif  // MOVARA_VIDEO_VLC_TABLES_H
