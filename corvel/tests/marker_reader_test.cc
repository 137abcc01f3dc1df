// Header reading: marker segments, saved markers, sources (also suspending
// ones), default parameters, and the errors and warnings of bad headers.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/common.h"
#include "test_support.h"

using namespace corvel::detail;
using corvel_test::CorpusPath;
using corvel_test::ReadFile;
using corvel_test::StreamBuilder;
using corvel_test::TestDecoder;
using corvel_test::TrickleSource;
using corvel_test::InstallTrickle;
using corvel_test::ExposeOneMore;

namespace {

// A small complete header: grey 16x8, one table each, and a scan header.
StreamBuilder GreyHeader(int width = 16, int height = 8) {
  StreamBuilder b;
  // Other tests cut this stream by offset: the SOI fills the first 2 bytes and the quantization
  // segment the next 69 (a 2-byte marker plus a length of 67). Reordering or resizing either one
  // breaks the tests that skip them with begin() + 2 or begin() + 2 + 69.
  b.Soi().Dqt(0).StandardDht().Sof(0xC0, width, height, {{1, 1, 1, 0}}).Sos({{1, 0, 0}});
  return b;
}

// ---- Corpus headers -------------------------------------------------------------

struct ManifestRow {
  // Column name to cell text. Readers use at(), so a column absent from a row throws instead of
  // comparing against an empty string.
  std::map<std::string, std::string> f;
};

// The first line supplies the column names and each later line becomes one row keyed by them. If
// the manifest can't be opened the result is an empty list, which the minimum count at the end of
// the corpus test turns into a failure.
std::vector<ManifestRow> Manifest() {
  std::ifstream in(CorpusPath("MANIFEST.tsv"));
  std::string line;
  std::vector<std::string> names;
  std::vector<ManifestRow> rows;
  std::getline(in, line);
  std::stringstream hs(line);
  for (std::string n; std::getline(hs, n, '\t');) names.push_back(n);
  while (std::getline(in, line)) {
    std::stringstream ls(line);
    ManifestRow row;
    // Position in the line, which pairs a cell with its column name. Cells beyond the last named
    // column are dropped, and an empty cell at the very end of a line gets no key, because getline
    // yields nothing after a final tab.
    size_t i = 0;
    for (std::string v; std::getline(ls, v, '\t'); ++i)
      if (i < names.size()) row.f[names[i]] = v;
    rows.push_back(row);
  }
  return rows;
}

// Decodes the header of each listed file and compares the decoder's fields with the columns of its
// row. The ASSERT checks leave the whole test at the first failure, so the rows after it go
// unchecked; EXPECT failures let the loop carry on.
TEST(CorpusHeaders, MatchTheManifest) {
  int checked = 0;
  for (const ManifestRow& row : Manifest()) {
    const std::string& file = row.f.at("file");
    if (row.f.at("width") == "?") continue;  // damaged before the frame header
    SCOPED_TRACE(file);
    std::vector<uint8_t> bytes = ReadFile(CorpusPath(file));
    ASSERT_FALSE(bytes.empty());
    TestDecoder t;
    int result = 0;
    int fatal = t.ReadHeader(bytes, &result);
    // Only the fatal code and the width are compared for this file. The early continue also keeps
    // it out of the checked count.
    if (file == "bad_huge_dimensions.jpg") {
      EXPECT_EQ(fatal, 0);  // 65500 is the largest size accepted
      EXPECT_EQ(t.d.width, 65500u);
      continue;
    }
    ASSERT_EQ(fatal, 0) << t.errors.fatal_text;
    ASSERT_EQ(result, HEADER_OK);
    EXPECT_EQ(t.d.width, std::stoul(row.f.at("width")));
    EXPECT_EQ(t.d.height, std::stoul(row.f.at("height")));
    // Fatal on mismatch because the loop below indexes components by position in the sampling
    // column.
    ASSERT_EQ(t.d.component_count, std::stoi(row.f.at("components")));
    // Sampling: "id:hxv,id:hxv,..." with ids as numbers or letters.
    std::stringstream ss(row.f.at("sampling"));
    int ci = 0;
    for (std::string item; std::getline(ss, item, ','); ++ci) {
      std::string id = item.substr(0, item.find(':'));
      std::string hv = item.substr(item.find(':') + 1);
      // A numeric id is parsed and a letter stands for its character code, so "1:2x2" wants id 1
      // and "R:1x1" wants 82. In "2x2" the factors sit at positions 0 and 2, which limits them to
      // one digit. The cast is there because isdigit is undefined for negative char values.
      int want_id = std::isdigit(static_cast<unsigned char>(id[0])) ? std::stoi(id) : id[0];
      EXPECT_EQ(t.d.components[ci].id, want_id);
      EXPECT_EQ(t.d.components[ci].h_factor, hv[0] - '0');
      EXPECT_EQ(t.d.components[ci].v_factor, hv[2] - '0');
    }
    const std::string& process = row.f.at("process");
    // The two flags are tested separately, so a row whose process is neither word expects both to
    // be 0.
    EXPECT_EQ(t.d.is_progressive != 0, process == "progressive");
    EXPECT_EQ(t.d.is_baseline != 0, process == "baseline");
    EXPECT_EQ(t.d.restart_mcus, std::stoul(row.f.at("restart_interval")));
    const std::string& segments = row.f.at("segments");
    size_t jfif = segments.find("JFIF");
    EXPECT_EQ(t.d.has_jfif != 0, jfif != std::string::npos);
    if (jfif != std::string::npos) {
      // The version follows the name directly: in "JFIF1.01" offset 4 is the major digit, offset 5
      // the dot, and the two characters from offset 6 give minor 1.
      EXPECT_EQ(t.d.jfif_major, segments[jfif + 4] - '0');
      EXPECT_EQ(t.d.jfif_minor, std::stoi(segments.substr(jfif + 6, 2)));
    }
    size_t adobe = segments.find("Adobe(transform=");
    EXPECT_EQ(t.d.has_adobe != 0, adobe != std::string::npos);
    if (adobe != std::string::npos) {
      // "Adobe(transform=" is 16 characters long, so offset 16 is the transform digit itself.
      EXPECT_EQ(t.d.adobe_transform, segments[adobe + 16] - '0');
    }
    // A shortcut that fits the corpus and is not the full rule: the DefaultColorSpace cases expect
    // YCCK for four components with Adobe transform 2, and YCC for R, G, B ids under a JFIF
    // marker. A corpus file of such a kind would need more branches here.
    int want_space = t.d.component_count == 1   ? COLOR_GRAY
                     : t.d.component_count == 4 ? COLOR_CMYK
                     : (t.d.has_adobe || t.d.components[0].id == 'R') ? COLOR_RGB
                                                                        : COLOR_YCC;
    EXPECT_EQ(t.d.coded_space, want_space);
    EXPECT_EQ(t.d.state, DECODER_HEADER_READY);
    ++checked;
  }
  // Keeps an unreadable or truncated manifest from passing with next to nothing compared. Rows
  // skipped by either continue above do not count.
  EXPECT_GE(checked, 40);
}

// ---- Suspending sources ------------------------------------------------------------

std::string HeaderSummary(const decompress_object& d) {
  // Flattens the parsed header into one string, so two decoders can be compared with a single
  // equality and a mismatch prints both sides in full. A field left out here is a field the
  // suspension test does not compare.
  std::ostringstream out;
  out << d.width << 'x' << d.height << ' ' << d.component_count << ' ' << d.coded_space << ' ' << d.restart_mcus
      << ' ' << int(d.has_jfif) << int(d.has_adobe) << int(d.is_progressive) << ' ' << d.scan_component_count;
  for (int i = 0; i < d.component_count; ++i)
    out << " c" << d.components[i].id << ':' << d.components[i].h_factor << d.components[i].v_factor
        << d.components[i].quant_selector;
  for (int i = 0; i < 4; ++i) {
    // An empty slot adds nothing to the string, so a table present in only one of two decoders
    // makes the summaries differ.
    if (d.quant_tables[i])
      for (int k = 0; k < 64; ++k) out << ',' << d.quant_tables[i]->steps[k];
    for (const huff_table_record* h : {d.dc_tables[i], d.ac_tables[i]}) {
      if (!h) continue;
      // code_counts is indexed by code length from 1 to 16, and the sum is the number of symbols.
      // With 12 codes the last symbol is symbols[11]; a table needs at least one code for that
      // index to be valid.
      int total = 0;
      for (int k = 1; k <= 16; ++k) total += h->code_counts[k];
      out << " h" << i << ':' << total << ':' << int(h->symbols[total - 1]);
    }
  }
  out << " Ss" << d.scan_Ss << " Se" << d.scan_Se << " A" << d.scan_Ah << d.scan_Al;
  return out.str();
}

// Reads the same bytes through three sources: all in memory, in small pieces without suspending,
// and with suspension. The first gives the reference summary that the other two must reproduce.
TEST(SuspendingSource, SameHeaderAsMemorySource) {
  for (const char* file : {"prog_text320_420_dcsplit_rst2.jpg", "xf_blobs96_jfif_thumb.jpg",
                           "xf_blobs96_adobe_cmyk.jpg", "ff_grad333_422_q4_opt.jpg"}) {
    SCOPED_TRACE(file);
    std::vector<uint8_t> bytes = ReadFile(CorpusPath(file));
    TestDecoder reference;
    ASSERT_EQ(reference.ReadHeader(bytes), 0);
    std::string want = HeaderSummary(reference.d);

    TestDecoder trickle;
    TrickleSource one_byte;
    InstallTrickle(&one_byte, &trickle.d, &bytes, false);
    int result = 0;
    // This source never reports SUSPENDED, so a single call has to finish the header and no retry
    // loop is needed.
    ASSERT_EQ(trickle.Run([&] { result = jpeg_read_header(&trickle.d, 1); }), 0);
    EXPECT_EQ(result, HEADER_OK);
    EXPECT_EQ(HeaderSummary(trickle.d), want);

    TestDecoder suspending;
    TrickleSource s;
    InstallTrickle(&s, &suspending.d, &bytes, true);
    int suspensions = 0;
    ASSERT_EQ(suspending.Run([&] {
      // Each SUSPENDED return is answered by exposing more input and calling again, so the decoder
      // has to keep its partial progress between calls. Without ExposeOneMore the loop would not
      // advance.
      while ((result = jpeg_read_header(&suspending.d, 1)) == SUSPENDED) {
        ++suspensions;
        ExposeOneMore(&s);
      }
    }),
              0);
    EXPECT_EQ(result, HEADER_OK);
    EXPECT_EQ(HeaderSummary(suspending.d), want);
    // Proves that the reader really was interrupted many times; a source that showed everything at
    // once would match the summary without testing resumption.
    EXPECT_GT(suspensions, 100);
  }
}

// ---- Saved markers -------------------------------------------------------------------

TEST(SavedMarkers, KeepBytesUpToTheLimit) {
  std::vector<uint8_t> app1(298), com = {'h', 'i', '!'};
  // Multiplying by 7 modulo 256 gives no repeated value within 256 bytes (index 36 gives 252,
  // index 37 gives 3), so saved data that was shifted or joined wrongly after a suspension would
  // not compare equal.
  for (size_t i = 0; i < app1.size(); ++i) app1[i] = static_cast<uint8_t>(i * 7);
  StreamBuilder b;
  b.Soi().Segment(0xE1, app1).Jfif().Segment(0xFE, com).Segment(0xE2, {1, 2});
  std::vector<uint8_t> rest = GreyHeader().data();
  b.Raw(std::vector<uint8_t>(rest.begin() + 2, rest.end()));  // without a second SOI

  // Runs the same stream with and without suspension, because a saved segment may have to be
  // collected over many calls.
  for (bool suspend : {false, true}) {
    SCOPED_TRACE(suspend);
    TestDecoder t;
    // Limits are set before any header is read. APP2 gets none, which is why it is absent from the
    // list checked below.
    jpeg_save_markers(&t.d, 0xE1, 100);
    jpeg_save_markers(&t.d, 0xE0, 5);  // raised to 14
    jpeg_save_markers(&t.d, 0xFE, 0xFFFF);
    // 0xC4 is a table marker, not an APPn or COM marker, so registering it is fatal with code 70.
    // The limits set before it must survive the error, as the checks below show.
    EXPECT_EQ(t.Run([&] { jpeg_save_markers(&t.d, 0xC4, 10); }), 70);
    std::vector<uint8_t> bytes = b.data();
    TrickleSource s;
    int result = 0;
    if (suspend) {
      InstallTrickle(&s, &t.d, &bytes, true);
      ASSERT_EQ(t.Run([&] {
        while ((result = jpeg_read_header(&t.d, 1)) == SUSPENDED) ExposeOneMore(&s);
      }),
                0);
    } else {
      ASSERT_EQ(t.ReadHeader(bytes, &result), 0);
    }
    ASSERT_EQ(result, HEADER_OK);
    // The list follows stream order: APP1, APP0, then COM.
    const saved_marker* m = t.d.saved_markers;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->marker, 0xE1);
    // stream_length reports the payload as it was in the stream, while saved_length is cut to the
    // limit of 100. The difference tells a caller that data was dropped.
    EXPECT_EQ(m->stream_length, 298u);
    EXPECT_EQ(m->saved_length, 100u);
    EXPECT_TRUE(std::equal(m->data, m->data + 100, app1.begin()));
    m = m->next;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->marker, 0xE0);
    EXPECT_EQ(m->saved_length, 14u);
    EXPECT_EQ(t.d.has_jfif, 1);  // still examined
    m = m->next;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->marker, 0xFE);
    EXPECT_EQ(std::vector<uint8_t>(m->data, m->data + m->saved_length), com);
    EXPECT_EQ(m->next, nullptr);  // APP2 was skipped
    // Aborting empties the list, so m must not be followed after this call.
    jpeg_abort_decompress(&t.d);
    EXPECT_EQ(t.d.saved_markers, nullptr);
  }
}

// ---- Segment details -------------------------------------------------------------------

TEST(Segments, QuantTableSizesFollowTheLength) {
  // The leading byte 0x01 selects 8-bit entries for table 1. With 16 values the segment length is
  // 2 + 1 + 16 = 19 instead of 67, and that length alone tells the reader that the table is a 4x4
  // one.
  std::vector<uint8_t> q16 = {0x01};
  for (int i = 0; i < 16; ++i) q16.push_back(static_cast<uint8_t>(100 + i));
  StreamBuilder b;
  b.Soi().Segment(0xDB, q16);
  std::vector<uint8_t> rest = GreyHeader().data();
  b.Raw(std::vector<uint8_t>(rest.begin() + 2, rest.end()));
  TestDecoder t;
  ASSERT_EQ(t.ReadHeader(b.data()), 0) << t.errors.fatal_text;
  const quant_table_record* q = t.d.quant_tables[1];
  ASSERT_NE(q, nullptr);
  // Entries arrive in zigzag order of a 4x4 block; natural_order_4 gives the place of each in the
  // full 64-entry table.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(q->steps[natural_order_4[i]], 100 + i);
  int ones = 0;
  for (int i = 0; i < 64; ++i) ones += q->steps[i] == 1;
  // The supplied values run from 100 to 115, so none of them is 1, and the 64 - 16 = 48 positions
  // not sent must hold the filler 1.
  EXPECT_EQ(ones, 48);
  EXPECT_EQ(t.d.quant_tables[0]->steps[63], 1);  // the 64-entry table of length 67
}

// A run of stray bytes gives one warning with the total, not one for each byte. The stuffed pair
// 0xFF 0x00 is no marker and adds two to the run: 5 + 2 = 7.
TEST(Segments, ExtraneousBytesAreCountedOnce) {
  for (bool stuffed : {false, true}) {
    StreamBuilder b;
    // The quantization table goes in before the stray bytes, so its copy in GreyHeader is skipped
    // below and the DHT marker 0xC4 is the one that ends the run.
    b.Soi().Dqt(0).Bytes({1, 2, 3, 4, 5});
    if (stuffed) b.Bytes({0xFF, 0x00});
    std::vector<uint8_t> rest = GreyHeader().data();
    b.Raw(std::vector<uint8_t>(rest.begin() + 2 + 69, rest.end()));  // from the DHT on
    TestDecoder t;
    ASSERT_EQ(t.ReadHeader(b.data()), 0) << t.errors.fatal_text;
    ASSERT_EQ(t.Count(kMsgExtraneousBytes), 1);
    EXPECT_EQ(t.Text(kMsgExtraneousBytes), stuffed ? "Corrupt JPEG data: 7 extraneous bytes before marker 0xc4"
                                  : "Corrupt JPEG data: 5 extraneous bytes before marker 0xc4");
  }
  TestDecoder t;
  ASSERT_EQ(t.ReadHeader(ReadFile(CorpusPath("bad_extraneous_bytes_before_marker.jpg"))), 0);
  EXPECT_EQ(t.Count(kMsgExtraneousBytes), 1);
  EXPECT_EQ(t.Text(kMsgExtraneousBytes), "Corrupt JPEG data: 4 extraneous bytes before marker 0xc4");
}

TEST(Segments, JfifRevisionTwoWarnsAndKeepsDensity) {
  StreamBuilder b;
  b.Soi().Jfif(2, 1);
  std::vector<uint8_t> rest = GreyHeader().data();
  b.Raw(std::vector<uint8_t>(rest.begin() + 2, rest.end()));
  TestDecoder t;
  ASSERT_EQ(t.ReadHeader(b.data()), 0);
  // An unknown major revision is a warning only: reading goes on, and the density fields of the
  // same segment are still stored.
  EXPECT_EQ(t.Count(kMsgUnknownJfifRevision), 1);
  EXPECT_EQ(t.Text(kMsgUnknownJfifRevision), "Warning: unknown JFIF revision number 2.01");
  EXPECT_EQ(t.d.density_x, 72);
  EXPECT_EQ(t.d.pixel_density_units, 1);
}

// ---- Colour space defaults -----------------------------------------------------------------

struct SpaceCase {
  const char* name;
  int jfif;     // 0 none, 1 JFIF
  int adobe;    // -1 none, else transform
  // Component ids in frame order; their number is also the component count of the image.
  std::vector<int> ids;
  int want_space;
  int want_message;  // emitted message expected, or -1
};

// Builds a one-block image from each case and checks which colour space the header alone leads to.
// JFIF outranks the ids, and an unknown Adobe transform falls back by component count: 7 with
// three components gives YCC, 1 with four gives YCCK.
TEST(DefaultColorSpace, FromMarkersAndIdentifiers) {
  const SpaceCase cases[] = {
      {"jfif_wins_over_rgb_ids", 1, -1, {'R', 'G', 'B'}, COLOR_YCC, -1},
      {"rgb_ids", 0, -1, {'R', 'G', 'B'}, COLOR_RGB, -1},
      {"ids_124", 0, -1, {1, 2, 4}, COLOR_YCC, kMsgUnrecognizedIds},
      {"adobe_0_three", 0, 0, {1, 2, 3}, COLOR_RGB, -1},
      {"adobe_7_three", 0, 7, {1, 2, 3}, COLOR_YCC, kMsgUnknownAdobeTransform},
      {"adobe_1_four", 0, 1, {1, 2, 3, 4}, COLOR_YCCK, kMsgUnknownAdobeTransform},
      {"adobe_2_four", 0, 2, {1, 2, 3, 4}, COLOR_YCCK, -1},
      {"four_plain", 0, -1, {1, 2, 3, 4}, COLOR_CMYK, -1},
      {"two_components", 0, -1, {1, 2}, COLOR_UNKNOWN, -1},
  };
  for (const SpaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    StreamBuilder b;
    b.Soi();
    if (c.jfif) b.Jfif();
    if (c.adobe >= 0) b.Adobe(c.adobe);
    std::vector<std::array<int, 4>> comps;
    std::vector<std::array<int, 3>> scan;
    for (int id : c.ids) {
      comps.push_back({id, 1, 1, 0});
      // A JPEG scan header can name at most four components, hence the cap.
      if (scan.size() < 4) scan.push_back({id, 0, 0});
    }
    b.Dqt(0).StandardDht().Sof(0xC0, 8, 8, comps).Sos(scan);
    TestDecoder t;
    // Lets trace messages of level 1 through in addition to warnings, so that they can be counted
    // below.
    t.errors.pub.verbosity = 1;
    ASSERT_EQ(t.ReadHeader(b.data()), 0) << t.errors.fatal_text;
    EXPECT_EQ(t.d.coded_space, c.want_space);
    if (c.want_message >= 0) {
      EXPECT_EQ(t.Count(c.want_message), 1);
    }
    // The sum also catches the other message appearing beside the expected one: ids 1, 2, 4 must
    // give 0 + 1, and a case with -1 must give 0.
    EXPECT_EQ(t.Count(kMsgUnknownAdobeTransform) + t.Count(kMsgUnrecognizedIds), c.want_message >= 0 ? 1 : 0);
  }
}

// ---- Bad headers ----------------------------------------------------------------------------

struct BadCase {
  const char* name;
  std::vector<uint8_t> bytes;
  int code;
  // Leading integer parameters of the message. Only those listed are compared, so an empty list
  // checks the code alone.
  std::vector<int> params;
};


TEST(BadHeaders, GiveTheirMessages) {
  // One class and index byte, then 16 counts: 200 codes of length 9 and 100 of length 10. The
  // total of 300 is more than the 256 symbols a Huffman table can hold.
  std::vector<uint8_t> big_dht = {0x00, 0, 0, 0, 0, 0, 0, 0, 0, 200, 100, 0, 0, 0, 0, 0, 0};
  // Adds the 300 symbols the counts announce, so the segment length agrees with them and only the
  // count is wrong.
  big_dht.resize(big_dht.size() + 300);
  std::vector<std::array<int, 4>> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back({i + 1, 1, 1, 0});
  // Each stream is well formed up to one defect. For example, sof_length announces two components
  // but carries the three bytes of one, dac_value gives a lower bound of 15 with an upper bound of
  // 0, and sequential_se_16 expects Ss, Se, Ah and Al back as 0, 16, 0, 0.
  const BadCase cases[] = {
      {"eoi_first", StreamBuilder().Eoi().data(), kMsgNotJpeg, {0xFF, 0xD9}},
      {"two_soi", StreamBuilder().Soi().Soi().data(), kMsgTwoSoi, {}},
      {"dht_counts_300", StreamBuilder().Soi().Segment(0xC4, big_dht).data(), kMsgBadHuffmanTable, {}},
      {"dht_bad_class", StreamBuilder().Soi().Segment(0xC4, [] {
         // 0x14 is the AC class bit 0x10 plus index 4. The message reports the index without the
         // class bit, hence the parameter 4.
         std::vector<uint8_t> v(17, 0);
         v[0] = 0x14;
         return v;
       }()).data(), kMsgBadDhtIndex, {4}},
      {"dqt_index", StreamBuilder().Soi().Dqt(5).data(), kMsgBadDqtIndex, {5}},
      {"dri_length_5", StreamBuilder().Soi().Segment(0xDD, {0, 1, 2}).data(), kMsgBadMarkerLength, {}},
      {"dac_index", StreamBuilder().Soi().Segment(0xCC, {40, 0x10}).data(), kMsgBadDacIndex, {40}},
      {"dac_value", StreamBuilder().Soi().Segment(0xCC, {1, 0x0F}).data(), kMsgBadDacValue, {0x0F}},
      {"sof3", StreamBuilder().Soi().Sof(0xC3, 8, 8, {{1, 1, 1, 0}}).data(), kMsgUnsupportedSof, {0xC3}},
      {"two_sof", StreamBuilder().Soi().Sof(0xC0, 8, 8, {{1, 1, 1, 0}}).Sof(0xC0, 8, 8, {{1, 1, 1, 0}}).data(),
       kMsgTwoSof, {}},
      {"zero_width", StreamBuilder().Soi().Sof(0xC0, 0, 8, {{1, 1, 1, 0}}).data(), kMsgEmptyImage, {}},
      {"sof_length", StreamBuilder().Soi().Segment(0xC0, {8, 0, 8, 0, 8, 2, 1, 0x11, 0}).data(), kMsgBadMarkerLength,
       {}},
      {"sos_before_sof", StreamBuilder().Soi().Sos({{1, 0, 0}}).data(), kMsgSosBeforeSof, {}},
      {"sos_unknown_id", StreamBuilder().Soi().Sof(0xC0, 8, 8, {{1, 1, 1, 0}}).Sos({{9, 0, 0}}).data(),
       kMsgBadComponentId, {9}},
      {"sos_twice_same_id",
       StreamBuilder().Soi().Sof(0xC0, 8, 8, {{1, 1, 1, 0}, {2, 1, 1, 0}}).Sos({{1, 0, 0}, {1, 0, 0}}).data(),
       kMsgBadComponentId, {1}},
      {"sos_empty_sequential", StreamBuilder().Soi().Sof(0xC0, 8, 8, {{1, 1, 1, 0}}).Sos({}).data(),
       kMsgBadMarkerLength, {}},
      {"width_65501", GreyHeader(65501, 8).data(), kMsgImageTooBig, {65500}},
      {"eleven_components",
       StreamBuilder().Soi().Dqt(0).StandardDht().Sof(0xC0, 8, 8, eleven).Sos({{1, 0, 0}}).data(),
       kMsgTooManyComponents, {11, 10}},
      {"sampling_5", StreamBuilder().Soi().Dqt(0).StandardDht().Sof(0xC0, 8, 8, {{1, 5, 1, 0}}).Sos({{1, 0, 0}}).data(),
       kMsgBadSampling, {}},
      {"sequential_se_16",
       StreamBuilder().Soi().Dqt(0).StandardDht().Sof(0xC1, 8, 8, {{1, 1, 1, 0}}).Sos({{1, 0, 0}}, 0, 16).data(),
       kMsgBadProgression, {0, 16, 0, 0}},
      {"eoi_without_sos", StreamBuilder().Soi().Sof(0xC0, 8, 8, {{1, 1, 1, 0}}).Eoi().data(), kMsgMissingSos, {}},
      {"unknown_marker", StreamBuilder().Soi().Segment(0xC8 + 0x30, {}).data(), kMsgUnsupportedMarker, {0xF8}},
      {"tables_only_but_image_required", StreamBuilder().Soi().Dqt(0).Eoi().data(), kMsgNoImage, {}},
      {"corpus_sof_length_short", ReadFile(CorpusPath("bad_sof_length_short.jpg")), kMsgBadMarkerLength, {}},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestDecoder t;
    EXPECT_EQ(t.ReadHeader(c.bytes), c.code) << t.errors.fatal_text;
    for (size_t i = 0; i < c.params.size(); ++i) EXPECT_EQ(t.errors.pub.params.ints[i], c.params[i]) << i;
  }
}

TEST(BadHeaders, DamagedCorpusSegmentsEndCleanly) {
  // A COM segment whose length field is 0 holds no data: skipped.
  TestDecoder zero;
  EXPECT_EQ(zero.ReadHeader(ReadFile(CorpusPath("bad_zero_length_segment.jpg"))), 0);
  // The right width shows that reading found its place again after the skipped segment.
  EXPECT_EQ(zero.d.width, 160u);
  // One byte too many in DQT: the next marker's 0xFF is read as a table index.
  TestDecoder dqt;
  // 0xFF has 15 in its low four bits, far above the last table index, 3.
  EXPECT_EQ(dqt.ReadHeader(ReadFile(CorpusPath("bad_dqt_length_too_long.jpg"))), kMsgBadDqtIndex);
}

TEST(BadHeaders, FileSourceOverEmptyAndCutFiles) {
  FILE* empty = std::tmpfile();
  TestDecoder t;
  EXPECT_EQ(t.Run([&] {
    jpeg_stdio_src(&t.d, empty);
    jpeg_read_header(&t.d, 1);
  }),
            kMsgEmptyInput);
  std::fclose(empty);

  std::vector<uint8_t> header = GreyHeader().data();
  FILE* cut = std::tmpfile();
  // The three bytes cut off are Ss, Se and the byte holding Ah and Al.
  std::fwrite(header.data(), 1, header.size() - 3, cut);  // inside the scan header
  // Writing left the position at the end of the file; without the rewind the source would see no
  // data and fail as the empty file does.
  std::rewind(cut);
  TestDecoder u;
  // The fake EOI bytes stand in for the missing scan parameters.
  EXPECT_EQ(u.Run([&] {
    jpeg_stdio_src(&u.d, cut);
    jpeg_read_header(&u.d, 1);
  }),
            0);
  // Each refill past the end warns once and supplies the two bytes 0xFF 0xD9. Three bytes are
  // missing, so one refill is not enough and a second one is needed.
  EXPECT_EQ(u.Count(kMsgPrematureEndOfFile), 2);
  std::fclose(cut);

  TestDecoder m;
  // An empty memory buffer is refused when the source is set up, before any header call.
  EXPECT_EQ(m.Run([&] { jpeg_mem_src(&m.d, nullptr, 0); }), kMsgEmptyInput);
}

// ---- States and table-only streams ---------------------------------------------------------------

TEST(HeaderStates, TablesOnlyStreamAndWrongStates) {
  std::vector<uint8_t> tables = StreamBuilder().Soi().Dqt(2, 9).StandardDht().Eoi().data();
  TestDecoder t;
  int result = 0;
  // Passing false says that no image is required, so reaching EOI without a frame is a normal
  // result here. The same kind of stream is fatal with kMsgNoImage in the bad header cases.
  ASSERT_EQ(t.ReadHeader(tables, &result, false), 0);
  EXPECT_EQ(result, HEADER_TABLES_ONLY);
  // Back in the start state, the same object can read another stream, which the next step relies
  // on.
  EXPECT_EQ(t.d.state, DECODER_START);
  ASSERT_NE(t.d.quant_tables[2], nullptr);
  EXPECT_EQ(t.d.quant_tables[2]->steps[5], 9);

  // The tables carry over to an abbreviated image stream.
  std::vector<uint8_t> image = StreamBuilder().Soi().Sof(0xC0, 8, 8, {{1, 1, 1, 2}}).Sos({{1, 0, 0}}).data();
  ASSERT_EQ(t.ReadHeader(image, &result), 0) << t.errors.fatal_text;
  EXPECT_EQ(result, HEADER_OK);
  EXPECT_EQ(jpeg_has_multiple_scans(&t.d), 0);
  EXPECT_EQ(jpeg_input_complete(&t.d), 0);
  // A completed header cannot be read a second time. The message carries the state the object was
  // in, which is checked next.
  EXPECT_EQ(t.Run([&] { jpeg_read_header(&t.d, 1); }), kMsgBadState);
  EXPECT_EQ(t.errors.pub.params.ints[0], DECODER_HEADER_READY);
  EXPECT_EQ(t.Run([&] { jpeg_finish_decompress(&t.d); }), kMsgBadState);

  TestDecoder fresh;
  EXPECT_EQ(fresh.Run([&] { jpeg_has_multiple_scans(&fresh.d); }), kMsgBadState);
  // Set by hand to reach this state without decoding anything.
  fresh.d.state = DECODER_COEFFICIENTS;
  EXPECT_EQ(fresh.Run([&] { jpeg_consume_input(&fresh.d); }), kMsgBadState);
  EXPECT_EQ(fresh.errors.pub.params.ints[0], DECODER_COEFFICIENTS);
}

TEST(HeaderStates, LargestDimensionIsAccepted) {
  TestDecoder t;
  ASSERT_EQ(t.ReadHeader(GreyHeader(65500, 65500).data()), 0);
  // Rows of blocks are rounded up: 65500 / 8 is 8187.5, and (65500 + 7) / 8 gives 8188.
  EXPECT_EQ(t.d.imcu_rows, (65500u + 7) / 8);
  EXPECT_EQ(t.d.components[0].blocks_wide, (65500u + 7) / 8);
}

// ---- Restart resynchronisation ----------------------------------------------------------------------

TEST(Resync, ActionsAroundTheDesiredMarker) {
  struct Case {
    int pending;
    bool left_pending;  // action 3
    bool searched;      // action 2: reads on to the next marker (RST3 here)
  } cases[] = {
      {0xD5, true, false}, {0xD1, false, true}, {0xD3, false, false},
      {0xD7, false, false}, {0xC4, true, false}, {0x42, false, true},
  };
  // One stray byte, the marker RST3, then one byte that must be left unread when the search stops
  // at RST3.
  std::vector<uint8_t> after = {0x12, 0xFF, 0xD3, 0x00};
  // The wanted restart number is 3. RST5 is two ahead and stays pending, as does the non-restart
  // marker 0xC4; RST1 is two behind, so it is dropped and the search goes on, as for the invalid
  // 0x42. RST3 itself and RST7, four away, are simply consumed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pending);
    TestDecoder t;
    t.errors.pub.verbosity = 4;
    jpeg_mem_src(&t.d, after.data(), after.size());
    // Stands for a marker already read from the stream, so the source still holds all of its bytes
    // at the call.
    t.d.pending_marker = c.pending;
    uint8_t ok = 0;
    ASSERT_EQ(t.Run([&] { ok = jpeg_resync_to_restart(&t.d, 3); }), 0);
    EXPECT_EQ(ok, 1);
    // The warning comes once per call, even when the search finds a second marker that has to be
    // judged in turn.
    EXPECT_EQ(t.Count(kMsgWrongRestartMarker), 1);
    if (c.left_pending)
      EXPECT_EQ(t.d.pending_marker, c.pending);
    else
      EXPECT_EQ(t.d.pending_marker, 0);
    // A search uses up 0x12, 0xFF and 0xD3, leaving 4 - 3 = 1 byte. The other actions decide from
    // the pending marker alone and read nothing.
    EXPECT_EQ(t.d.source->bytes_available, c.searched ? 1u : after.size());
  }
}

}  // namespace
