// Object creation checks, abort and destroy, the error manager and the
// message table, and the utilities.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/common.h"
#include "core/memory_manager.h"
#include "test_support.h"

using corvel_test::InstallRecordingErrors;
using corvel_test::RecordingErrors;

namespace {

// Plain helpers around setjmp: no gtest objects are alive across the jump.
int CreateDecompressExpectingFatal(RecordingErrors* errors, decompress_object* d, int version, size_t size) {
  // setjmp returns 0 when it arms the jump and nonzero when a fatal error jumps back here, so it
  // has to run before the create call. The code is read from the caller's record, which outlives
  // the jump. A result of 0 means that creation succeeded.
  if (setjmp(errors->jump)) return errors->fatal_code;
  jpeg_CreateDecompress(d, version, size);
  return 0;
}

// The compressor's twin of the helper above, with the same return values.
int CreateCompressExpectingFatal(RecordingErrors* errors, compress_object* c, int version, size_t size) {
  if (setjmp(errors->jump)) return errors->fatal_code;
  jpeg_CreateCompress(c, version, size);
  return 0;
}

TEST(Objects, VersionMismatchFailsBeforeAllocating) {
  RecordingErrors errors;
  decompress_object d;
  // The fill makes every pointer non-null, so the null memory pointer checked below must have been
  // written by the library.
  std::memset(&d, 0xAB, sizeof(d));
  // Installed after the fill, which would overwrite it, and before creation, which reports its
  // failure through it.
  d.error_handler = InstallRecordingErrors(&errors);
  EXPECT_EQ(CreateDecompressExpectingFatal(&errors, &d, 79, sizeof(d)), 13);
  EXPECT_EQ(errors.pub.params.ints[0], 80);
  EXPECT_EQ(errors.pub.params.ints[1], 79);
  EXPECT_STREQ(errors.fatal_text, "Wrong JPEG library version: library is 80, caller expects 79");
  EXPECT_EQ(d.memory, nullptr);
  jpeg_destroy_decompress(&d);  // harmless: nothing was installed
  jpeg_abort_decompress(&d);
  EXPECT_EQ(d.state, 0);
}

TEST(Objects, SizeMismatchNamesBothSizes) {
  RecordingErrors errors;
  decompress_object d;
  d.error_handler = InstallRecordingErrors(&errors);
  // The version is right, so only the size is wrong. The check relies on the two object types
  // having different sizes.
  EXPECT_EQ(CreateDecompressExpectingFatal(&errors, &d, LIBRARY_VERSION, sizeof(compress_object)), 22);
  EXPECT_EQ(static_cast<unsigned>(errors.pub.params.ints[0]), sizeof(decompress_object));
  EXPECT_EQ(static_cast<unsigned>(errors.pub.params.ints[1]), sizeof(compress_object));
  compress_object c;
  // Shares the manager installed above, so this second failure overwrites the code and parameters
  // of the first. That is why the decompressor's numbers are checked before it.
  c.error_handler = &errors.pub;
  EXPECT_EQ(CreateCompressExpectingFatal(&errors, &c, LIBRARY_VERSION, sizeof(c) + 8), 22);
  EXPECT_EQ(static_cast<unsigned>(errors.pub.params.ints[0]), sizeof(compress_object));
  EXPECT_EQ(c.memory, nullptr);
}

TEST(Objects, CreationKeepsCallerFieldsAndSetsKindDefaults) {
  RecordingErrors errors;
  int marker = 0;
  compress_object c;
  // A field that creation forgot would still show the 5A pattern. The handler and user_data are
  // set after the fill, and creation must carry both through unchanged.
  std::memset(&c, 0x5A, sizeof(c));
  c.error_handler = InstallRecordingErrors(&errors);
  c.user_data = &marker;
  ASSERT_EQ(CreateCompressExpectingFatal(&errors, &c, LIBRARY_VERSION, sizeof(c)), 0);
  EXPECT_EQ(c.user_data, &marker);
  EXPECT_EQ(c.error_handler, &errors.pub);
  EXPECT_EQ(c.state, ENCODER_START);
  EXPECT_EQ(c.is_decoder, 0);
  EXPECT_NE(c.memory, nullptr);
  EXPECT_EQ(c.progress_monitor, nullptr);
  EXPECT_EQ(c.destination, nullptr);
  EXPECT_EQ(c.quant_tables[3], nullptr);
  EXPECT_EQ(c.quality_percent[2], 100);
  EXPECT_EQ(c.dct_size, 8);
  EXPECT_EQ(c.max_coef_index, 63);
  EXPECT_EQ(c.coef_order, corvel::detail::natural_order_8);
  EXPECT_EQ(c.gamma, 1.0);
  EXPECT_EQ(c.memory->max_chunk, 1000000000L);

  quant_table_record* q = jpeg_alloc_quant_table(reinterpret_cast<common_object*>(&c));
  EXPECT_EQ(q->emitted, 0);
  // The state is set by hand to imitate an object stopped while taking rows. Abort returns it to
  // the start state, whereas destroy below also drops the memory manager and leaves state 0.
  c.state = ENCODER_SCANLINES;
  jpeg_abort_compress(&c);
  EXPECT_EQ(c.state, ENCODER_START);
  jpeg_destroy_compress(&c);
  EXPECT_EQ(c.memory, nullptr);
  EXPECT_EQ(c.state, 0);
  // The object is already destroyed and its memory pointer is null; a repeated destroy or abort
  // must simply return.
  jpeg_destroy_compress(&c);
  jpeg_abort_compress(&c);
}

TEST(Objects, DecompressionCreationAndAbort) {
  RecordingErrors errors;
  decompress_object d;
  d.error_handler = InstallRecordingErrors(&errors);
  ASSERT_EQ(CreateDecompressExpectingFatal(&errors, &d, LIBRARY_VERSION, sizeof(d)), 0);
  EXPECT_EQ(d.state, DECODER_START);
  EXPECT_EQ(d.is_decoder, 1);
  EXPECT_EQ(d.source, nullptr);
  EXPECT_EQ(d.saved_markers, nullptr);
  d.state = DECODER_SCANLINES;
  // Goes through the entry point shared by both kinds of object. The cast relies on both records
  // beginning with the common fields, and the object must return to the decoder's start state.
  jpeg_abort(reinterpret_cast<common_object*>(&d));
  EXPECT_EQ(d.state, DECODER_START);
  jpeg_destroy(reinterpret_cast<common_object*>(&d));
  EXPECT_EQ(d.state, 0);
}

// Lets `granted` allocations succeed and refuses the next; the default 0 refuses the very first.
// The hook takes no object, so it has to be switched off with -1 or later allocations would fail
// too. That line is reached even after a fatal error, because the helper catches the jump and
// returns normally.
int CreateWithAllocationFailure(RecordingErrors* errors, decompress_object* d, long granted = 0) {
  corvel::detail::SetAllocationFailureAfter(granted);
  int code = CreateDecompressExpectingFatal(errors, d, LIBRARY_VERSION, sizeof(*d));
  corvel::detail::SetAllocationFailureAfter(-1);
  return code;
}

TEST(Objects, OutOfMemoryAtCreationRecovers) {
  RecordingErrors errors;
  decompress_object d;
  d.error_handler = InstallRecordingErrors(&errors);
  // With nothing granted not even the memory manager can be made, so the pointer stays null.
  EXPECT_EQ(CreateWithAllocationFailure(&errors, &d), 56);
  EXPECT_EQ(errors.pub.params.ints[0], 0);
  EXPECT_STREQ(errors.fatal_text, "Insufficient memory (case 0)");
  EXPECT_EQ(d.memory, nullptr);
  jpeg_destroy_decompress(&d);
  // Refusals later in creation (the decoder's own records) leave an object
  // that destroys cleanly; enough grants let creation succeed.
  int code = -1;
  // Allows one more allocation each round and stops at the first success. If nine are still too
  // few, code remains 56 and the check after the loop fails. Destroying in every round lets the
  // same object be created again.
  for (long granted = 1; granted < 10 && code != 0; ++granted) {
    code = CreateWithAllocationFailure(&errors, &d, granted);
    EXPECT_TRUE(code == 0 || code == 56) << code;
    jpeg_destroy_decompress(&d);
  }
  EXPECT_EQ(code, 0);
}

TEST(Objects, DefaultFatalHandlerPrintsDestroysAndExits) {
  // Uses the standard handler, not the recording one. It ends the process, so EXPECT_EXIT runs the
  // lambda in a child process and matches the message on its standard error. An invalid pool
  // number is enough to raise a fatal error.
  auto run = [] {
    error_manager err;
    decompress_object d;
    d.error_handler = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    common_object* o = reinterpret_cast<common_object*>(&d);
    o->memory->get_small(o, 7, 16);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "Invalid memory pool code 7");
}

// ---- Error manager -----------------------------------------------------------

std::string Format(error_manager* err, int code, std::vector<int> ints = {}) {
  // Formatting is given a zeroed object that holds nothing but the error manager, so no codec has
  // to be created.
  common_object o{};
  o.error_handler = err;
  err->code = code;
  // Clears what an earlier call left, so that stale parameters cannot appear in the text.
  std::memset(&err->params, 0, sizeof(err->params));
  for (size_t i = 0; i < ints.size(); ++i) err->params.ints[i] = ints[i];
  char buffer[200];
  err->format(&o, buffer);
  return buffer;
}

TEST(ErrorManager, StandardFieldsAfterReset) {
  error_manager err;
  // The fill shows that jpeg_std_error sets every field checked here itself. It returns its
  // argument, so the result can be assigned straight to error_handler.
  std::memset(&err, 0x77, sizeof(err));
  EXPECT_EQ(jpeg_std_error(&err), &err);
  EXPECT_EQ(err.verbosity, 0);
  EXPECT_EQ(err.warning_count, 0);
  EXPECT_EQ(err.code, 0);
  EXPECT_EQ(err.table_last, 126);
  EXPECT_EQ(err.extra_table, nullptr);
  EXPECT_EQ(err.extra_first, 0);
  EXPECT_EQ(err.extra_last, 0);
}

TEST(ErrorManager, UnknownCodesUseEntryZero) {
  error_manager err;
  jpeg_std_error(&err);
  EXPECT_EQ(Format(&err, 0), "Bogus message code 0");
  // One past the last table entry, 126. Format passed no parameters, so the number in the text was
  // put there by the formatter.
  EXPECT_EQ(Format(&err, 127), "Bogus message code 127");
  EXPECT_EQ(Format(&err, -5), "Bogus message code -5");
  static const char* const extra[10] = {"a0", "a1", "a2", "a3", "a4", "add-on %d", "a6", "a7", "a8", "a9"};
  err.extra_table = extra;
  err.extra_first = 1000;
  err.extra_last = 1009;
  // The add-on table is indexed from extra_first: 1005 - 1000 = 5, the entry with the %d. Both
  // ends of the range count, so 1009 is the last valid code and 1010 falls back to entry zero.
  EXPECT_EQ(Format(&err, 1005, {42}), "add-on 42");
  EXPECT_EQ(Format(&err, 1010), "Bogus message code 1010");
}

// Every code of the table formats with its parameters; spot checks pin the
// texts whose parameters differ in kind.
TEST(ErrorManager, MessageTableIsComplete) {
  error_manager err;
  jpeg_std_error(&err);
  for (int code = 0; code <= 126; ++code) {
    ASSERT_NE(err.table[code], nullptr) << code;
    // Eight values are passed because the longest parameter list, that of code 88 below, takes
    // eight.
    std::string text = Format(&err, code, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_EQ(text.find("Bogus message code"), code == 0 ? 0u : std::string::npos) << code;
  }
  // A null pointer ends the table after the last message.
  EXPECT_EQ(err.table[127], nullptr);
  struct Case {
    int code;
    std::vector<int> ints;
    const char* text;
  };
  // The rows differ in how an integer is shown: 'h' as a character, 0x11 in hexadecimal, the minor
  // version 2 as 02 in "1.02", and eight values in aligned columns.
  const Case cases[] = {
      {8, {1, 2, 1, 1, 1, 'h'}, "Component index 1: mismatching sampling ratio 2:1, 1:1, h"},
      {22, {632, 600}, "JPEG parameter struct mismatch: library thinks size is 632, caller expects 600"},
      {50, {0x11}, "Arithmetic table 0x11 was not defined"},
      {78, {101, 0x8000, 0, 1}, "Adobe APP14 marker: version 101, flags 0x8000 0x0000, transform 1"},
      {83, {0, 0}, "Define Quantization Table 0  precision 0"},
      {88, {1, 2, 3, 4, 5, 6, 7, 8}, "          1   2   3   4   5   6   7   8"},
      {89, {1, 2, 72, 72, 1}, "JFIF APP0 marker: version 1.02, density 72x72  1"},
      {119, {5, 0xc4}, "Corrupt JPEG data: 5 extraneous bytes before marker 0xc4"},
      {124, {0xd5, 3}, "Corrupt JPEG data: found marker 0xd5 instead of RST3"},
      {126, {}, "Application transferred too many scanlines"},
  };
  for (const Case& c : cases) EXPECT_EQ(Format(&err, c.code, c.ints), c.text) << c.code;
}

// The named codes of the public header point at the texts they are named for.
TEST(ErrorManager, PublicMessageCodesNameTheirTexts) {
  error_manager err;
  jpeg_std_error(&err);
  const std::pair<int, const char*> cases[] = {
      {MESSAGE_INPUT_READ_ERROR, "Input file read error"},
      {MESSAGE_OUTPUT_WRITE_ERROR, "Output file write error"},
      {MESSAGE_EMPTY_INPUT, "Empty input file"},
      {MESSAGE_PREMATURE_END_OF_INPUT, "Premature end of input file"},
      {MESSAGE_NOT_JPEG, "Not a JPEG file"},
      {MESSAGE_OUT_OF_MEMORY, "Insufficient memory"},
      {MESSAGE_TEMP_WRITE_FAILED, "Write failed on temporary file"},
      {MESSAGE_CORRUPT_ARITHMETIC_CODE, "Corrupt JPEG data: bad arithmetic code"},
      {MESSAGE_INCONSISTENT_PROGRESSION, "Inconsistent progression sequence"},
      {MESSAGE_CORRUPT_EXTRANEOUS_BYTES, "Corrupt JPEG data: 1 extraneous bytes"},
      {MESSAGE_CORRUPT_SEGMENT_END, "Corrupt JPEG data: premature end of data segment"},
      {MESSAGE_CORRUPT_HUFFMAN_CODE, "Corrupt JPEG data: bad Huffman code"},
      {MESSAGE_PREMATURE_END_OF_FILE, "Premature end of JPEG file"},
      {MESSAGE_CORRUPT_RESTART_MARKER, "Corrupt JPEG data: found marker"},
  };
  // rfind from position 0 can match only at the start, so this is a prefix test. It lets a text go
  // on with its parameters, as "Insufficient memory" does with " (case 1)".
  for (const auto& [code, text] : cases) EXPECT_EQ(Format(&err, code, {1, 2}).rfind(text, 0), 0u) << code;
  // The tests' own buffers for format have this size.
  EXPECT_EQ(MESSAGE_BUFFER_SIZE, 200);
  EXPECT_STREQ(err.table[MESSAGE_VERSION_STAMP], corvel::detail::kMessageTable[76]);
}

TEST(ErrorManager, StringParameterIsCutTo79Characters) {
  RecordingErrors errors;
  error_manager* err = InstallRecordingErrors(&errors);
  common_object o{};
  o.error_handler = err;
  std::string long_name(120, 'n');
  err->code = 109;
  // Stores the string through the object's error manager, so error_handler must be set first. The
  // cut happens here and not at the buffer: the message has 22 + 79 = 101 characters, well within
  // 200.
  corvel::detail::SetStringParam(&o, long_name.c_str());
  char buffer[200];
  err->format(&o, buffer);
  EXPECT_EQ(std::string(buffer), "Opened temporary file " + std::string(79, 'n'));
}

TEST(ErrorManager, EmitShowsFirstWarningAndTracesByVerbosity) {
  error_manager err;
  jpeg_std_error(&err);
  int printed = 0;
  common_object o{};
  o.error_handler = &err;
  o.user_data = &printed;
  // Counts messages instead of printing them. print is a plain function pointer, so the lambda can
  // capture nothing and reaches the counter through user_data.
  err.print = [](common_object* obj) { ++*static_cast<int*>(obj->user_data); };
  err.code = 121;
  // Level -1 is a warning. All three are counted, but at verbosity 0 only the first is shown.
  for (int i = 0; i < 3; ++i) err.emit(&o, -1);
  EXPECT_EQ(printed, 1);
  EXPECT_EQ(err.warning_count, 3);
  // The warning count is already 3, so none of the next ones is a first warning; all are shown
  // because of the verbosity alone.
  err.verbosity = 3;
  printed = 0;
  for (int i = 0; i < 3; ++i) err.emit(&o, -1);
  EXPECT_EQ(printed, 3);

  err.verbosity = 0;
  printed = 0;
  // Levels from 0 up are traces, shown when the verbosity is at least the level: 1 at verbosity 0
  // is hidden, 0 at 0 and 1 at 1 are shown.
  err.emit(&o, 1);
  EXPECT_EQ(printed, 0);
  err.emit(&o, 0);
  EXPECT_EQ(printed, 1);
  err.verbosity = 1;
  err.emit(&o, 1);
  EXPECT_EQ(printed, 2);

  err.reset(&o);
  EXPECT_EQ(err.warning_count, 0);
  EXPECT_EQ(err.code, 0);
}

// ---- Utilities and tables -----------------------------------------------------

TEST(Utilities, RoundingAndCopies) {
  // 17 needs three groups of 8, hence 24 here and 3 from the division; an exact multiple stays as
  // it is.
  EXPECT_EQ(jround_up(17, 8), 24);
  EXPECT_EQ(jround_up(16, 8), 16);
  EXPECT_EQ(jdiv_round_up(17, 8), 3);
  EXPECT_EQ(jdiv_round_up(16, 8), 2);

  uint8_t in[3][5] = {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, {11, 12, 13, 14, 15}};
  uint8_t out[3][5] = {};
  uint8_t* in_rows[3] = {in[0], in[1], in[2]};
  uint8_t* out_rows[3] = {out[0], out[1], out[2]};
  // Copies two rows of four samples from input row 1 to output row 0. The fifth column and the
  // third output row must stay zero.
  jcopy_sample_rows(in_rows, 1, out_rows, 0, 2, 4);
  EXPECT_EQ(out[0][3], 9);
  EXPECT_EQ(out[0][4], 0);
  EXPECT_EQ(out[1][0], 11);
  EXPECT_EQ(out[2][0], 0);

  coef_block blocks[2], copies[2];
  // The values run from -64 to 63, so the two blocks differ and negative coefficients are copied
  // too.
  for (int i = 0; i < 128; ++i) blocks[i / 64][i % 64] = static_cast<int16_t>(i - 64);
  jcopy_block_row(blocks, copies, 2);
  EXPECT_EQ(std::memcmp(blocks, copies, sizeof(blocks)), 0);
}

TEST(NaturalOrder, SmallTablesFollowTheZigzag) {
  using namespace corvel::detail;
  // Entries are positions in a full 8 x 8 block (row * 8 + column) even for the small tables, so 8
  // is the first column of the second row.
  const int two[] = {0, 1, 8, 9};
  const int three[] = {0, 1, 8, 16, 9, 2, 10, 17, 18};
  EXPECT_TRUE(std::equal(two, two + 4, natural_order_2));
  EXPECT_TRUE(std::equal(three, three + 9, natural_order_3));
  const int head8[] = {0, 1, 8, 16, 9, 2, 3, 10, 17, 24};
  EXPECT_TRUE(std::equal(head8, head8 + 10, natural_order_8));
  EXPECT_EQ(natural_order_8[61], 55);
  EXPECT_EQ(natural_order_8[62], 62);
  const int* tables[] = {natural_order_2, natural_order_3, natural_order_4, natural_order_5,
                         natural_order_6, natural_order_7, natural_order_8};
  for (int k = 2; k <= 8; ++k) {
    const int* t = tables[k - 2];
    std::vector<bool> seen(64);
    // The first k * k entries all lie in the top left k x k corner and none repeats, so together
    // they cover that corner exactly once.
    for (int i = 0; i < k * k; ++i) {
      EXPECT_LT(t[i] / 8, k);
      EXPECT_LT(t[i] % 8, k);
      EXPECT_FALSE(seen[t[i]]);
      seen[t[i]] = true;
    }
    // Sixteen spare entries follow each table. A zero run in damaged data can carry the index past
    // the last coefficient, and these send it to position 63, still inside the block.
    for (int i = k * k; i < k * k + 16; ++i) EXPECT_EQ(t[i], 63);
  }
}

}  // namespace
