/*
 * Turns the variable-length codes of MPEG-1 video, written as strings of 0s and 1s, into tables
 * that a reader indexes with the next bits of the stream. Build copies a code's entry into each
 * slot that starts with that code, so one load gives the value and the number of bits to consume.
 * Coefficient codes run to 16 bits, too wide for one table, so FillDct spreads them over a byte
 * table and three small tables for the lowest top bytes. Ten-bit tables are then derived from the
 * byte tables, with the sign already resolved. Vlc() builds the whole set on its first call and
 * returns the same constant object afterwards.
 */
#include "video/vlc_tables.h"

#include <cstring>

namespace movara::detail {

// Entry 2 is 8, for example: the third coefficient in scan order belongs in row 1, column 0 of the
// block.
const uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

const uint8_t kDefaultIntraMatrix[64] = {8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37,
                                         19, 22, 26, 27, 29, 34, 34, 38, 22, 22, 26, 27, 29, 34, 37, 40,
                                         22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
                                         26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

namespace {

// Codes are kept as text because leading zeros count: "01" and "001" are the same number but
// different codes, and only the string carries the length.
struct Code {
  const char* bits;
  // FillCodes narrows this to int8_t, so a value has to stay within -128 to 127.
  int value;
};

// Macroblock address increment.
constexpr Code kAddressCodes[] = {
    {"1", 1},           {"011", 2},         {"010", 3},         {"0011", 4},        {"0010", 5},
    {"00011", 6},       {"00010", 7},       {"0000111", 8},     {"0000110", 9},     {"00001011", 10},
    {"00001010", 11},   {"00001001", 12},   {"00001000", 13},   {"00000111", 14},   {"00000110", 15},
    {"0000010111", 16}, {"0000010110", 17}, {"0000010101", 18}, {"0000010100", 19}, {"0000010011", 20},
    {"0000010010", 21}, {"00000100011", 22}, {"00000100010", 23}, {"00000100001", 24}, {"00000100000", 25},
    {"00000011111", 26}, {"00000011110", 27}, {"00000011101", 28}, {"00000011100", 29}, {"00000011011", 30},
    {"00000011010", 31}, {"00000011001", 32}, {"00000011000", 33}, {"00000001111", kAddressStuffing},
    {"00000001000", kAddressEscape}};

// The longest code has 6 bits, which sets the 64 slots of the table. No code begins with 000000,
// so slot 0 keeps length 0 and reads as invalid.
constexpr Code kTypePCodes[] = {{"1", kMbForward | kMbPattern},
                                {"01", kMbPattern},
                                {"001", kMbForward},
                                {"00011", kMbIntra},
                                {"00010", kMbQuant | kMbForward | kMbPattern},
                                {"00001", kMbQuant | kMbPattern},
                                {"000001", kMbQuant | kMbIntra}};

// As in P pictures, the index is 6 bits wide and only slot 0 is left without a code.
constexpr Code kTypeBCodes[] = {{"10", kMbForward | kMbBackward},
                                {"11", kMbForward | kMbBackward | kMbPattern},
                                {"010", kMbBackward},
                                {"011", kMbBackward | kMbPattern},
                                {"0010", kMbForward},
                                {"0011", kMbForward | kMbPattern},
                                {"00011", kMbIntra},
                                {"00010", kMbQuant | kMbForward | kMbBackward | kMbPattern},
                                {"000011", kMbQuant | kMbForward | kMbPattern},
                                {"000010", kMbQuant | kMbBackward | kMbPattern},
                                {"000001", kMbQuant | kMbIntra}};

// The value is a mask of the six blocks, first luminance block in the highest bit: 60 is binary
// 111100, four luminance blocks coded and neither chrominance block. There is no code for 0, since
// a macroblock without coded blocks says so by lacking kMbPattern in its type.
constexpr Code kPatternCodes[] = {
    {"111", 60},       {"1101", 4},       {"1100", 8},       {"1011", 16},      {"1010", 32},
    {"10011", 12},     {"10010", 48},     {"10001", 20},     {"10000", 40},     {"01111", 28},
    {"01110", 44},     {"01101", 52},     {"01100", 56},     {"01011", 1},      {"01010", 61},
    {"01001", 2},      {"01000", 62},     {"001111", 24},    {"001110", 36},    {"001101", 3},
    {"001100", 63},    {"0010111", 5},    {"0010110", 9},    {"0010101", 17},   {"0010100", 33},
    {"0010011", 6},    {"0010010", 10},   {"0010001", 18},   {"0010000", 34},   {"00011111", 7},
    {"00011110", 11},  {"00011101", 19},  {"00011100", 35},  {"00011011", 13},  {"00011010", 49},
    {"00011001", 21},  {"00011000", 41},  {"00010111", 14},  {"00010110", 50},  {"00010101", 22},
    {"00010100", 42},  {"00010011", 15},  {"00010010", 51},  {"00010001", 23},  {"00010000", 43},
    {"00001111", 25},  {"00001110", 37},  {"00001101", 26},  {"00001100", 38},  {"00001011", 29},
    {"00001010", 45},  {"00001001", 53},  {"00001000", 57},  {"00000111", 30},  {"00000110", 46},
    {"00000101", 54},  {"00000100", 58},  {"000000111", 31}, {"000000110", 47}, {"000000101", 55},
    {"000000100", 59}, {"000000011", 27}, {"000000010", 39}};

// Motion codes without their sign bit; value 0 has none.
constexpr Code kMotionCodes[] = {{"0001", 3},        {"000011", 4},      {"0000101", 5},     {"0000100", 6},
                                 {"0000011", 7},     {"000001011", 8},   {"000001010", 9},   {"000001001", 10},
                                 {"0000010001", 11}, {"0000010000", 12}, {"0000001111", 13}, {"0000001110", 14},
                                 {"0000001101", 15}, {"0000001100", 16}, {"01", 1},          {"001", 2}};

// The value is the number of bits of the DC difference that follows the code, 0 meaning no
// difference. The longest code has 7 bits and the index 9, so even that one fills four slots.
constexpr Code kDcLumaCodes[] = {{"100", 0},    {"00", 1},      {"01", 2},       {"101", 3},       {"110", 4},
                                 {"1110", 5},   {"11110", 6},   {"111110", 7},   {"1111110", 8}};
// A prefix of eight 1s matches no code here, and its slots keep length 0.
constexpr Code kDcChromaCodes[] = {{"00", 0},     {"01", 1},      {"10", 2},        {"110", 3},       {"1110", 4},
                                   {"11110", 5},  {"111110", 6},  {"1111110", 7},   {"11111110", 8}};

// One code per run and magnitude. Runs reach 31 and levels 40, which keeps both below kDctEscape,
// so a plain run can't be mistaken for a special marker.
struct DctCode {
  const char* bits;  // without the sign bit
  // The run is the number of zero coefficients skipped in scan order before this one; the level is
  // a magnitude, its sign being the bit after the code.
  int run, level;
};

// Coefficient codes other than end of block, escape and the first
// coefficient's short form.
constexpr DctCode kDctCodes[] = {
    {"11", 0, 1},             {"011", 1, 1},            {"0100", 0, 2},           {"0101", 2, 1},
    {"00101", 0, 3},          {"00111", 3, 1},          {"00110", 4, 1},          {"000110", 1, 2},
    {"000111", 5, 1},         {"000101", 6, 1},         {"000100", 7, 1},         {"0000110", 0, 4},
    {"0000100", 2, 2},        {"0000111", 8, 1},        {"0000101", 9, 1},        {"00100110", 0, 5},
    {"00100001", 0, 6},       {"00100101", 1, 3},       {"00100100", 3, 2},       {"00100111", 10, 1},
    {"00100011", 11, 1},      {"00100010", 12, 1},      {"00100000", 13, 1},      {"0000001010", 0, 7},
    {"0000001100", 1, 4},     {"0000001011", 2, 3},     {"0000001111", 4, 2},     {"0000001001", 5, 2},
    {"0000001110", 14, 1},    {"0000001101", 15, 1},    {"0000001000", 16, 1},    {"000000011101", 0, 8},
    {"000000011000", 0, 9},   {"000000010011", 0, 10},  {"000000010000", 0, 11},  {"000000011011", 1, 5},
    {"000000010100", 2, 4},   {"000000011100", 3, 3},   {"000000010010", 4, 3},   {"000000011110", 6, 2},
    {"000000010101", 7, 2},   {"000000010001", 8, 2},   {"000000011111", 17, 1},  {"000000011010", 18, 1},
    {"000000011001", 19, 1},  {"000000010111", 20, 1},  {"000000010110", 21, 1},  {"0000000011010", 0, 12},
    {"0000000011001", 0, 13}, {"0000000011000", 0, 14}, {"0000000010111", 0, 15}, {"0000000010110", 1, 6},
    {"0000000010101", 1, 7},  {"0000000010100", 2, 5},  {"0000000010011", 3, 4},  {"0000000010010", 5, 3},
    {"0000000010001", 9, 2},  {"0000000010000", 10, 2}, {"0000000011111", 22, 1}, {"0000000011110", 23, 1},
    {"0000000011101", 24, 1}, {"0000000011100", 25, 1}, {"0000000011011", 26, 1}, {"00000000011111", 0, 16},
    {"00000000011110", 0, 17}, {"00000000011101", 0, 18}, {"00000000011100", 0, 19}, {"00000000011011", 0, 20},
    {"00000000011010", 0, 21}, {"00000000011001", 0, 22}, {"00000000011000", 0, 23}, {"00000000010111", 0, 24},
    {"00000000010110", 0, 25}, {"00000000010101", 0, 26}, {"00000000010100", 0, 27}, {"00000000010011", 0, 28},
    {"00000000010010", 0, 29}, {"00000000010001", 0, 30}, {"00000000010000", 0, 31}, {"000000000011000", 0, 32},
    {"000000000010111", 0, 33}, {"000000000010110", 0, 34}, {"000000000010101", 0, 35}, {"000000000010100", 0, 36},
    {"000000000010011", 0, 37}, {"000000000010010", 0, 38}, {"000000000010001", 0, 39}, {"000000000010000", 0, 40},
    {"000000000011111", 1, 8}, {"000000000011110", 1, 9}, {"000000000011101", 1, 10}, {"000000000011100", 1, 11},
    {"000000000011011", 1, 12}, {"000000000011010", 1, 13}, {"000000000011001", 1, 14}, {"0000000000010011", 1, 15},
    {"0000000000010010", 1, 16}, {"0000000000010001", 1, 17}, {"0000000000010000", 1, 18}, {"0000000000010100", 6, 3},
    {"0000000000011010", 11, 2}, {"0000000000011001", 12, 2}, {"0000000000011000", 13, 2}, {"0000000000010111", 14, 2},
    {"0000000000010110", 15, 2}, {"0000000000010101", 16, 2}, {"0000000000011111", 27, 1}, {"0000000000011110", 28, 1},
    {"0000000000011101", 29, 1}, {"0000000000011100", 30, 1}, {"0000000000011011", 31, 1}};

// Gives the code as a number and its length separately, as the number alone loses the leading
// zeros: "00101" yields 5 with length 5.
unsigned BitsOf(const char* s, int* length) {
  unsigned v = 0;
  *length = static_cast<int>(std::strlen(s));
  for (const char* p = s; *p; ++p) v = (v << 1) | static_cast<unsigned>(*p == '1');
  return v;
}

// Every index whose top bits are the code gets the entry.
template <typename Entry>
void Fill(Entry* table, int index_bits, unsigned code, int length, Entry entry) {
  // The length must not exceed index_bits, or the shift count goes negative. With an 11-bit index,
  // the code 0011 leaves 7 free bits and fills slots 384 to 511.
  int free_bits = index_bits - length;
  unsigned first = code << free_bits;
  for (unsigned i = 0; i < (1u << free_bits); ++i) table[first + i] = entry;
}

// Slots that no code reaches keep the zero length from the memset in Build, which is how a reader
// recognises an invalid code.
template <size_t N>
void FillCodes(VlcEntry* table, int index_bits, const Code (&codes)[N]) {
  for (const Code& c : codes) {
    int length;
    unsigned bits = BitsOf(c.bits, &length);
    Fill(table, index_bits, bits, length, VlcEntry{static_cast<int8_t>(c.value), static_cast<uint8_t>(length)});
  }
}

// A coefficient code into the table that its leading bits select.
void FillDct(VlcTables* t, const char* bits, uint8_t run, uint8_t level) {
  int length;
  unsigned code = BitsOf(bits, &length);
  DctEntry e{run, level, static_cast<uint8_t>(length), 0};
  // Codes of up to 8 bits go into the byte table: "0100" shifts to 64 and fills slots 64 to 79.
  // Slots 0 to 3 are prefixes of longer codes and stay out of it. The length test has to come
  // first, because a longer code would make the shift count negative.
  if (length <= 8 && (code << (8 - length)) >= 4) {
    Fill(t->dct_next, 8, code, length, e);
    return;
  }
  // The first 8 bits are the top byte, which picks the long table.
  unsigned top = code >> (length - 8);
  // What remains after the top byte indexes the long table. For "000000011101" the top byte is 1
  // and the rest is 1101, so run 0, level 8 lands in dct_long1[13].
  unsigned rest = code & ((1u << (length - 8)) - 1);
  int rest_bits = length - 8;
  // These codes have 13 to 16 bits, so the rest is 5 to 8 bits long; a 13-bit code fills 8 slots
  // and a 16-bit code just one.
  if (top == 0) {
    Fill(t->dct_long0, 8, rest, rest_bits, e);
  } else if (top == 1) {
    // The codes with top byte 1 are 12 bits long, so each takes exactly one of the 16 slots.
    Fill(t->dct_long1, 4, rest, rest_bits, e);
  } else {
    // Top bytes 2 and 3: indexed by the top byte's low bit and 2 more bits.
    Fill(t->dct_long23, 3, ((top & 1) << rest_bits) | rest, rest_bits + 1, e);
  }
}

VlcTables Build() {
  VlcTables t;
  // Zero length is the mark of an invalid code, so this has to precede the fills.
  std::memset(&t, 0, sizeof t);
  FillCodes(t.address, 11, kAddressCodes);
  FillCodes(t.type_p, 6, kTypePCodes);
  FillCodes(t.type_b, 6, kTypeBCodes);
  FillCodes(t.pattern, 9, kPatternCodes);
  FillCodes(t.dc_luma, 9, kDcLumaCodes);
  FillCodes(t.dc_chroma, 10, kDcChromaCodes);
  // Motion value 0 is the single bit 1 with no sign behind it, hence its own fill of slots 1024 to
  // 2047 instead of a place in kMotionCodes.
  Fill(t.motion, 11, 1u, 1, VlcEntry{0, 1});
  for (const Code& c : kMotionCodes) {
    int length;
    unsigned bits = BitsOf(c.bits, &length);
    // The sign bit is made part of the code, 0 for plus and 1 for minus. "01" gives +1 in slots
    // 512 to 767 and -1 in 768 to 1023, both with length 3. The longest codes reach 10 + 1 bits,
    // the full index width.
    Fill(t.motion, 11, bits << 1, length + 1, VlcEntry{static_cast<int8_t>(c.value), static_cast<uint8_t>(length + 1)});
    Fill(t.motion, 11, (bits << 1) | 1, length + 1,
         VlcEntry{static_cast<int8_t>(-c.value), static_cast<uint8_t>(length + 1)});
  }
  // A zeroed entry would read as run 0, so the long tables need an explicit mark. It must be set
  // before FillDct runs, or it would wipe the codes. Afterwards only slots 0 to 15 of dct_long0
  // still carry it.
  for (DctEntry& e : t.dct_long0) e = DctEntry{kDctInvalid, 0, 0, 0};
  for (DctEntry& e : t.dct_long1) e = DctEntry{kDctInvalid, 0, 0, 0};
  for (DctEntry& e : t.dct_long23) e = DctEntry{kDctInvalid, 0, 0, 0};
  for (const DctCode& c : kDctCodes) FillDct(&t, c.bits, static_cast<uint8_t>(c.run), static_cast<uint8_t>(c.level));
  Fill(t.dct_next, 8, 2u, 2, DctEntry{kDctEnd, 0, 2, 0});         // 10: end of block
  Fill(t.dct_next, 8, 1u, 6, DctEntry{kDctEscape, 0, 6, 0});      // 000001: escape
  // The copy has to come after the end and escape fills, so that both tables share the escape, and
  // before the next line, which changes the first table alone.
  std::memcpy(t.dct_first, t.dct_next, sizeof t.dct_first);
  // A block can't end before its first coefficient, so there a leading 1 is a complete code. This
  // overwrites slots 128 to 255, replacing both the end of block (10) and the longer form 11.
  Fill(t.dct_first, 8, 1u, 1, DctEntry{0, 1, 1, 0});              // 1s: run 0, level 1
  // The ten-bit tables from the byte tables: codes whose top byte is 4 or
  // more and that, with their sign, fit in ten bits.
  for (int pass = 0; pass < 2; ++pass) {
    const DctEntry* bytes = pass == 0 ? t.dct_first : t.dct_next;
    DctFast* fast = pass == 0 ? t.dct_fast_first : t.dct_fast_next;
    for (unsigned x = 0; x < 1024; ++x) {
      // The upper 8 of the 10 index bits select the byte entry; the lower 2 leave room for the
      // sign after an 8-bit code.
      DctEntry e = bytes[x >> 2];
      DctFast f{kDctFastLong, 0, 0, 0};
      // Slots 0 to 3 of the byte tables hold no code. The codes behind them have at least 10 bits,
      // 11 with the sign, so the reader is sent to the long tables.
      if ((x >> 2) < 4) {
        // long code: kept as is
      } else if (e.run == kDctEnd) {
        // The end of block has no sign bit, so its length stays 2.
        f = DctFast{kDctFastEnd, 2, 0, 0};
      } else if (e.run == kDctEscape) {
        f = DctFast{kDctFastEscape, 6, 0, 0};
      } else if (e.run < kDctEscape && e.length + 1 <= 10) {
        // The bit right after the code is the sign. For x = 0100100000 the code is 0100 (run 0,
        // level 2) and the next bit is 1, which gives kind 1, length 5 and level 2 + 8 = 10.
        f = DctFast{static_cast<uint8_t>(e.run + 1), static_cast<uint8_t>(e.length + 1),
                    static_cast<uint8_t>(e.level + 8 * ((x >> (9 - e.length)) & 1)), 0};
      }
      fast[x] = f;
    }
  }
  return t;
}

}  // namespace

// The object lives until the program ends, so a caller may keep its address.
const VlcTables& Vlc() {
  // Built once, by whichever player starts first; read-only after that.
  static const VlcTables tables = Build();
  return tables;
}

}  // namespace movara::detail
