// The LogLuv codec. Rows are decoded into a translation buffer of encoded
// words (or straight into the caller's buffer when the caller works in the
// stored form) and converted from there; encoding runs the other way. Every
// decode checks the row against the buffer it fills and the input it has, so
// a cut or damaged plane ends with an error, never outside a buffer.
#include "codecs/logluv.h"

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "codecs/logluv_uv_table.h"

namespace brennic::detail {
namespace {

// Tag numbers above 65535 do not fit the 16-bit tag field of a TIFF directory entry, so these two
// can only be used in calls and do not reach a file.
constexpr uint32_t kTagDataFmt = 65560;
constexpr uint32_t kTagEncode = 65561;
constexpr uint16_t kPhotometricLogL = 32844;
constexpr uint16_t kPhotometricLogLuv = 32845;

// The form of the caller's pixels, not of the file. kUnknown asks the set-up to guess it from the
// directory. The stored form is k16Bit for LogL rows and kRaw for LogLuv rows; with LogLuv, k16Bit
// means three separate 16-bit samples.
enum DataFormat : int { kUnknown = -1, kFloat = 0, k16Bit = 1, kRaw = 2, k8Bit = 3 };

// The chromaticity of X = Y = Z: the sum X + 15Y + 3Z is 19, so u' = 4/19 and v' = 9/19. It stands
// in where a pixel is black or its colour index cannot be decoded.
constexpr double kUNeutral = 0.210526316;
constexpr double kVNeutral = 0.473684211;
// Steps per unit of u' and v' in the 32-bit form. Eight bits reach 256 / 410, about 0.624; the
// encoder from XYZ holds larger values at 255.
constexpr double kUvScale = 410.0;
constexpr int kMinRun = 4;       // shorter repeats are cheaper as literals
constexpr int kMaxRun = 129;     // code 255
// A literal's code byte is its count, so it must stay below 128. Codes from 128 up mean a run of
// code - 126 bytes: 128 is a run of 2 and 255 a run of 129.
constexpr int kMaxLiteral = 127;

const TIFFFieldDesc kLogLuvFields[] = {
    {kTagDataFmt, 0, 0, TIFF_TYPE_SHORT, 0, ArgInt, ArgNone, FIELD_BIT_NONE, 1, 0,
     const_cast<char*>("VantoLogDataFmt"), nullptr},
    {kTagEncode, 0, 0, TIFF_TYPE_SHORT, 0, ArgInt, ArgNone, FIELD_BIT_NONE, 1, 0,
     const_cast<char*>("VantoLogEncode"), nullptr},
};

struct LogLuvState;
// Converts `n` pixels between the translation buffer and the caller's.
using ConvertMethod = void (*)(LogLuvState* sp, uint8_t* user, size_t n);

// Codec state of one open file, reached through tif->codecState. It owns `translation`, and it
// keeps the tag methods that were installed before the codec's own, both to pass foreign tags on
// and to put them back at clean-up.
struct LogLuvState {
  int userFormat;
  int ditherMode;
  int userPixelBytes;
  uint8_t* translation;
  // Pixels of the current strip or tile, the limit RowWords checks. It may be less than
  // translationBytes allows, because a buffer that is large enough is kept when the set-up runs
  // again.
  size_t translationPixels;
  ConvertMethod convert;
  TIFFVGetMethod parentGetField;
  TIFFVSetMethod parentSetField;
  int scheme;
  size_t translationBytes;  // of `translation`
};

LogLuvState* State(TIFF* tif) { return static_cast<LogLuvState*>(tif->codecState); }

// Used when the caller works in the stored form: the row routines then read or write the caller's
// buffer directly, and nothing is left to convert.
void NoConvert(LogLuvState*, uint8_t*, size_t) {}

// Quantises with or without dithering. rand() spans [0, RAND_MAX].
int Quantise(double x, int em) {
  if (em == 0) return static_cast<int>(x);
  // Adds an even spread from -0.5 to 0.5 before cutting off the fraction. For x = 10.3 the sum
  // lies between 9.8 and 10.8, giving 9 about one time in five and 10 otherwise; without dithering
  // it is 10.
  return static_cast<int>(x + std::rand() * (1.0 / RAND_MAX) - 0.5);
}

// ---- Out-of-gamut colours: the nearest square by hue ----

constexpr int kSectors = 100;
// One colour index for each of the 100 hue sectors around the neutral point. It is written only by
// BuildOutOfGamutTable.
int g_oog_index[kSectors];

// Maps the angle around the neutral point from -pi..pi to the range 0 to 100, with angle 0 at 50.
// The factor just under one half keeps an angle of exactly pi below 100, so the truncated result
// is still a valid sector.
double SectorAngle(double u, double v) {
  return kSectors * 0.499999999 / M_PI * std::atan2(v - kVNeutral, u - kUNeutral) + kSectors / 2;
}

void BuildOutOfGamutTable() {
  double eps[kSectors];
  for (int i = 0; i < kSectors; ++i) {
    // A real distance from a sector's centre is at most 0.5, so 2.0 marks a sector that no square
    // has reached yet.
    eps[i] = 2.0;
    g_oog_index[i] = 0;
  }
  for (int vi = kLogLuvUvRowCount - 1; vi >= 0; --vi) {
    const LogLuvUvRow& row = kLogLuvUvRows[vi];
    const double va = kLogLuvUvVStart + (vi + 0.5) * kLogLuvUvSquare;
    // Only squares on the border of the gamut matter. The first and last rows are walked in full;
    // in the others a step of nus - 1 jumps from the last square straight to the first. A row of
    // one square needs step 1, as a step of 0 would not end the loop.
    const int ustep = (vi == kLogLuvUvRowCount - 1 || vi == 0 || row.nus - 1 <= 0) ? 1 : row.nus - 1;
    for (int ui = row.nus - 1; ui >= 0; ui -= ustep) {
      const double ua = row.ustart + (ui + 0.5) * kLogLuvUvSquare;
      const double a = SectorAngle(ua, va);
      const int i = static_cast<int>(a);
      if (i < 0 || i >= kSectors) continue;
      const double d = std::fabs(a - (i + 0.5));
      // Of the border squares in one sector, the one nearest the sector's middle angle wins. Its
      // index is the row's first index, ncum, plus its place in the row.
      if (d < eps[i]) {
        g_oog_index[i] = row.ncum + ui;
        eps[i] = d;
      }
    }
  }
  for (int i = 0; i < kSectors; ++i) {
    if (eps[i] <= 1.5) continue;
    // An empty sector copies the nearest filled one, searching both ways around the circle; from
    // sector 98, three steps forward is sector 1. Equal distances take the backward one. eps is
    // not updated here, so a copied value does not serve as a source for the next empty sector.
    int forward = 1, backward = 1;
    while (forward < kSectors / 2 && eps[(i + forward) % kSectors] >= 1.5) ++forward;
    while (backward < kSectors / 2 && eps[(i + kSectors - backward) % kSectors] >= 1.5) ++backward;
    g_oog_index[i] = forward < backward ? g_oog_index[(i + forward) % kSectors]
                                        : g_oog_index[(i + kSectors - backward) % kSectors];
  }
}

int OutOfGamutIndex(double u, double v) {
  // Built once per process, on first use; the initialisation is thread-safe.
  static const bool built = (BuildOutOfGamutTable(), true);
  (void)built;
  int i = static_cast<int>(SectorAngle(u, v));
  if (i < 0) i = 0;
  if (i >= kSectors) i = kSectors - 1;
  return g_oog_index[i];
}

// XYZ from luminance and chromaticity.
void XYZfromLuv(double y, double u, double v, float xyz[3]) {
  // Goes through the chromaticities x = 9u * s and y = 4v * s, then scales by luminance over y. It
  // divides by v, so v must not be 0; the 32-bit decoder's half step keeps it at 0.5 / 410 or
  // more.
  const double s = 1.0 / (6.0 * u - 16.0 * v + 12.0);
  const double x = 9.0 * u * s;
  const double yy = 4.0 * v * s;
  xyz[0] = static_cast<float>(x / yy * y);
  xyz[1] = static_cast<float>(y);
  xyz[2] = static_cast<float>((1.0 - x - yy) / yy * y);
}

// ---- Conversions between the translation buffer and the caller's form ----

void L16toY(LogLuvState* sp, uint8_t* user, size_t n) {
  auto* tp = reinterpret_cast<const int16_t*>(sp->translation);
  auto* yp = reinterpret_cast<float*>(user);
  // The word is signed here, so a negative luminance arrives sign-extended. LogL16toY looks at the
  // low 16 bits only, which makes that harmless.
  for (size_t i = 0; i < n; ++i) yp[i] = static_cast<float>(LogL16toY(tp[i]));
}

void L16toGrey(LogLuvState* sp, uint8_t* user, size_t n) {
  auto* tp = reinterpret_cast<const int16_t*>(sp->translation);
  for (size_t i = 0; i < n; ++i) {
    const double y = LogL16toY(tp[i]);
    // The square root acts as a gamma of 2: luminance 0.25 gives 256 * 0.5 = 128. The ends are
    // handled first, since 1.0 would give 256, which does not fit a byte.
    user[i] = y <= 0 ? 0 : y >= 1 ? 255 : static_cast<uint8_t>(256.0 * std::sqrt(y));
  }
}

void L16fromY(LogLuvState* sp, uint8_t* user, size_t n) {
  auto* tp = reinterpret_cast<int16_t*>(sp->translation);
  auto* yp = reinterpret_cast<const float*>(user);
  // The code can be as large as 0xFFFF; the cast keeps its 16 bits, with the sign of the luminance
  // in the top one.
  for (size_t i = 0; i < n; ++i) tp[i] = static_cast<int16_t>(LogL16fromY(yp[i], sp->ditherMode));
}

// One body for both word layouts; the template argument decides whether a word is read as 24-bit
// or 32-bit LogLuv. It writes three floats per pixel, the 12 user bytes that LogLuvInitState sets.
template <void (*ToXYZ)(uint32_t, float*)>
void LuvToXYZ(LogLuvState* sp, uint8_t* user, size_t n) {
  auto* tp = reinterpret_cast<const uint32_t*>(sp->translation);
  auto* xyz = reinterpret_cast<float*>(user);
  for (size_t i = 0; i < n; ++i) ToXYZ(tp[i], xyz + 3 * i);
}

template <void (*ToXYZ)(uint32_t, float*)>
void LuvToRGB(LogLuvState* sp, uint8_t* user, size_t n) {
  auto* tp = reinterpret_cast<const uint32_t*>(sp->translation);
  for (size_t i = 0; i < n; ++i) {
    float xyz[3];
    ToXYZ(tp[i], xyz);
    LogLuvXYZtoRGB24(xyz, user + 3 * i);
  }
}

template <uint32_t (*FromXYZ)(const float*, int)>
void LuvFromXYZ(LogLuvState* sp, uint8_t* user, size_t n) {
  auto* tp = reinterpret_cast<uint32_t*>(sp->translation);
  auto* xyz = reinterpret_cast<const float*>(user);
  for (size_t i = 0; i < n; ++i) tp[i] = FromXYZ(xyz + 3 * i, sp->ditherMode);
}

// 16-bit Luv: the LogL16 word, then u' and v' times 2^15.
void Luv24toLuv48(LogLuvState* sp, uint8_t* user, size_t n) {
  auto* tp = reinterpret_cast<const uint32_t*>(sp->translation);
  auto* luv = reinterpret_cast<int16_t*>(user);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t p = tp[i];
    // L10 sits in bits 14..23: four LogL16 steps per L10 step, offset to
    // the same luminance (13312) plus half a step.
    luv[3 * i] = static_cast<int16_t>(((p >> 12) & 0xFFC) + 13314);
    double u, v;
    // Fourteen bits can hold more values than there are colour squares. An index past the last
    // square is shown as neutral, and the row goes on.
    if (LogLuvUvDecode(&u, &v, static_cast<int>(p & 0x3FFF)) < 0) {
      u = kUNeutral;
      v = kVNeutral;
    }
    luv[3 * i + 1] = static_cast<int16_t>(u * 32768.0);
    luv[3 * i + 2] = static_cast<int16_t>(v * 32768.0);
  }
}

void Luv24fromLuv48(LogLuvState* sp, uint8_t* user, size_t n) {
  auto* tp = reinterpret_cast<uint32_t*>(sp->translation);
  auto* luv = reinterpret_cast<const int16_t*>(user);
  for (size_t i = 0; i < n; ++i) {
    const int lq = luv[3 * i];
    int le;
    // The inverse of the mapping in Luv24toLuv48. A word with L10 = 768 became 768 * 4 + 13314 =
    // 16386, and (16386 - 13314) >> 2 is 768 again. Values at or below the offset become 0, and
    // those 4096 or more above it become 1023.
    if (lq <= 13314) {
      le = 0;
    } else if (lq >= (1 << 12) + 13314) {
      le = 0x3FF;
    } else if (sp->ditherMode == 0) {
      le = (lq - 13314) >> 2;
    } else {
      le = Quantise(0.25 * (lq - 13314), sp->ditherMode);
    }
    // Adding 0.5 takes the middle of each 16-bit step, which makes up for the fraction cut off
    // when the sample was made.
    int ce = LogLuvUvEncode((luv[3 * i + 1] + 0.5) / 32768.0, (luv[3 * i + 2] + 0.5) / 32768.0, sp->ditherMode);
    if (ce < 0) ce = LogLuvUvEncode(kUNeutral, kVNeutral, 0);
    tp[i] = static_cast<uint32_t>(le) << 14 | static_cast<uint32_t>(ce);
  }
}

void Luv32toLuv48(LogLuvState* sp, uint8_t* user, size_t n) {
  auto* tp = reinterpret_cast<const uint32_t*>(sp->translation);
  auto* luv = reinterpret_cast<int16_t*>(user);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t p = tp[i];
    luv[3 * i] = static_cast<int16_t>(p >> 16);
    // The half step puts the value in the middle of its square, so that it survives a round trip:
    // byte 86 becomes 86.5 / 410 * 32768 = 6913, and Luv32fromLuv48 gets 6913 * 410 >> 15 = 86
    // back.
    luv[3 * i + 1] = static_cast<int16_t>((((p >> 8) & 0xFF) + 0.5) / kUvScale * 32768.0);
    luv[3 * i + 2] = static_cast<int16_t>(((p & 0xFF) + 0.5) / kUvScale * 32768.0);
  }
}

void Luv32fromLuv48(LogLuvState* sp, uint8_t* user, size_t n) {
  auto* tp = reinterpret_cast<uint32_t*>(sp->translation);
  auto* luv = reinterpret_cast<const int16_t*>(user);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t l = static_cast<uint16_t>(luv[3 * i]);
    uint32_t ue, ve;
    if (sp->ditherMode == 0) {
      ue = (static_cast<uint32_t>(luv[3 * i + 1] * 410) >> 15) & 0xFF;
      ve = (static_cast<uint32_t>(luv[3 * i + 2] * 410) >> 15) & 0xFF;
    } else {
      ue = static_cast<uint32_t>(Quantise(luv[3 * i + 1] * kUvScale / 32768.0, 1)) & 0xFF;
      ve = static_cast<uint32_t>(Quantise(luv[3 * i + 2] * kUvScale / 32768.0, 1)) & 0xFF;
    }
    tp[i] = l << 16 | ue << 8 | ve;
  }
}

// ---- Rows ----

void ReportShortRow(TIFF* tif, const char* module, size_t missing) {
  TIFFErrorExt(tif->clientData, module, "Not enough data at row %lu (short %" PRId64 " pixels)",
               static_cast<unsigned long>(tif->currentRow), static_cast<int64_t>(missing));
}

// Decodes `planes` run-length coded byte planes (most significant first) of
// `n` pixels into `words` of `width` bytes.
template <typename Word>
bool DecodePlanes(TIFF* tif, Word* words, size_t n, int planes, const char* module) {
  const uint8_t* bp = tif->rawCursor;
  int64_t cc = tif->rawCount;
  // The planes are ORed into the words one after another, so the words must start at zero; the
  // caller's buffer may hold old data.
  std::memset(words, 0, n * sizeof(Word));
  for (int plane = planes - 1; plane >= 0; --plane) {
    const int shift = 8 * plane;
    size_t i = 0;
    while (cc > 0 && i < n) {
      const unsigned code = *bp++;
      --cc;
      if (code >= 128) {
        // A run code at the very end of the input has no value byte. Leaving the loop here sends
        // the row to the short-row report below.
        if (cc < 1) break;
        const Word b = static_cast<Word>(static_cast<uint32_t>(*bp++) << shift);
        --cc;
        // Code 131 repeats the next byte 5 times. A run that goes past the row is cut at n and its
        // rest dropped; the next plane begins with a new code, as the encoder does not let a run
        // or literal cross planes.
        for (unsigned rc = code - 126; rc > 0 && i < n; --rc) words[i++] |= b;
      } else {
        for (unsigned rc = code; rc > 0 && cc > 0 && i < n; --rc, --cc)
          words[i++] |= static_cast<Word>(static_cast<uint32_t>(*bp++) << shift);
      }
    }
    if (i != n) {
      ReportShortRow(tif, module, n - i);
      // The input position is stored on failure too, so that the file state agrees with the bytes
      // already taken.
      tif->rawCursor = const_cast<uint8_t*>(bp);
      tif->rawCount = static_cast<int32_t>(cc);
      return false;
    }
  }
  tif->rawCursor = const_cast<uint8_t*>(bp);
  tif->rawCount = static_cast<int32_t>(cc);
  return true;
}

// Whole pixels in the caller's byte count; a part of a pixel at the end is ignored. userPixelBytes
// is 0 until a set-up has run, and the answer is then 0 rather than a division by zero.
size_t PixelsOf(LogLuvState* sp, int32_t occ) {
  return occ > 0 && sp->userPixelBytes > 0 ? static_cast<size_t>(occ) / static_cast<size_t>(sp->userPixelBytes) : 0;
}

// Where a row of `bytes` user bytes is decoded to (or encoded from): the
// caller's buffer when the user format is the `stored` one, else the
// translation buffer; null after reporting that buffer too short. *n gets
// the row's pixels.
template <typename Word>
Word* RowWords(TIFF* tif, uint8_t* user, int32_t bytes, DataFormat stored, const char* module, size_t* n) {
  LogLuvState* sp = State(tif);
  *n = PixelsOf(sp, bytes);
  // In the stored form one word is exactly one user pixel, so n words fill no more than the byte
  // count given. The translation buffer is not used, and its size need not be checked.
  if (sp->userFormat == stored) return reinterpret_cast<Word*>(user);
  if (*n > sp->translationPixels) {
    TIFFErrorExt(tif->clientData, module, "Translation buffer too short");
    return nullptr;
  }
  return reinterpret_cast<Word*>(sp->translation);
}

// The rows stored as run-length coded byte planes (LogL 16-bit, LogLuv 32-bit).
template <typename Word, int kPlanes>
int DecodeRunPlanes(TIFF* tif, uint8_t* op, int32_t occ, DataFormat stored, const char* module) {
  size_t n = 0;
  Word* words = RowWords<Word>(tif, op, occ, stored, module, &n);
  if (words == nullptr || !DecodePlanes(tif, words, n, kPlanes, module)) return 0;
  LogLuvState* sp = State(tif);
  // Runs only once the whole row has been decoded. When `words` is the caller's own buffer, the
  // set-up has installed NoConvert, so the pixels are not touched twice.
  sp->convert(sp, op, n);
  return 1;
}

int LogL16Decode(TIFF* tif, uint8_t* op, int32_t occ, uint16_t) {
  return DecodeRunPlanes<int16_t, 2>(tif, op, occ, k16Bit, "LogL16Decode");
}

int LogLuvDecode32(TIFF* tif, uint8_t* op, int32_t occ, uint16_t) {
  return DecodeRunPlanes<uint32_t, 4>(tif, op, occ, kRaw, "LogLuvDecode32");
}

int LogLuvDecode24(TIFF* tif, uint8_t* op, int32_t occ, uint16_t) {
  size_t n = 0;
  uint32_t* words = RowWords<uint32_t>(tif, op, occ, kRaw, "LogLuvDecode24", &n);
  if (words == nullptr) return 0;
  const uint8_t* bp = tif->rawCursor;
  int64_t cc = tif->rawCount;
  size_t i = 0;
  // The 24-bit form has no run lengths: each pixel is three bytes, highest first, put together by
  // shifts and so independent of the host's byte order. One or two bytes left over do not make a
  // pixel and count as a short row.
  for (; i < n && cc >= 3; ++i, bp += 3, cc -= 3)
    words[i] = static_cast<uint32_t>(bp[0]) << 16 | static_cast<uint32_t>(bp[1]) << 8 | bp[2];
  tif->rawCursor = const_cast<uint8_t*>(bp);
  tif->rawCount = static_cast<int32_t>(cc);
  if (i != n) {
    ReportShortRow(tif, "LogLuvDecode24", n - i);
    return 0;
  }
  LogLuvState* sp = State(tif);
  sp->convert(sp, op, n);
  return 1;
}

// Output space for `need` bytes; flushes the raw buffer when there is less.
bool Reserve(TIFF* tif, uint8_t*& op, int64_t need) {
  // `op` is a reference because a flush moves it back to the start of the buffer. Callers must go
  // on with the updated pointer. rawCount is set first, so that the flush finds the number of
  // bytes written so far.
  if (tif->rawBuf + tif->rawBufSize - op >= need) return true;
  tif->rawCount = static_cast<int32_t>(op - tif->rawBuf);
  if (!FlushRawBuffer(tif)) return false;
  op = tif->rawBuf;
  // An empty buffer can still be smaller than the request, and writing would then pass its end.
  if (tif->rawBufSize < need) {
    TIFFErrorExt(tif->clientData, "LogLuvEncode", "Raw buffer too small for VantoLog data");
    return false;
  }
  return true;
}

template <typename Word>
bool EncodePlanes(TIFF* tif, const Word* words, size_t n, int planes) {
  uint8_t* op = tif->rawCursor;
  for (int plane = planes - 1; plane >= 0; --plane) {
    const int shift = 8 * plane;
    // Widening a negative int16_t fills the upper bits with ones; the cast to uint8_t drops them
    // again.
    auto byte = [&](size_t k) { return static_cast<uint8_t>(static_cast<uint32_t>(words[k]) >> shift); };
    size_t i = 0;
    while (i < n) {
      // Four bytes cover the short run written below, which has no check of its own. Literals and
      // long runs reserve their space separately.
      if (!Reserve(tif, op, 4)) return false;
      // The next run of at least kMinRun equal bytes, from i on.
      size_t beg = i, rc = 0;
      while (beg < n) {
        rc = 1;
        const uint8_t b = byte(beg);
        while (rc < static_cast<size_t>(kMaxRun) && beg + rc < n && byte(beg + rc) == b) ++rc;
        if (rc >= static_cast<size_t>(kMinRun)) break;
        // A run shorter than kMinRun is stepped over and stays between i and beg, where it is
        // later sent with the literals. If no long run turns up, beg ends at n and the rest of the
        // plane has only short stretches.
        beg += rc;
      }
      if (beg >= n) {
        beg = n;
        rc = 0;
      }
      // A stretch of 2 or 3 equal bytes before the run goes as a short run.
      if (beg - i > 1 && beg - i < static_cast<size_t>(kMinRun)) {
        bool same = true;
        for (size_t k = i + 1; k < beg; ++k) same = same && byte(k) == byte(i);
        // The bytes 5 5 9 9 9 9 show the gain: beg is 2 and rc is 4, so the output is 128 5, then
        // 130 9. As literals the two fives would take three bytes.
        if (same) {
          *op++ = static_cast<uint8_t>(126 + (beg - i));
          *op++ = byte(i);
          i = beg;
        }
      }
      while (i < beg) {
        // Long stretches are split: 300 bytes go out as literals of 127, 127 and 46, each with its
        // own count byte.
        const size_t len = beg - i > static_cast<size_t>(kMaxLiteral) ? kMaxLiteral : beg - i;
        if (!Reserve(tif, op, static_cast<int64_t>(len) + 3)) return false;
        *op++ = static_cast<uint8_t>(len);
        for (size_t k = 0; k < len; ++k) *op++ = byte(i++);
      }
      if (rc >= static_cast<size_t>(kMinRun)) {
        if (!Reserve(tif, op, 2)) return false;
        *op++ = static_cast<uint8_t>(126 + rc);
        *op++ = byte(beg);
        i = beg + rc;
      }
    }
  }
  // Count and cursor are written back once the row is complete; until then `op` alone tells where
  // the output ends.
  tif->rawCount = static_cast<int32_t>(op - tif->rawBuf);
  tif->rawCursor = op;
  return true;
}

// The row of an encode call, its words made from the caller's pixels unless
// they are stored as given.
template <typename Word>
Word* EncoderWords(TIFF* tif, uint8_t* bp, int32_t cc, DataFormat stored, const char* module, size_t* n) {
  Word* words = RowWords<Word>(tif, bp, cc, stored, module, n);
  LogLuvState* sp = State(tif);
  // The whole row is converted before any byte of it is encoded, because the encoder walks over
  // the words once for each plane.
  if (words != nullptr && sp->userFormat != stored) sp->convert(sp, bp, *n);
  return words;
}

template <typename Word, int kPlanes>
int EncodeRunPlanes(TIFF* tif, uint8_t* bp, int32_t cc, DataFormat stored, const char* module) {
  size_t n = 0;
  Word* words = EncoderWords<Word>(tif, bp, cc, stored, module, &n);
  if (words == nullptr) return -1;
  // Encoders answer 1 or -1 and decoders 1 or 0; the row loops below test for exactly these
  // values.
  return EncodePlanes(tif, words, n, kPlanes) ? 1 : -1;
}

int LogL16Encode(TIFF* tif, uint8_t* bp, int32_t cc, uint16_t) {
  return EncodeRunPlanes<int16_t, 2>(tif, bp, cc, k16Bit, "LogL16Encode");
}

int LogLuvEncode32(TIFF* tif, uint8_t* bp, int32_t cc, uint16_t) {
  return EncodeRunPlanes<uint32_t, 4>(tif, bp, cc, kRaw, "LogLuvEncode32");
}

int LogLuvEncode24(TIFF* tif, uint8_t* bp, int32_t cc, uint16_t) {
  size_t n = 0;
  uint32_t* words = EncoderWords<uint32_t>(tif, bp, cc, kRaw, "LogLuvEncode24", &n);
  if (words == nullptr) return -1;
  uint8_t* op = tif->rawCursor;
  for (size_t i = 0; i < n; ++i) {
    // Space is asked for three bytes at a time, so a flush falls between pixels and does not split
    // one.
    if (!Reserve(tif, op, 3)) return -1;
    *op++ = static_cast<uint8_t>(words[i] >> 16);
    *op++ = static_cast<uint8_t>(words[i] >> 8);
    *op++ = static_cast<uint8_t>(words[i]);
  }
  tif->rawCount = static_cast<int32_t>(op - tif->rawBuf);
  tif->rawCursor = op;
  return 1;
}

int32_t RowBytes(TIFF* tif) { return (tif->flags & HF_TILED) ? TIFFTileRowSize(tif) : tif->scanlineSize; }

// Strips and tiles go row by row through the row routine installed at setup.
int DecodeByRows(TIFF* tif, uint8_t* op, int32_t occ, uint16_t sample) {
  const int32_t row = RowBytes(tif);
  // A row size of 0 would leave occ unchanged, and the loop would not end.
  if (row <= 0) return 0;
  for (; occ > 0; occ -= row, op += row)
    if (tif->decodeRow(tif, op, occ < row ? occ : row, sample) <= 0) return 0;
  return 1;
}

int EncodeByRows(TIFF* tif, uint8_t* bp, int32_t cc, uint16_t sample) {
  const int32_t row = RowBytes(tif);
  if (row <= 0) return -1;
  // The last call gets what remains when cc is not a multiple of the row size.
  for (; cc > 0; cc -= row, bp += row)
    if (tif->encodeRow(tif, bp, cc < row ? cc : row, sample) != 1) return -1;
  return 1;
}

// ---- Set-up ----

int GuessLogLFormat(const TIFFDirValues& d) {
  // Any combination not listed yields kUnknown, which LogL16InitState turns into an error.
  if (d.samplesPerPixel != 1) return kUnknown;
  const int f = d.sampleFormat;
  if (d.bitsPerSample == 32 && f == TIFF_SAMPLE_FORMAT_IEEEFP) return kFloat;
  if (d.bitsPerSample == 16 &&
      (f == TIFF_SAMPLE_FORMAT_VOID || f == TIFF_SAMPLE_FORMAT_INT || f == TIFF_SAMPLE_FORMAT_UINT))
    return k16Bit;
  if (d.bitsPerSample == 8 && (f == TIFF_SAMPLE_FORMAT_VOID || f == TIFF_SAMPLE_FORMAT_UINT)) return k8Bit;
  return kUnknown;
}

int GuessLogLuvFormat(const TIFFDirValues& d) {
  const int f = d.sampleFormat;
  int guess = kUnknown;
  if (d.bitsPerSample == 32 && f == TIFF_SAMPLE_FORMAT_IEEEFP) {
    guess = kFloat;
  } else if (d.bitsPerSample == 32 &&
             (f == TIFF_SAMPLE_FORMAT_VOID || f == TIFF_SAMPLE_FORMAT_UINT || f == TIFF_SAMPLE_FORMAT_INT)) {
    guess = kRaw;
  } else if (d.bitsPerSample == 16 &&
             (f == TIFF_SAMPLE_FORMAT_VOID || f == TIFF_SAMPLE_FORMAT_INT || f == TIFF_SAMPLE_FORMAT_UINT)) {
    guess = k16Bit;
  } else if (d.bitsPerSample == 8 && (f == TIFF_SAMPLE_FORMAT_VOID || f == TIFF_SAMPLE_FORMAT_UINT)) {
    guess = k8Bit;
  }
  // 32-bit integers are packed words that hold luminance and colour together, so they need one
  // sample per pixel; the other forms need three.
  if (guess == kRaw) return d.samplesPerPixel == 1 ? kRaw : kUnknown;
  if (guess != kUnknown && d.samplesPerPixel != 3) return kUnknown;
  return guess;
}

bool AllocateTranslation(TIFF* tif, LogLuvState* sp, size_t word_bytes, const char* module) {
  const TIFFDirValues& d = tif->dir;
  uint64_t pixels;
  if (tif->flags & HF_TILED) {
    pixels = static_cast<uint64_t>(d.tileWidth) * d.tileLength;
  } else {
    // RowsPerStrip may be larger than the image, even the largest 32-bit value for a single strip,
    // so it is limited to the image length.
    const uint32_t rows = d.rowsPerStrip < d.imageLength ? d.rowsPerStrip : d.imageLength;
    pixels = static_cast<uint64_t>(d.imageWidth) * rows;
  }
  const uint64_t bytes = pixels * word_bytes;
  // Dividing back detects an overflow of the multiplication. The upper limit comes from the cast
  // to int32_t in the allocation call. A strip of 1000 by 16 LogLuv pixels needs 64000 bytes.
  if (pixels == 0 || bytes / word_bytes != pixels || bytes > 0x7FFFFFFFull) {
    TIFFErrorExt(tif->clientData, module, "No space for VantoLog translation buffer");
    return false;
  }
  if (sp->translation == nullptr || sp->translationBytes < bytes) {
    // The old contents are not copied, since every row fills the buffer anew. After a failed
    // allocation the pointer is null and the size 0, so clean-up and a later set-up still work.
    _TIFFfree(sp->translation);
    sp->translation = static_cast<uint8_t*>(_TIFFmalloc(static_cast<int32_t>(bytes)));
    sp->translationBytes = sp->translation != nullptr ? static_cast<size_t>(bytes) : 0;
    if (sp->translation == nullptr) {
      TIFFErrorExt(tif->clientData, module, "No space for VantoLog translation buffer");
      return false;
    }
  }
  sp->translationPixels = static_cast<size_t>(pixels);
  return true;
}

bool LogL16InitState(TIFF* tif, LogLuvState* sp) {
  // Guesses only when the caller has not chosen a form. The result is stored, so a later set-up
  // keeps it and reading the tag returns it.
  if (sp->userFormat == kUnknown) sp->userFormat = GuessLogLFormat(tif->dir);
  switch (sp->userFormat) {
    case kFloat: sp->userPixelBytes = 4; break;
    case k16Bit: sp->userPixelBytes = 2; break;
    case k8Bit: sp->userPixelBytes = 1; break;
    default:
      TIFFErrorExt(tif->clientData, "LogL16InitState", "No support for converting user data format to LogL");
      return false;
  }
  return AllocateTranslation(tif, sp, 2, "LogL16InitState");
}

bool LogLuvInitState(TIFF* tif, LogLuvState* sp) {
  // One word holds luminance and both colour values of a pixel, so its samples cannot be kept in
  // separate planes.
  if (tif->dir.planarConfig != TIFF_PLANAR_CONTIG) {
    TIFFErrorExt(tif->clientData, "LogLuvInitState", "VantoLog compression cannot handle non-contiguous data");
    return false;
  }
  if (sp->userFormat == kUnknown) sp->userFormat = GuessLogLuvFormat(tif->dir);
  switch (sp->userFormat) {
    case kFloat: sp->userPixelBytes = 12; break;
    case k16Bit: sp->userPixelBytes = 6; break;
    case kRaw: sp->userPixelBytes = 4; break;
    case k8Bit: sp->userPixelBytes = 3; break;
    default:
      TIFFErrorExt(tif->clientData, "LogLuvInitState", "No support for converting user data format to LogLuv");
      return false;
  }
  return AllocateTranslation(tif, sp, 4, "LogLuvInitState");
}

void BadPhotometric(TIFF* tif, const char* module) {
  TIFFErrorExt(tif->clientData, module, "Inappropriate photometric interpretation %d for VantoLog compression; %s",
               static_cast<int>(tif->dir.photometric), "must be either LogLUV or LogL");
}

// Chooses the row decoder and the converter together; they must match in word size and stored
// form. With LogL photometric the rows are 16-bit planes under either scheme, and the 24-bit
// choice affects LogLuv alone.
int LogLuvSetupDecode(TIFF* tif) {
  LogLuvState* sp = State(tif);
  const bool is24 = sp->scheme == TIFF_COMPRESSION_VANTOLOG24;
  // The decoders assemble words from bytes by shifts, so the result is already in host byte order
  // and must not be swapped afterwards.
  tif->postDecode = PostDecodeNone;
  switch (tif->dir.photometric) {
    case kPhotometricLogL:
      if (!LogL16InitState(tif, sp)) return 0;
      tif->decodeRow = LogL16Decode;
      sp->convert = sp->userFormat == kFloat ? L16toY : sp->userFormat == k8Bit ? L16toGrey : NoConvert;
      return 1;
    case kPhotometricLogLuv:
      if (!LogLuvInitState(tif, sp)) return 0;
      tif->decodeRow = is24 ? LogLuvDecode24 : LogLuvDecode32;
      switch (sp->userFormat) {
        case kFloat: sp->convert = is24 ? LuvToXYZ<LogLuv24toXYZ> : LuvToXYZ<LogLuv32toXYZ>; break;
        case k16Bit: sp->convert = is24 ? Luv24toLuv48 : Luv32toLuv48; break;
        case k8Bit: sp->convert = is24 ? LuvToRGB<LogLuv24toXYZ> : LuvToRGB<LogLuv32toXYZ>; break;
        // Only kRaw gets here, as LogLuvInitState has refused every other value.
        default: sp->convert = NoConvert; break;
      }
      return 1;
    default:
      BadPhotometric(tif, "LogLuvSetupDecode");
      return 0;
  }
}

int LogLuvSetupEncode(TIFF* tif) {
  LogLuvState* sp = State(tif);
  const bool is24 = sp->scheme == TIFF_COMPRESSION_VANTOLOG24;
  // The writer would put the caller's samples into the file's byte order;
  // the codec converts them itself.
  tif->postDecode = PostDecodeNone;
  switch (tif->dir.photometric) {
    case kPhotometricLogL:
      if (!LogL16InitState(tif, sp)) return 0;
      tif->encodeRow = LogL16Encode;
      if (sp->userFormat == kFloat) {
        sp->convert = L16fromY;
      } else if (sp->userFormat == k16Bit) {
        // 8-bit grey passes LogL16InitState because it can be decoded, but it has no conversion
        // for writing and is refused below. 8-bit RGB meets the same refusal in the LogLuv branch.
        sp->convert = NoConvert;
      } else {
        TIFFErrorExt(tif->clientData, "LogLuvSetupEncode", "VantoLog compression supported only for %s, or raw data",
                     "Y, L");
        return 0;
      }
      return 1;
    case kPhotometricLogLuv:
      if (!LogLuvInitState(tif, sp)) return 0;
      tif->encodeRow = is24 ? LogLuvEncode24 : LogLuvEncode32;
      switch (sp->userFormat) {
        case kFloat: sp->convert = is24 ? LuvFromXYZ<LogLuv24fromXYZ> : LuvFromXYZ<LogLuv32fromXYZ>; break;
        case k16Bit: sp->convert = is24 ? Luv24fromLuv48 : Luv32fromLuv48; break;
        case kRaw: sp->convert = NoConvert; break;
        default:
          TIFFErrorExt(tif->clientData, "LogLuvSetupEncode",
                       "VantoLog compression supported only for %s, or raw data", "XYZ, Luv");
          return 0;
      }
      return 1;
    default:
      BadPhotometric(tif, "LogLuvSetupEncode");
      return 0;
  }
}

// ---- Tags ----

int ParentSet(TIFF* tif, LogLuvState* sp, uint32_t tag, ...) {
  // The saved setter takes a va_list, so separate arguments have to be packed into one.
  va_list ap;
  va_start(ap, tag);
  const int r = sp->parentSetField(tif, tag, ap);
  va_end(ap);
  return r;
}

int LogLuvVSetField(TIFF* tif, uint32_t tag, va_list ap) {
  LogLuvState* sp = State(tif);
  if (tag == kTagDataFmt) {
    // The tag is described as SHORT, but a variable argument arrives promoted to int and must be
    // read as one.
    const int format = va_arg(ap, int);
    int bps, sample_format;
    switch (format) {
      case kFloat: bps = 32; sample_format = TIFF_SAMPLE_FORMAT_IEEEFP; break;
      case k16Bit: bps = 16; sample_format = TIFF_SAMPLE_FORMAT_INT; break;
      case kRaw: bps = 32; sample_format = TIFF_SAMPLE_FORMAT_UINT; break;
      case k8Bit: bps = 8; sample_format = TIFF_SAMPLE_FORMAT_UINT; break;
      default:
        TIFFErrorExt(tif->clientData, tif->fileName, "Unknown data format %d for LogLuv compression", format);
        return 0;
    }
    // The directory's own setters would refuse once data is written; the
    // caller's form is not what the file records (see VantoLogFixTags).
    if (!ParentSet(tif, sp, TIFF_TAG_BITS_PER_SAMPLE, bps) ||
        !ParentSet(tif, sp, TIFF_TAG_SAMPLE_FORMAT, sample_format) ||
        (format == kRaw && !ParentSet(tif, sp, TIFF_TAG_SAMPLES_PER_PIXEL, 1)))
      return 0;
    // Leaving the raw form gives the three samples of a LogLuv pixel back.
    if (format != kRaw && sp->userFormat == kRaw && tif->dir.photometric == kPhotometricLogLuv &&
        tif->dir.samplesPerPixel == 1 && !ParentSet(tif, sp, TIFF_TAG_SAMPLES_PER_PIXEL, 3))
      return 0;
    // A change of form after set-up takes effect with the next strip or
    // tile: the set-up runs again for it.
    if (format != sp->userFormat) tif->flags &= ~HF_CODER_READY;
    // Stored only after the checks above, which compare the new form with the old one, and after
    // the directory has accepted the new sample layout.
    sp->userFormat = format;
    // Both sizes depend on the bits and samples just changed, and RowBytes uses them to step
    // through the caller's data. At 100 pixels a row, going from float XYZ to raw words takes a
    // LogLuv scanline from 1200 bytes to 400.
    if (tif->flags & HF_TILED) tif->tileSize = TIFFTileSize(tif);
    tif->scanlineSize = TIFFScanlineSize(tif);
    return 1;
  }
  if (tag == kTagEncode) {
    const int mode = va_arg(ap, int);
    if (mode != 0 && mode != 1) {
      TIFFErrorExt(tif->clientData, "LogLuvVSetField", "Unknown encoding %d for LogLuv compression", mode);
      return 0;
    }
    // Needs no new set-up: the converters read the mode from the state each time they run.
    sp->ditherMode = mode;
    return 1;
  }
  return sp->parentSetField(tif, tag, ap);
}

int VantoLogGetTag(TIFF* tif, uint32_t tag, va_list ap) {
  LogLuvState* sp = State(tif);
  if (tag == kTagDataFmt) {
    *va_arg(ap, int*) = sp->userFormat;
    return 1;
  }
  return sp->parentGetField(tif, tag, ap);
}

// Files always record the stored form, whatever the caller wrote in.
void VantoLogFixTags(TIFF* tif) {
  // Installed as the close hook. It writes the directory values directly, past the tag setters,
  // and marks the three fields as present.
  TIFFDirValues& d = tif->dir;
  d.samplesPerPixel = d.photometric == kPhotometricLogL ? 1 : 3;
  d.bitsPerSample = 16;
  d.sampleFormat = TIFF_SAMPLE_FORMAT_INT;
  SetFieldBit(tif, FIELD_BIT_SAMPLES_PER_PIXEL);
  SetFieldBit(tif, FIELD_BIT_BITS_PER_SAMPLE);
  SetFieldBit(tif, FIELD_BIT_SAMPLE_FORMAT);
}

void VantoLogFreeState(TIFF* tif) {
  LogLuvState* sp = State(tif);
  if (sp == nullptr) return;
  // The saved methods live in the block freed below, so they have to be put back first.
  tif->tagMethods.getField = sp->parentGetField;
  tif->tagMethods.setField = sp->parentSetField;
  _TIFFfree(sp->translation);
  _TIFFfree(sp);
  tif->codecState = nullptr;
  TIFFResetCodecHooks(tif);
}

int AcceptTags(TIFF*) { return 1; }

}  // namespace

// ---- The encodings ----

double LogL16toY(int p16) {
  // Bit 15 is the sign, and the other 15 bits are 256 * (log2(Y) + 64). The added 0.5 returns the
  // middle of the step: code 16384 gives 2^(0.5 / 256), about 1.00135. Code 0 is kept for exactly
  // zero.
  const int le = p16 & 0x7FFF;
  if (le == 0) return 0.0;
  const double y = std::exp(M_LN2 / 256.0 * (le + 0.5) - M_LN2 * 64.0);
  return (p16 & 0x8000) ? -y : y;
}

int LogL16fromY(double y, int em) {
  // The largest values saturate at magnitude 0x7FFF instead of running into the sign bit, and tiny
  // ones of either sign become 0. Y = 2 gives 256 * 65 = 16640; Y = -2 gives the same with the
  // sign bit, 49408.
  if (y >= 1.8371976e19) return 0x7FFF;
  if (y <= -1.8371976e19) return 0xFFFF;
  if (y > 5.4136769e-20) return Quantise(256.0 * (std::log2(y) + 64.0), em);
  if (y < -5.4136769e-20) return 0x8000 | Quantise(256.0 * (std::log2(-y) + 64.0), em);
  return 0;
}

double LogL10toY(int p10) {
  if (p10 == 0) return 0.0;
  return std::exp(M_LN2 / 64.0 * (p10 + 0.5) - M_LN2 * 12.0);
}

int LogL10fromY(double y, int em) {
  // Ten bits hold 64 * (log2(Y) + 12), so Y = 1 gives 768. The range runs from about 2^-12 to 2^4,
  // and there is no sign: negative luminance becomes 0.
  if (y >= 15.742) return 0x3FF;
  if (y <= 0.00024283) return 0;
  return Quantise(64.0 * (std::log2(y) + 12.0), em);
}

int LogLuvUvEncode(double u, double v, int em) {
  // Must be tested before quantising: the cast truncates toward zero, so a value slightly below
  // the start would otherwise count as row 0. The test of u against ustart has the same reason.
  if (v < kLogLuvUvVStart) return OutOfGamutIndex(u, v);
  const int vi = Quantise((v - kLogLuvUvVStart) / kLogLuvUvSquare, em);
  // The upper limit is checked after quantising, because dithering can push a value into the row
  // beyond the last one.
  if (vi < 0 || vi >= kLogLuvUvRowCount) return OutOfGamutIndex(u, v);
  const LogLuvUvRow& row = kLogLuvUvRows[vi];
  if (u < row.ustart) return OutOfGamutIndex(u, v);
  const int ui = Quantise((u - row.ustart) / kLogLuvUvSquare, em);
  if (ui < 0 || ui >= row.nus) return OutOfGamutIndex(u, v);
  return row.ncum + ui;
}

int LogLuvUvDecode(double* u, double* v, int c) {
  // A refused index leaves *u and *v unset, so callers must test the result and supply the neutral
  // colour.
  if (c < 0 || c >= kLogLuvUvIndexCount) return -1;
  // Binary search for the last row whose first index, ncum, is not above c. It relies on ncum
  // rising from row to row. `lower` moves only to rows that start at or before c, and `upper` only
  // to rows that start after it.
  int lower = 0, upper = kLogLuvUvRowCount;
  while (upper - lower > 1) {
    const int vi = (lower + upper) / 2;
    const int ui = c - kLogLuvUvRows[vi].ncum;
    if (ui > 0) {
      lower = vi;
    } else if (ui < 0) {
      upper = vi;
    } else {
      lower = vi;
      break;
    }
  }
  const int vi = lower;
  const int ui = c - kLogLuvUvRows[vi].ncum;
  *u = kLogLuvUvRows[vi].ustart + (ui + 0.5) * kLogLuvUvSquare;
  *v = kLogLuvUvVStart + (vi + 0.5) * kLogLuvUvSquare;
  return 0;
}

void LogLuv24toXYZ(uint32_t p, float xyz[3]) {
  const double y = LogL10toY(static_cast<int>((p >> 14) & 0x3FF));
  // Luminance 0 is black whatever the colour bits say, so they are not decoded.
  if (y <= 0.0) {
    xyz[0] = xyz[1] = xyz[2] = 0.0f;
    return;
  }
  double u, v;
  if (LogLuvUvDecode(&u, &v, static_cast<int>(p & 0x3FFF)) < 0) {
    u = kUNeutral;
    v = kVNeutral;
  }
  XYZfromLuv(y, u, v, xyz);
}

uint32_t LogLuv24fromXYZ(const float xyz[3], int em) {
  const int le = LogL10fromY(xyz[1], em);
  const double s = static_cast<double>(xyz[0]) + 15.0 * xyz[1] + 3.0 * xyz[2];
  double u = kUNeutral, v = kVNeutral;
  // The sum can be 0 or negative for odd input, and dividing by it would give no usable colour.
  // Such pixels, and those whose luminance code is 0, get the neutral chromaticity.
  if (le != 0 && s > 0.0) {
    u = 4.0 * xyz[0] / s;
    v = 9.0 * xyz[1] / s;
  }
  int ce = LogLuvUvEncode(u, v, em);
  if (ce < 0) ce = LogLuvUvEncode(kUNeutral, kVNeutral, 0);
  return static_cast<uint32_t>(le) << 14 | static_cast<uint32_t>(ce);
}

void LogLuv32toXYZ(uint32_t p, float xyz[3]) {
  const double y = LogL16toY(static_cast<int>(p >> 16));
  // A word with the sign bit set has negative luminance and is also shown as black.
  if (y <= 0.0) {
    xyz[0] = xyz[1] = xyz[2] = 0.0f;
    return;
  }
  const double u = (((p >> 8) & 0xFF) + 0.5) / kUvScale;
  const double v = ((p & 0xFF) + 0.5) / kUvScale;
  XYZfromLuv(y, u, v, xyz);
}

uint32_t LogLuv32fromXYZ(const float xyz[3], int em) {
  const uint32_t le = static_cast<uint32_t>(LogL16fromY(xyz[1], em)) & 0xFFFF;
  const double s = static_cast<double>(xyz[0]) + 15.0 * xyz[1] + 3.0 * xyz[2];
  double u = kUNeutral, v = kVNeutral;
  if (le != 0 && s > 0.0) {
    u = 4.0 * xyz[0] / s;
    v = 9.0 * xyz[1] / s;
  }
  // Keeps each colour index within its byte; 0.7 would give 287 and becomes 255. For X = Y = Z = 1
  // without dithering, the parts are 16384, 86 and 194, and the word is 0x400056C2.
  auto index = [em](double w) {
    if (w <= 0.0) return 0u;
    const int i = Quantise(kUvScale * w, em);
    return i > 255 ? 255u : i < 0 ? 0u : static_cast<unsigned>(i);
  };
  return le << 16 | index(u) << 8 | index(v);
}

void LogLuvXYZtoRGB24(const float xyz[3], uint8_t rgb[3]) {
  const double x = xyz[0], y = xyz[1], z = xyz[2];
  // Each row of the matrix sums to 1, so equal X, Y and Z give equal red, green and blue. Results
  // outside 0 to 1 are clipped below before the square-root gamma.
  const double c[3] = {2.690 * x - 1.276 * y - 0.414 * z, -1.022 * x + 1.978 * y + 0.044 * z,
                       0.061 * x - 0.224 * y + 1.163 * z};
  for (int i = 0; i < 3; ++i)
    rgb[i] = c[i] <= 0.0 ? 0 : c[i] >= 1.0 ? 255 : static_cast<uint8_t>(256.0 * std::sqrt(c[i]));
}

}  // namespace brennic::detail

using namespace brennic::detail;

extern "C" int TIFFInitVantoLog(TIFF* tif, int scheme) {
  if (!_TIFFMergeFields(tif, kLogLuvFields, sizeof(kLogLuvFields) / sizeof(kLogLuvFields[0]))) {
    TIFFErrorExt(tif->clientData, "TIFFInitVantoLog", "Merging VantoLog codec-specific tags failed");
    return 0;
  }
  auto* sp = static_cast<LogLuvState*>(_TIFFmalloc(sizeof(LogLuvState)));
  if (sp == nullptr) {
    TIFFErrorExt(tif->clientData, "TIFFInitVantoLog", "%s: No space for LogLuv state block", tif->fileName);
    return 0;
  }
  // The zeros matter: a null `translation` with size 0 makes the first set-up allocate, and
  // clean-up may run before any set-up.
  std::memset(sp, 0, sizeof(*sp));
  tif->codecState = sp;
  sp->userFormat = kUnknown;
  // Dithering is on by default for the coarser 24-bit form and off for the 32-bit one; the encode
  // tag can change it.
  sp->ditherMode = scheme == TIFF_COMPRESSION_VANTOLOG24 ? 1 : 0;
  sp->convert = NoConvert;
  sp->scheme = scheme;
  tif->fixupTags = AcceptTags;
  tif->setupDecode = LogLuvSetupDecode;
  tif->decodeStrip = DecodeByRows;
  tif->decodeTile = DecodeByRows;
  tif->setupEncode = LogLuvSetupEncode;
  tif->encodeStrip = EncodeByRows;
  tif->encodeTile = EncodeByRows;
  tif->closeHook = VantoLogFixTags;
  tif->cleanupHook = VantoLogFreeState;
  // Each old method must be saved before it is replaced. In the other order the codec's method
  // would call itself for every tag it does not know. The row routines are not set here, as they
  // depend on the photometric tag read at set-up.
  sp->parentGetField = tif->tagMethods.getField;
  tif->tagMethods.getField = VantoLogGetTag;
  sp->parentSetField = tif->tagMethods.setField;
  tif->tagMethods.setField = LogLuvVSetField;
  return 1;
}
