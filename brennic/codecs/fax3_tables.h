// The code words of the one- and two-dimensional bilevel fax coding (ITU-T
// T.4 tables 1 to 4) and the state tables built from them: the decoder looks
// up 7 (modes), 12 (white runs) or 13 (black runs) bits at once, the stream's
// next bit as the index's most significant bit (so that the common fill
// order is read without reversing bits); the encoder writes whole code words.
// Indexes starting with 11 zero bits (7 in the mode table) are EOL.
#ifndef BRENNIC_CODECS_FAX3_TABLES_H_
#define BRENNIC_CODECS_FAX3_TABLES_H_

#include <array>
#include <cstdint>

namespace brennic::detail {

enum : uint8_t {
  FAX_INVALID = 0,
  FAX_PASS = 1,
  FAX_HORIZONTAL = 2,
  FAX_V0 = 3,
  FAX_VR = 4,
  FAX_VL = 5,
  FAX_EXTENSION = 6,
  FAX_WHITE_TERM = 7,
  FAX_BLACK_TERM = 8,
  FAX_WHITE_MAKEUP = 9,
  FAX_BLACK_MAKEUP = 10,
  FAX_COMMON_MAKEUP = 11,
  FAX_EOL = 12,
  FAX_VERTICAL = 13,  // any of V0, VR1..3, VL1..3 (the mode table below)
};

struct FaxTableEntry {
  uint8_t entryKind;
  uint8_t bitLength;  // bits the code takes; 0 for FAX_INVALID
  uint16_t argument;  // run length (at most 2560), or the offset of VR and VL
};
static_assert(sizeof(FaxTableEntry) == 4, "small entries keep the 13-bit table in the first-level cache");

inline constexpr int kFaxModeBits = 7;
inline constexpr int kFaxWhiteBits = 12;
inline constexpr int kFaxBlackBits = 13;

extern const std::array<FaxTableEntry, 1 << kFaxModeBits> kFaxModeTable;
extern const std::array<FaxTableEntry, 1 << kFaxWhiteBits> kFaxWhiteTable;
extern const std::array<FaxTableEntry, 1 << kFaxBlackBits> kFaxBlackTable;

// The decoder's mode table: the seven vertical codes share one kind, with
// a1's offset from b1 and the step from b1 to the next row change to try as
// b1 (the one after for V0 and VR, the one before for VL), so that they take
// one path without a branch on which of them came.
struct FaxModeEntry {
  uint8_t modeKind;  // FAX_VERTICAL or a kind of the table above
  uint8_t bitLength;
  int8_t offset;
  int8_t step;
};
extern const std::array<FaxModeEntry, 1 << kFaxModeBits> kFaxModeSteps;

// Two runs in one lookup: a white and a black terminating code (in that
// order, or the other for the second table) that both lie within the next
// kFaxPairBits bits; bitLength 0 where they do not.
struct FaxRunPair {
  uint8_t bitLength;  // of both codes
  uint8_t first;
  uint8_t second;
  uint8_t unused;
};
inline constexpr int kFaxPairBits = 12;
extern const std::array<FaxRunPair, 1 << kFaxPairBits> kFaxRunPairs;
extern const std::array<FaxRunPair, 1 << kFaxPairBits> kFaxRunPairsBlackFirst;

// One code word as written: `codeLength` bits of `codeBits`, most
// significant first.
struct FaxCode {
  uint16_t codeLength;
  uint16_t codeBits;
  int16_t runLength;
};

// Entries 0..63 terminate runs 0..63, 64..90 are the make-up codes 64..1728,
// 91..103 the make-up codes 1792..2560 both colours share; 104 is EOL.
inline constexpr int kFaxCodeCount = 105;
inline constexpr int kFaxFirstCommonMakeup = 91;
inline constexpr int kFaxEolEntry = 104;
extern const std::array<FaxCode, kFaxCodeCount> kFaxWhiteCodes;
extern const std::array<FaxCode, kFaxCodeCount> kFaxBlackCodes;

}  // namespace brennic::detail

#endif  // BRENNIC_CODECS_FAX3_TABLES_H_
