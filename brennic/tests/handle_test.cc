// Opening, the file header, mode letters, message handlers and the byte-order
// and bit-reversal helpers.
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cwchar>

#include <gtest/gtest.h>

#include "core/handle.h"
#include "test_support.h"

using brennic_test::MemFile;
using brennic_test::MessageLog;

namespace {

// One mode string and the exact bytes a file created with it must hold. The test derives its other
// expectations from the bytes: a first byte of 'M' means big-endian, and a length of 16 means
// BigTIFF, since a classic header has 8.
struct HeaderCase {
  const char* mode;
  std::vector<uint8_t> header;
};

// Nothing but the header is written, so the first-directory offset is zero in every row: four
// bytes after version 42, or eight after version 43, the offset size 8 and a zero short.
const HeaderCase kHeaderCases[] = {
    {"w", {'I', 'I', 42, 0, 0, 0, 0, 0}},
    {"wb", {'M', 'M', 0, 42, 0, 0, 0, 0}},
    {"w8", {'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"wb8", {'M', 'M', 0, 43, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
};

TEST(Header, WrittenAndReadBackThroughFilesAndMemory) {
  for (const HeaderCase& c : kHeaderCases) {
    SCOPED_TRACE(c.mode);
    const bool big_endian = c.header[0] == 'M';
    const bool bigtiff = c.header.size() == 16;

    std::string path = brennic_test::TempPath("header.tif");
    TIFF* tif = TIFFOpen(path.c_str(), c.mode);
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFIsBigEndian(tif), big_endian ? 1 : 0);
    // Swapped means that the file's order differs from the host's, so equating it with big-endian
    // holds on a little-endian host.
    EXPECT_EQ(TIFFIsByteSwapped(tif), big_endian ? 1 : 0);
    TIFFClose(tif);
    EXPECT_EQ(brennic_test::ReadFileBytes(path), c.header);

    MemFile mem;
    tif = brennic_test::OpenMem(mem, c.mode);
    ASSERT_NE(tif, nullptr);
    TIFFClose(tif);
    EXPECT_EQ(mem.data, c.header);
    // The close procedure must have run exactly once. The check comes before the next open because
    // that reuses the same MemFile and its counter.
    EXPECT_EQ(mem.closes, 1);

    // Header-only reads of both copies.
    tif = brennic_test::OpenMem(mem, "rh");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFIsBigEndian(tif), big_endian ? 1 : 0);
    EXPECT_EQ(TIFFIsBigTIFF(tif), bigtiff ? 1 : 0);
    // With "h" no directory is read, and the index reports 0xFFFF rather than 0.
    EXPECT_EQ(TIFFCurrentDirectory(tif), 0xFFFF);
    TIFFClose(tif);
    tif = TIFFOpen(path.c_str(), "rh");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFIsBigTIFF(tif), bigtiff ? 1 : 0);
    EXPECT_GT(TIFFFileno(tif), 0);
    TIFFClose(tif);
    unlink(path.c_str());
  }
}

// A failed open leaves the client handle with the caller, so the close procedure must not run.
TEST(Header, BadHeadersAreRefusedWithoutClosingTheCallersFile) {
  struct BadCase {
    std::vector<uint8_t> bytes;
    const char* message;
  };
  // The magic is reported as a little-endian short: 'X' is 0x58 and 'Y' is 0x59, giving 0x5958, or
  // 22872. The last row has a valid BigTIFF start but only 10 of its 16 bytes, so it fails as a
  // short read, like the 3-byte first row.
  const BadCase cases[] = {
      {{'I', 'I', 42}, "mem.tif: Cannot read TIFF header"},
      {{'X', 'Y', 42, 0, 8, 0, 0, 0}, "Not a TIFF file, bad magic number 22872 (0x5958)"},
      {{'I', 'I', 44, 0, 8, 0, 0, 0}, "Not a TIFF file, bad version number 44 (0x2c)"},
      {{'I', 'I', 43, 0, 4, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0}, "Not a TIFF file, bad BigTIFF offsetsize 4 (0x4)"},
      {{'I', 'I', 43, 0, 8, 0, 1, 0, 16, 0, 0, 0, 0, 0, 0, 0}, "Not a TIFF file, bad BigTIFF unused 1 (0x1)"},
      {{'M', 'M', 0, 43, 0, 8, 0, 0, 0, 0}, "Cannot read TIFF header"},
  };
  for (const BadCase& c : cases) {
    MessageLog log;
    MemFile mem;
    mem.data = c.bytes;
    EXPECT_EQ(brennic_test::OpenMem(mem, "r"), nullptr);
    EXPECT_TRUE(log.HasError(c.message)) << log.All();
    EXPECT_EQ(mem.closes, 0);
  }
}

TEST(Open, ModesAndProcedures) {
  MessageLog log;
  MemFile mem;
  EXPECT_EQ(brennic_test::OpenMem(mem, "x"), nullptr);
  EXPECT_TRUE(log.HasError("TIFFClientOpen: \"x\": Bad mode"));
  // The write procedure and both mapping procedures are null. The open is refused even though the
  // mode only reads.
  EXPECT_EQ(TIFFClientOpen("n", "r", &mem, MemFile::Read, nullptr, MemFile::Seek, MemFile::Close, MemFile::Size,
                           nullptr, nullptr),
            nullptr);
  EXPECT_TRUE(log.HasError("One of the client procedures is NULL pointer."));
  EXPECT_EQ(TIFFOpen("/nonexistent-dir/x.tif", "r"), nullptr);
  EXPECT_TRUE(log.HasError("TIFFOpen: /nonexistent-dir/x.tif: Cannot open"));
  EXPECT_EQ(TIFFOpen("x.tif", "q"), nullptr);
  EXPECT_TRUE(log.HasError("TIFFOpen: \"q\": Bad mode"));

  // r+ on a missing file creates it with a fresh classic header; "b" and "8"
  // only act when the mode creates.
  std::string path = brennic_test::TempPath("rplus.tif");
  TIFF* tif = TIFFOpen(path.c_str(), "r+b8");
  ASSERT_NE(tif, nullptr);
  EXPECT_EQ(TIFFGetMode(tif), 2);
  EXPECT_EQ(TIFFIsBigTIFF(tif), 0);
  EXPECT_EQ(TIFFIsBigEndian(tif), 0);
  TIFFClose(tif);
  EXPECT_EQ(brennic_test::ReadFileBytes(path), (std::vector<uint8_t>{'I', 'I', 42, 0, 0, 0, 0, 0}));

  // Read-only handles map unless "m" or (through the descriptor opener) "u".
  mem.data = {'I', 'I', 42, 0, 0, 0, 0, 0};
  // These bytes hold a header and no directory, so "h" is needed to stop the open before it looks
  // for one.
  tif = brennic_test::OpenMem(mem, "rh");
  ASSERT_NE(tif, nullptr);
  EXPECT_TRUE(tif->flags & HF_MAPPED);
  EXPECT_TRUE(tif->flags & HF_STRIP_CHOP);
  TIFFClose(tif);
  // "m" turns mapping off, "c" turns strip chopping off, and "L" selects
  // least-significant-bit-first fill order, which the three checks below confirm in turn.
  tif = brennic_test::OpenMem(mem, "rhmcL");
  ASSERT_NE(tif, nullptr);
  EXPECT_FALSE(tif->flags & HF_MAPPED);
  EXPECT_FALSE(tif->flags & HF_STRIP_CHOP);
  EXPECT_EQ(TIFFIsMSB2LSB(tif), 0);
  TIFFClose(tif);
  tif = TIFFOpen(path.c_str(), "rhu");
  ASSERT_NE(tif, nullptr);
  EXPECT_FALSE(tif->flags & HF_MAPPED);
  TIFFClose(tif);
  tif = TIFFOpen(path.c_str(), "rh");
  ASSERT_NE(tif, nullptr);
  EXPECT_TRUE(tif->flags & HF_MAPPED);
  // The setter returns the previous value, so the second call must return the null just stored. It
  // also puts the real client data back, which the file procedures need when the handle closes.
  void* old = TIFFSetClientdata(tif, nullptr);
  EXPECT_EQ(TIFFSetClientdata(tif, old), nullptr);
  TIFFClose(tif);
  unlink(path.c_str());
}

TEST(Open, CreatedFilesHonourTheUmask) {
  std::string path = brennic_test::TempPath("umask.tif");
  mode_t old = umask(027);
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  // The umask belongs to the whole process, so it is restored before the assertion, which would
  // leave the test early on failure.
  umask(old);
  ASSERT_NE(tif, nullptr);
  TIFFClose(tif);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Creation asks for 0666, and clearing the bits of 027 leaves 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  unlink(path.c_str());
}

TEST(Open, WideNamesUseTheLocaleEncoding) {
  const char* previous = std::setlocale(LC_CTYPE, nullptr);
  // The string setlocale returns may be overwritten by the next call, so it is copied before the
  // locale changes.
  std::string saved = previous != nullptr ? previous : "C";
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no UTF-8 locale";
  std::string narrow = brennic_test::TempPath("wide_\xC3\xA9.tif");
  // A multibyte string never decodes to more wide characters than it has bytes, so this size plus
  // one for the terminator is enough. The two bytes C3 A9 become one character, and the resize
  // below trims the excess.
  std::wstring wide(narrow.size() + 1, L'\0');
  size_t n = std::mbstowcs(wide.data(), narrow.c_str(), wide.size());
  wide.resize(n);
  TIFF* tif = TIFFOpenW(wide.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  EXPECT_STREQ(TIFFFileName(tif), narrow.c_str());
  TIFFClose(tif);
  EXPECT_EQ(brennic_test::ReadFileBytes(narrow).size(), 8u);
  unlink(narrow.c_str());
  std::setlocale(LC_CTYPE, saved.c_str());
}

int g_plain_calls = 0;
void CountingHandler(const char*, const char*, va_list) { ++g_plain_calls; }
// Client data from the latest extended call; null after a message sent without any.
void* g_seen_client = nullptr;
void ExtHandler(void* cd, const char*, const char*, va_list) { g_seen_client = cd; }

TEST(Messages, SettersReturnThePreviousHandlerAndEmptySlotsAreQuiet) {
  TIFFErrorHandler original = TIFFSetErrorHandler(CountingHandler);
  EXPECT_EQ(TIFFSetErrorHandler(nullptr), CountingHandler);
  EXPECT_EQ(TIFFSetErrorHandler(CountingHandler), nullptr);
  TIFFErrorHandlerExt original_ext = TIFFSetErrorHandlerExt(ExtHandler);
  g_plain_calls = 0;
  int token = 0;
  TIFFErrorExt(&token, "m", "x %d", 1);
  // One message reaches both the plain and the extended handler.
  EXPECT_EQ(g_plain_calls, 1);
  EXPECT_EQ(g_seen_client, &token);
  TIFFError("m", "plain");
  EXPECT_EQ(g_seen_client, nullptr);
  EXPECT_EQ(TIFFSetErrorHandlerExt(nullptr), ExtHandler);
  TIFFSetErrorHandler(nullptr);
  TIFFErrorExt(&token, "m", "nobody listens");  // no handler: nothing happens
  // Still 2, from the TIFFErrorExt and TIFFError calls above; the message sent with both slots
  // empty added nothing.
  EXPECT_EQ(g_plain_calls, 2);
  // Handlers are global, so the originals go back for the tests that follow.
  TIFFSetErrorHandler(original);
  TIFFSetErrorHandlerExt(original_ext);

  TIFFErrorHandler warn = TIFFSetWarningHandler(CountingHandler);
  TIFFWarning("m", "w");
  EXPECT_EQ(g_plain_calls, 3);
  EXPECT_EQ(TIFFSetWarningHandler(warn), CountingHandler);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(std::string(TIFFGetVersion()).rfind("BRENNIC, Version 4.0.1\n", 0), 0u);
}

TEST(Utilities, SwappingBitReversalAndCheckedArithmetic) {
  uint8_t triples[] = {1, 2, 3, 4, 5, 6};
  TIFFSwabArrayOfTriples(triples, 2);
  EXPECT_EQ(std::vector<uint8_t>(triples, triples + 6), (std::vector<uint8_t>{3, 2, 1, 6, 5, 4}));
  uint8_t bits[] = {0x01, 0x80, 0x0F};
  TIFFReverseBits(bits, 3);
  EXPECT_EQ(std::vector<uint8_t>(bits, bits + 3), (std::vector<uint8_t>{0x80, 0x01, 0xF0}));
  // The length 19 is not a multiple of 2, 4 or 8, so a reversal working in blocks must also handle
  // a tail. The bytes are all different because 37 is odd.
  std::vector<uint8_t> many(19);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint8_t>(i * 37);
  std::vector<uint8_t> copy = many;
  TIFFReverseBits(copy.data(), static_cast<int32_t>(copy.size()));
  const unsigned char* rev = TIFFGetBitRevTable(1);
  for (size_t i = 0; i < many.size(); ++i) EXPECT_EQ(copy[i], rev[many[i]]);
  // 3 is 00000011 and reverses to 11000000; table 0 below maps each value to itself, as 200 shows.
  EXPECT_EQ(rev[3], 0xC0);
  EXPECT_EQ(TIFFGetBitRevTable(0)[200], 200);

  uint16_t s = 0x1234;
  TIFFSwabShort(&s);
  EXPECT_EQ(s, 0x3412);
  uint32_t l = 0x11223344;
  TIFFSwabLong(&l);
  EXPECT_EQ(l, 0x44332211u);
  uint64_t l8 = 0x0102030405060708ull;
  TIFFSwabArrayOfLong8(&l8, 1);
  EXPECT_EQ(l8, 0x0807060504030201ull);
  TIFFSwabArrayOfLong8(&l8, 0);  // n <= 0 does nothing
  EXPECT_EQ(l8, 0x0807060504030201ull);
  double dv = 1.5;
  // Swapped bytes need not form a meaningful double, so only the round trip is compared.
  TIFFSwabDouble(&dv);
  TIFFSwabDouble(&dv);
  EXPECT_EQ(dv, 1.5);

  MessageLog log;
  // The product is 2^32, one more than 32 bits can hold, so the result is 0 and an error is
  // logged.
  EXPECT_EQ(TIFFCheckedMultiply32(nullptr, 0x10000, 0x10000, "sizes"), 0u);
  EXPECT_TRUE(log.HasError("sizes: Integer overflow in sizes"));
  EXPECT_EQ(TIFFCheckedMultiply64(nullptr, 1ull << 40, 1 << 20, "m"), 1ull << 60);
  // A true zero product also returns 0 but logs nothing. The error count of 1 below shows the
  // difference, which the return value alone cannot.
  EXPECT_EQ(TIFFCheckedMultiply32(nullptr, 5, 0, "m"), 0u);
  EXPECT_EQ(log.errors.size(), 1u);
  EXPECT_EQ(TIFFCheckedMalloc(nullptr, 0x10000, 0x10000, "big"), nullptr);
  EXPECT_TRUE(log.HasError("Failed to allocate memory for big (65536 elements of 65536 bytes each)"));
}

}  // namespace
