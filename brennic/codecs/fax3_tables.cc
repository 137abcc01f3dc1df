// The fax code words, written once as bit strings in transmission order, and
// every table the codec uses built from them at compile time.
#include "codecs/fax3_tables.h"

#include <array>
#include <cstddef>

namespace brennic::detail {
namespace {

// One code word. The length of the string is the length of the code, so leading zeros count:
// "0111" (white run 2) and "00111" (white run 10) both have the value 7 but are different codes.
struct Word {
  int run;           // run length, or the mode's offset
  const char* bits;  // '0' and '1' in the order they are sent
};

// Terminating codes, runs 0..63.
constexpr Word kWhiteTerminating[64] = {
    {0, "00110101"},  {1, "000111"},    {2, "0111"},      {3, "1000"},      {4, "1011"},      {5, "1100"},
    {6, "1110"},      {7, "1111"},      {8, "10011"},     {9, "10100"},     {10, "00111"},    {11, "01000"},
    {12, "001000"},   {13, "000011"},   {14, "110100"},   {15, "110101"},   {16, "101010"},   {17, "101011"},
    {18, "0100111"},  {19, "0001100"},  {20, "0001000"},  {21, "0010111"},  {22, "0000011"},  {23, "0000100"},
    {24, "0101000"},  {25, "0101011"},  {26, "0010011"},  {27, "0100100"},  {28, "0011000"},  {29, "00000010"},
    {30, "00000011"}, {31, "00011010"}, {32, "00011011"}, {33, "00010010"}, {34, "00010011"}, {35, "00010100"},
    {36, "00010101"}, {37, "00010110"}, {38, "00010111"}, {39, "00101000"}, {40, "00101001"}, {41, "00101010"},
    {42, "00101011"}, {43, "00101100"}, {44, "00101101"}, {45, "00000100"}, {46, "00000101"}, {47, "00001010"},
    {48, "00001011"}, {49, "01010010"}, {50, "01010011"}, {51, "01010100"}, {52, "01010101"}, {53, "00100100"},
    {54, "00100101"}, {55, "01011000"}, {56, "01011001"}, {57, "01011010"}, {58, "01011011"}, {59, "01001010"},
    {60, "01001011"}, {61, "00110010"}, {62, "00110011"}, {63, "00110100"},
};

// The black codes range from 2 bits (runs 2 and 3) to 12 bits. RunPairs depends on that upper
// limit: its index holds 12 bits, so a first code can fill it but not pass it.
constexpr Word kBlackTerminating[64] = {
    {0, "0000110111"},   {1, "010"},          {2, "11"},           {3, "10"},           {4, "011"},
    {5, "0011"},         {6, "0010"},         {7, "00011"},        {8, "000101"},       {9, "000100"},
    {10, "0000100"},     {11, "0000101"},     {12, "0000111"},     {13, "00000100"},    {14, "00000111"},
    {15, "000011000"},   {16, "0000010111"},  {17, "0000011000"},  {18, "0000001000"},  {19, "00001100111"},
    {20, "00001101000"}, {21, "00001101100"}, {22, "00000110111"}, {23, "00000101000"}, {24, "00000010111"},
    {25, "00000011000"}, {26, "000011001010"}, {27, "000011001011"}, {28, "000011001100"}, {29, "000011001101"},
    {30, "000001101000"}, {31, "000001101001"}, {32, "000001101010"}, {33, "000001101011"}, {34, "000011010010"},
    {35, "000011010011"}, {36, "000011010100"}, {37, "000011010101"}, {38, "000011010110"}, {39, "000011010111"},
    {40, "000001101100"}, {41, "000001101101"}, {42, "000011011010"}, {43, "000011011011"}, {44, "000001010100"},
    {45, "000001010101"}, {46, "000001010110"}, {47, "000001010111"}, {48, "000001100100"}, {49, "000001100101"},
    {50, "000001010010"}, {51, "000001010011"}, {52, "000000100100"}, {53, "000000110111"}, {54, "000000111000"},
    {55, "000000100111"}, {56, "000000101000"}, {57, "000001011000"}, {58, "000001011001"}, {59, "000000101011"},
    {60, "000000101100"}, {61, "000001011010"}, {62, "000001100110"}, {63, "000001100111"},
};

// Make-up codes 64..1728 of each colour.
constexpr Word kWhiteMakeup[27] = {
    {64, "11011"},       {128, "10010"},      {192, "010111"},     {256, "0110111"},    {320, "00110110"},
    {384, "00110111"},   {448, "01100100"},   {512, "01100101"},   {576, "01101000"},   {640, "01100111"},
    {704, "011001100"},  {768, "011001101"},  {832, "011010010"},  {896, "011010011"},  {960, "011010100"},
    {1024, "011010101"}, {1088, "011010110"}, {1152, "011010111"}, {1216, "011011000"}, {1280, "011011001"},
    {1344, "011011010"}, {1408, "011011011"}, {1472, "010011000"}, {1536, "010011001"}, {1600, "010011010"},
    {1664, "011000"},    {1728, "010011011"},
};

// The codes from run 512 on have 13 bits, more than in the other lists, and so set the width of
// the black table. The white table needs only 12 bits, the length of the longest common make-up
// codes.
constexpr Word kBlackMakeup[27] = {
    {64, "0000001111"},     {128, "000011001000"},  {192, "000011001001"},  {256, "000001011011"},
    {320, "000000110011"},  {384, "000000110100"},  {448, "000000110101"},  {512, "0000001101100"},
    {576, "0000001101101"}, {640, "0000001001010"}, {704, "0000001001011"}, {768, "0000001001100"},
    {832, "0000001001101"}, {896, "0000001110010"}, {960, "0000001110011"}, {1024, "0000001110100"},
    {1088, "0000001110101"}, {1152, "0000001110110"}, {1216, "0000001110111"}, {1280, "0000001010010"},
    {1344, "0000001010011"}, {1408, "0000001010100"}, {1472, "0000001010101"}, {1536, "0000001011010"},
    {1600, "0000001011011"}, {1664, "0000001100100"}, {1728, "0000001100101"},
};

// The longer make-up codes, the same for both colours.
constexpr Word kCommonMakeup[13] = {
    {1792, "00000001000"},  {1856, "00000001100"},  {1920, "00000001101"},  {1984, "000000010010"},
    {2048, "000000010011"}, {2112, "000000010100"}, {2176, "000000010101"}, {2240, "000000010110"},
    {2304, "000000010111"}, {2368, "000000011100"}, {2432, "000000011101"}, {2496, "000000011110"},
    {2560, "000000011111"},
};

// One mode code. The offset is a plain distance; its direction is held by the kind, FAX_VR or
// FAX_VL, until ModeSteps turns the two into one signed number.
struct ModeWord {
  uint8_t kind;
  int offset;
  const char* bits;
};

// Two-dimensional mode codes. The extension code is followed by three bits
// naming the extension; only its first seven bits are looked up.
constexpr ModeWord kModes[] = {
    {FAX_PASS, 0, "0001"},      {FAX_HORIZONTAL, 0, "001"}, {FAX_V0, 0, "1"},
    {FAX_VR, 1, "011"},         {FAX_VR, 2, "000011"},      {FAX_VR, 3, "0000011"},
    {FAX_VL, 1, "010"},         {FAX_VL, 2, "000010"},      {FAX_VL, 3, "0000010"},
    {FAX_EXTENSION, 0, "0000001"},
};

// EOL as the encoder's table holds it, twelve bits long. The lookup tables match its eleven zeros
// alone and give a length of 11, so extra zeros or the closing 1 still lie ahead after that entry
// is taken.
constexpr const char kEol[] = "000000000001";

constexpr int Length(const char* bits) {
  int n = 0;
  while (bits[n] != '\0') ++n;
  return n;
}

// The code's bits as written: the first bit sent is the most significant.
constexpr uint16_t WrittenBits(const char* bits) {
  // Leading zeros do not show in the value, so a caller must keep Length beside it. The longest
  // code in the lists has 13 bits and fits the 16-bit result.
  uint32_t v = 0;
  for (int i = 0; bits[i] != '\0'; ++i) v = (v << 1) | (bits[i] == '1' ? 1u : 0u);
  return static_cast<uint16_t>(v);
}

// Writes one entry to every index that begins with the code, so a lookup needs no knowledge of the
// bits that follow. White run 2, "0111", in the 12-bit table: 7 << 8 = 1792, and the 256 indexes
// 1792 to 2047 all give run 2 with length 4. The code must not be longer than the width, or the
// shift count would be negative.
template <size_t N>
constexpr void Place(std::array<FaxTableEntry, N>& t, int width, uint8_t kind, const char* bits, uint32_t argument) {
  const int len = Length(bits);
  const uint32_t code = static_cast<uint32_t>(WrittenBits(bits)) << (width - len);
  for (uint32_t low = 0; low < (1u << (width - len)); ++low)
    t[code | low] = FaxTableEntry{kind, static_cast<uint8_t>(len), static_cast<uint16_t>(argument)};
}

// Marks the indexes whose top eleven bits are zero: 0 and 1 in the 12-bit table, 0 to 3 in the
// 13-bit one. The longest row of leading zeros in a run code is seven, so no run entry is
// overwritten.
template <size_t N>
constexpr void PlaceEol(std::array<FaxTableEntry, N>& t, int width) {
  for (uint32_t low = 0; low < (1u << (width - 11)); ++low) t[low] = FaxTableEntry{FAX_EOL, 11, 0};
}

template <size_t N>
constexpr std::array<FaxTableEntry, N> RunTable(int width, const Word (&term)[64], const Word (&makeup)[27],
                                                uint8_t term_kind, uint8_t makeup_kind) {
  // The empty braces zero the entries, which makes them FAX_INVALID with length 0. An index that
  // no code claims therefore keeps that kind, and a decoder can tell it from a run of 0.
  std::array<FaxTableEntry, N> t{};
  for (const Word& w : term) Place(t, width, term_kind, w.bits, static_cast<uint32_t>(w.run));
  for (const Word& w : makeup) Place(t, width, makeup_kind, w.bits, static_cast<uint32_t>(w.run));
  for (const Word& w : kCommonMakeup) Place(t, width, FAX_COMMON_MAKEUP, w.bits, static_cast<uint32_t>(w.run));
  PlaceEol(t, width);
  return t;
}

constexpr std::array<FaxTableEntry, 1 << kFaxModeBits> ModeTable() {
  std::array<FaxTableEntry, 1 << kFaxModeBits> t{};
  for (const ModeWord& m : kModes) Place(t, kFaxModeBits, m.kind, m.bits, static_cast<uint32_t>(m.offset));
  // Index 0 is free for this, as no mode code is all zeros. The ten mode codes claim the other 127
  // indexes, so the 7-bit table has no FAX_INVALID entry left.
  t[0] = FaxTableEntry{FAX_EOL, 7, 0};
  return t;
}

// Folds V0, VR and VL into FAX_VERTICAL with a signed offset. VL2, "000010", fills indexes 4 and 5
// and becomes length 6, offset -2, step -1; VR2 becomes offset 2, step 1. The other kinds pass
// through with offset and step 0.
constexpr std::array<FaxModeEntry, 1 << kFaxModeBits> ModeSteps() {
  const std::array<FaxTableEntry, 1 << kFaxModeBits> modes = ModeTable();
  std::array<FaxModeEntry, 1 << kFaxModeBits> t{};
  for (size_t i = 0; i < t.size(); ++i) {
    const FaxTableEntry& m = modes[i];
    const int a = m.argument;
    switch (m.entryKind) {
      case FAX_V0: t[i] = FaxModeEntry{FAX_VERTICAL, m.bitLength, 0, 1}; break;
      case FAX_VR: t[i] = FaxModeEntry{FAX_VERTICAL, m.bitLength, static_cast<int8_t>(a), 1}; break;
      case FAX_VL: t[i] = FaxModeEntry{FAX_VERTICAL, m.bitLength, static_cast<int8_t>(-a), -1}; break;
      default: t[i] = FaxModeEntry{m.entryKind, m.bitLength, 0, 0}; break;
    }
  }
  return t;
}

// `first` and `second` are the tables of the two colours in code order,
// each indexed by `first_bits` and `second_bits` bits.
template <size_t N1, size_t N2>
constexpr std::array<FaxRunPair, 1 << kFaxPairBits> RunPairs(const std::array<FaxTableEntry, N1>& first, int first_bits,
                                                             uint8_t first_term,
                                                             const std::array<FaxTableEntry, N2>& second,
                                                             int second_bits, uint8_t second_term) {
  std::array<FaxRunPair, 1 << kFaxPairBits> t{};
  for (uint32_t i = 0; i < t.size(); ++i) {
    // The pair index is widened to the first table's width with zero bits. For the black table
    // that is one added bit, which cannot change a terminating match because those codes have at
    // most 12 bits.
    const FaxTableEntry f = first[i << (first_bits - kFaxPairBits)];
    if (f.entryKind != first_term) continue;
    const int rest = kFaxPairBits - f.bitLength;  // bits after the first code
    // The second code is known when it ends within them (zeros fill the
    // rest of its index).
    const uint32_t tail = i & ((1u << rest) - 1);
    // The filler zeros may complete a code that the stream does not hold, so a match longer than
    // `rest` is dropped below. With `rest` 0 the lookup hits index 0, which is EOL, and the pair
    // is dropped too.
    const FaxTableEntry g = second[tail << (second_bits - rest)];
    if (g.entryKind != second_term || g.bitLength > rest) continue;
    // Index 1920 is 0111 10 000000. White "0111" gives run 2 and leaves 8 bits; the tail 128 << 5
    // = 4096 finds black "10", run 3. The entry is length 6, runs 2 and 3. Terminating runs end at
    // 63, so both fit a byte.
    t[i] = FaxRunPair{static_cast<uint8_t>(f.bitLength + g.bitLength), static_cast<uint8_t>(f.argument),
                      static_cast<uint8_t>(g.argument), 0};
  }
  return t;
}

// Same contents as kFaxWhiteTable below, but constexpr. A std::array that is only constinit const
// cannot be read in a constant expression, and RunPairs has to read the tables while compiling.
constexpr auto kWhiteRuns =
    RunTable<1 << kFaxWhiteBits>(kFaxWhiteBits, kWhiteTerminating, kWhiteMakeup, FAX_WHITE_TERM, FAX_WHITE_MAKEUP);
constexpr auto kBlackRuns =
    RunTable<1 << kFaxBlackBits>(kFaxBlackBits, kBlackTerminating, kBlackMakeup, FAX_BLACK_TERM, FAX_BLACK_MAKEUP);

// Lays the lists end to end, so that a position follows from the run: a terminating run r is at r,
// and a make-up run m is at 63 + m / 64. Run 64 lands at 64, 1728 at 90, 1792 at 91 and 2560 at
// 103.
constexpr std::array<FaxCode, kFaxCodeCount> CodeTable(const Word (&term)[64], const Word (&makeup)[27]) {
  std::array<FaxCode, kFaxCodeCount> t{};
  int i = 0;
  for (const Word& w : term) t[i++] = FaxCode{static_cast<uint16_t>(Length(w.bits)), WrittenBits(w.bits), static_cast<int16_t>(w.run)};
  for (const Word& w : makeup) t[i++] = FaxCode{static_cast<uint16_t>(Length(w.bits)), WrittenBits(w.bits), static_cast<int16_t>(w.run)};
  for (const Word& w : kCommonMakeup)
    t[i++] = FaxCode{static_cast<uint16_t>(Length(w.bits)), WrittenBits(w.bits), static_cast<int16_t>(w.run)};
  // Here i has reached 104, which is kFaxEolEntry. The run length -1 keeps EOL apart from the real
  // runs, which start at 0.
  t[i] = FaxCode{static_cast<uint16_t>(Length(kEol)), WrittenBits(kEol), -1};
  return t;
}

// Each list must be in run order: the encoder indexes it by run length.
template <size_t N>
constexpr bool InOrder(const Word (&words)[N], int first, int step) {
  for (size_t i = 0; i < N; ++i)
    if (words[i].run != first + static_cast<int>(i) * step) return false;
  return true;
}
// A misplaced line in a list would make the encoder send the code of another run; these checks
// turn that into a compile error.
static_assert(InOrder(kWhiteTerminating, 0, 1) && InOrder(kBlackTerminating, 0, 1));
static_assert(InOrder(kWhiteMakeup, 64, 64) && InOrder(kBlackMakeup, 64, 64) && InOrder(kCommonMakeup, 1792, 64));

// A prefix code fills its table exactly once per index: the Kraft sums of
// the code words (plus the EOL prefix) must not pass 1.
template <size_t N>
constexpr long KraftUnits(const Word (&words)[N], int width) {
  // Counts the table indexes the codes claim at this width: a code of n bits claims 2^(width - n),
  // so black "11" takes 2048 of the 8192 indexes.
  long sum = 0;
  for (const Word& w : words) sum += 1L << (width - Length(w.bits));
  return sum;
}
// The 2 stands for the two EOL indexes of the 12-bit table; the 4 in the black check stands for
// the four of the 13-bit table. Both must change if PlaceEol or a width does.
static_assert(KraftUnits(kWhiteTerminating, 12) + KraftUnits(kWhiteMakeup, 12) + KraftUnits(kCommonMakeup, 12) +
                  2 <= 4096);
static_assert(KraftUnits(kBlackTerminating, 13) + KraftUnits(kBlackMakeup, 13) + KraftUnits(kCommonMakeup, 13) +
                  4 <= 8192);

}  // namespace

// Constant-initialised: no start-up code runs.
constinit const std::array<FaxTableEntry, 1 << kFaxModeBits> kFaxModeTable = ModeTable();
constinit const std::array<FaxModeEntry, 1 << kFaxModeBits> kFaxModeSteps = ModeSteps();
constinit const std::array<FaxTableEntry, 1 << kFaxWhiteBits> kFaxWhiteTable =
    RunTable<1 << kFaxWhiteBits>(kFaxWhiteBits, kWhiteTerminating, kWhiteMakeup, FAX_WHITE_TERM, FAX_WHITE_MAKEUP);
constinit const std::array<FaxTableEntry, 1 << kFaxBlackBits> kFaxBlackTable =
    RunTable<1 << kFaxBlackBits>(kFaxBlackBits, kBlackTerminating, kBlackMakeup, FAX_BLACK_TERM, FAX_BLACK_MAKEUP);
// For the position where a white run is due. The argument order sets which colour lands in
// `first`; each table, its width and its terminating kind must be passed together.
constinit const std::array<FaxRunPair, 1 << kFaxPairBits> kFaxRunPairs =
    RunPairs(kWhiteRuns, kFaxWhiteBits, FAX_WHITE_TERM, kBlackRuns, kFaxBlackBits, FAX_BLACK_TERM);
constinit const std::array<FaxRunPair, 1 << kFaxPairBits> kFaxRunPairsBlackFirst =
    RunPairs(kBlackRuns, kFaxBlackBits, FAX_BLACK_TERM, kWhiteRuns, kFaxWhiteBits, FAX_WHITE_TERM);
constinit const std::array<FaxCode, kFaxCodeCount> kFaxWhiteCodes = CodeTable(kWhiteTerminating, kWhiteMakeup);
constinit const std::array<FaxCode, kFaxCodeCount> kFaxBlackCodes = CodeTable(kBlackTerminating, kBlackMakeup);

}  // namespace brennic::detail
