// Separate handles on separate threads share only the library's globals
// (message handlers, tag extender, registered codecs): several threads open,
// decode, write and close files at once while another changes those globals.
// Meant to be run under the thread-sanitizer build as well.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "test_support.h"

namespace {

using brennic_test::MemFile;
using brennic_test::OpenMem;

std::atomic<int> g_quiet_messages{0};
void QuietHandler(const char*, const char*, va_list) { g_quiet_messages.fetch_add(1); }
void QuietHandlerExt(void*, const char*, const char*, va_list) { g_quiet_messages.fetch_add(1); }
std::atomic<int> g_extended{0};
void CountingExtender(TIFF*) { g_extended.fetch_add(1); }
int InitUnused(TIFF*, int) { return 1; }

// Writes an LZW image in memory, reads it back, and returns whether every
// sample came back.
bool RoundTrip(uint32_t seed) {
  MemFile f;
  TIFF* tif = OpenMem(f, "w");
  if (tif == nullptr) return false;
  const uint32_t width = 97, height = 61;
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>((i * seed) >> 3);
  brennic_test::SetImageTags(tif, width, height, 8, 3, TIFF_PLANAR_CONTIG, TIFF_PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFF_TAG_COMPRESSION, TIFF_COMPRESSION_LZW);
  TIFFSetField(tif, TIFF_TAG_PREDICTOR, 2);
  TIFFSetField(tif, TIFF_TAG_ROWS_PER_STRIP, 8u);
  bool ok = true;
  // The predictor works in the caller's row.
  std::vector<uint8_t> row(width * 3);
  for (uint32_t y = 0; y < height; ++y) {
    std::copy(pixels.begin() + y * width * 3, pixels.begin() + (y + 1) * width * 3, row.begin());
    ok = TIFFWriteScanline(tif, row.data(), y, 0) > 0 && ok;
  }
  ok = TIFFWriteDirectory(tif) == 1 && ok;
  TIFFClose(tif);
  tif = OpenMem(f, "r");
  if (tif == nullptr) return false;
  ok = brennic_test::ReadAllSamples(tif) == pixels && ok;
  TIFFClose(tif);
  return ok;
}

TEST(Threads, HandlesOnSeveralThreadsWhileGlobalsChange) {
  // Corpus files every thread decodes, with what one thread alone reads.
  const std::string dir = brennic_test::CorpusDir() + "/";
  const std::vector<std::string> files = {dir + "ff_rgb24_lzw_multistrip.tif", dir + "tw_rgb8_mm_planar2_lzw.tif",
                                          dir + "tw_bigtiff_mm_gray16_tiles.tif", dir + "bad_lzw_corrupt_codes.tif"};
  std::vector<std::vector<uint8_t>> want;
  {
    brennic_test::MessageLog quiet;
    for (const std::string& name : files) {
      TIFF* tif = TIFFOpen(name.c_str(), "r");
      ASSERT_NE(tif, nullptr) << name;
      want.push_back(brennic_test::ReadAllSamples(tif));
      TIFFClose(tif);
    }
  }
  TIFFErrorHandler old_error = TIFFSetErrorHandler(QuietHandler);
  TIFFErrorHandler old_warning = TIFFSetWarningHandler(QuietHandler);
  TIFFErrorHandlerExt old_error_ext = TIFFSetErrorHandlerExt(nullptr);
  TIFFErrorHandlerExt old_warning_ext = TIFFSetWarningHandlerExt(nullptr);

  constexpr int kThreads = 6, kRounds = 6;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  // Changes every process-wide setting over and over while the others work.
  std::thread changer([&] {
    for (int i = 0; !stop.load(); ++i) {
      TIFFSetErrorHandler(i % 2 ? QuietHandler : nullptr);
      TIFFSetErrorHandlerExt(i % 2 ? nullptr : QuietHandlerExt);
      TIFFSetWarningHandler(i % 3 ? QuietHandler : nullptr);
      TIFFSetWarningHandlerExt(i % 3 ? nullptr : QuietHandlerExt);
      TIFFSetTagExtender(i % 2 ? CountingExtender : nullptr);
      TIFFCodecEntry* e = TIFFRegisterCODEC(static_cast<uint16_t>(40000 + i % 7), "unused", InitUnused);
      if (e != nullptr) TIFFUnRegisterCODEC(e);
      TIFFCodecEntry* list = TIFFGetConfiguredCODECs();
      _TIFFfree(list);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const size_t which = static_cast<size_t>(t + round) % files.size();
        TIFF* tif = TIFFOpen(files[which].c_str(), "r");
        if (tif == nullptr || brennic_test::ReadAllSamples(tif) != want[which]) failures.fetch_add(1);
        if (tif != nullptr) TIFFClose(tif);
        if (!TIFFIsCODECConfigured(TIFF_COMPRESSION_LZW) || TIFFFindCODEC(TIFF_COMPRESSION_LZW) == nullptr)
          failures.fetch_add(1);
        if (!RoundTrip(static_cast<uint32_t>(t * 31 + round * 7 + 1))) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& w : workers) w.join();
  stop.store(true);
  changer.join();
  TIFFSetTagExtender(nullptr);
  TIFFSetErrorHandler(old_error);
  TIFFSetWarningHandler(old_warning);
  TIFFSetErrorHandlerExt(old_error_ext);
  TIFFSetWarningHandlerExt(old_warning_ext);
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
