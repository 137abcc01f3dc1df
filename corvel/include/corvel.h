#ifndef CORVEL_H
#define CORVEL_H

/* Public interface of corvel, a JPEG codec. Compiles as C99 and as C++.
 *
 * The caller owns the compression and decompression objects below and passes
 * their size at creation, so the layouts here are part of the interface.
 * Everything the library allocates belongs to the object's memory manager
 * and is released by jpeg_abort (image lifetime) or jpeg_destroy (all).
 * Errors never come back as return codes: they go through the object's
 * error manager, whose fatal_error routine must not return. */

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(CORVEL_BUILDING)
#define CORVEL_API __attribute__((visibility("default")))
#else
#define CORVEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Codes                                                               */
/* ------------------------------------------------------------------ */

enum { LIBRARY_VERSION = 80 };

/* Global states of an object (the state field). 0: destroyed or never made. */
enum {
  ENCODER_START = 100,
  ENCODER_SCANLINES = 101,
  ENCODER_RAW = 102,
  ENCODER_COEFFICIENTS = 103,
  DECODER_START = 200,
  DECODER_IN_HEADER = 201,
  DECODER_HEADER_READY = 202,
  DECODER_PRELOADING = 203,
  DECODER_PREPARING_OUTPUT = 204,
  DECODER_SCANLINES = 205,
  DECODER_RAW = 206,
  DECODER_BUFFERED_IMAGE = 207,
  DECODER_OUTPUT_PASS_DONE = 208,
  DECODER_COEFFICIENTS = 209,
  DECODER_STOPPING = 210
};

enum { COLOR_UNKNOWN = 0, COLOR_GRAY = 1, COLOR_RGB = 2, COLOR_YCC = 3, COLOR_CMYK = 4, COLOR_YCCK = 5 };
enum { DCT_ACCURATE_INT = 0, DCT_FAST_INT = 1, DCT_FLOAT = 2 };
enum { BUFFER_PASS_THROUGH = 0, BUFFER_SAVE_ONLY = 1, BUFFER_DRAIN = 2, BUFFER_SAVE_AND_PASS = 3 };
enum { LIFETIME_OBJECT = 0, LIFETIME_IMAGE = 1 };

/* Results of jpeg_consume_input and of the input controller. */
enum { SUSPENDED = 0, REACHED_SOS = 1, REACHED_EOI = 2, ROW_COMPLETED = 3, SCAN_COMPLETED = 4 };
/* Results of jpeg_read_header (0 is a suspension). */
enum { HEADER_OK = 1, HEADER_TABLES_ONLY = 2 };

/* Last code of the built-in message table. */
enum { MESSAGE_TABLE_LAST = 126 };

/* Bytes of the buffer that an error manager's format routine writes (the
 * text and its terminating zero; longer texts are cut). */
enum { MESSAGE_BUFFER_SIZE = 200 };

/* Message codes a caller may test in error_manager.code after an error or a
 * warning. The numbering of the whole table is fixed. Errors (fatal_error): */
enum {
  MESSAGE_INPUT_READ_ERROR = 37,   /* "Input file read error" */
  MESSAGE_OUTPUT_WRITE_ERROR = 38, /* "Output file write error --- out of disk space?" */
  MESSAGE_EMPTY_INPUT = 43,        /* "Empty input file" */
  MESSAGE_PREMATURE_END_OF_INPUT = 44, /* "Premature end of input file" */
  MESSAGE_NOT_JPEG = 55,           /* "Not a JPEG file: starts with 0x%02x 0x%02x" */
  MESSAGE_OUT_OF_MEMORY = 56,      /* "Insufficient memory (case %d)" */
  MESSAGE_TEMP_WRITE_FAILED = 68   /* "Write failed on temporary file --- out of disk space?" */
};
/* Warnings (emit with level -1), counted in warning_count. The stream was
 * damaged; decoding went on and the image is complete in size but may show
 * the damage. Premature end of file: the data ended before the image did
 * (the library's sources then act as if the end-of-image marker came). */
enum {
  MESSAGE_CORRUPT_ARITHMETIC_CODE = 117, /* "Corrupt JPEG data: bad arithmetic code" */
  MESSAGE_INCONSISTENT_PROGRESSION = 118,
  MESSAGE_CORRUPT_EXTRANEOUS_BYTES = 119, /* "... %u extraneous bytes before marker 0x%02x" */
  MESSAGE_CORRUPT_SEGMENT_END = 120,      /* "Corrupt JPEG data: premature end of data segment" */
  MESSAGE_CORRUPT_HUFFMAN_CODE = 121,     /* "Corrupt JPEG data: bad Huffman code" */
  MESSAGE_PREMATURE_END_OF_FILE = 123,    /* "Premature end of JPEG file" */
  MESSAGE_CORRUPT_RESTART_MARKER = 124    /* "... found marker 0x%02x instead of RST%d" */
};
/* Entries that are never raised: a notice line and the library's version
 * stamp ("release  date"), for a caller's --version. */
enum { MESSAGE_NOTICE = 75, MESSAGE_VERSION_STAMP = 76 };

/* ------------------------------------------------------------------ */
/* Shared records                                                      */
/* ------------------------------------------------------------------ */

typedef struct common_object common_object;
typedef struct compress_object compress_object;
typedef struct decompress_object decompress_object;
typedef struct error_manager error_manager;
typedef struct memory_manager memory_manager;
typedef struct progress_record progress_record;
typedef struct source_record source_record;
typedef struct destination_record destination_record;
typedef struct virtual_array virtual_array; /* opaque handle */

/* A block: 64 coefficients in natural (row-major) order, 128 bytes. */
typedef int16_t coef_block[64];

typedef struct {
  uint16_t steps[64]; /* natural order */
  uint8_t emitted;    /* written to a stream already (encoder) */
} quant_table_record;

typedef struct {
  uint8_t code_counts[17]; /* entry k: codes of length k; entry 0 unused */
  uint8_t symbols[256];    /* in order of increasing code */
  uint8_t emitted;
} huff_table_record;

typedef struct {
  int id;
  int index;
  int h_factor;
  int v_factor;
  int quant_selector;
  int dc_selector;
  int ac_selector;
  uint32_t blocks_wide;
  uint32_t blocks_high;
  int h_block_size;
  int v_block_size;
  uint32_t sampled_width;
  uint32_t sampled_height;
  uint8_t needed;
  /* Current scan; recomputed at every scan start. */
  int mcu_blocks_wide;
  int mcu_blocks_high;
  int mcu_block_count;
  int mcu_sample_width;
  int last_column_blocks;
  int last_row_blocks;
  quant_table_record* quant; /* copy taken at the component's first scan */
  void* dct_private;         /* owned by the DCT module */
} component_record;

struct progress_record {
  void (*on_progress)(common_object* object);
  long units_done;
  long units_total;
  int passes_done;
  int passes_total;
};

/* Filled by jpeg_std_error; a caller may replace any routine. fatal_error
 * must leave by a non-local exit (or end the process): the library never
 * expects it to return. */
struct error_manager {
  void (*fatal_error)(common_object* object);
  void (*emit)(common_object* object, int level);
  void (*print)(common_object* object);
  void (*format)(common_object* object, char* buffer); /* buffer of MESSAGE_BUFFER_SIZE bytes */
  void (*reset)(common_object* object);
  int code;
  union {
    int ints[8];
    char text[80];
  } params;
  int verbosity;
  long warning_count;
  const char* const* table;
  int table_last;
  const char* const* extra_table;
  int extra_first;
  int extra_last;
};

/* Public part of the memory manager; the library's private state follows. */
struct memory_manager {
  void* (*get_small)(common_object* object, int lifetime, size_t size);
  void* (*get_large)(common_object* object, int lifetime, size_t size);
  uint8_t** (*get_sample_rows)(common_object* object, int lifetime, uint32_t samples_per_row, uint32_t row_count);
  coef_block** (*get_block_rows)(common_object* object, int lifetime, uint32_t blocks_per_row, uint32_t row_count);
  virtual_array* (*request_virtual_samples)(common_object* object, int lifetime, uint8_t pre_zero,
                                            uint32_t samples_per_row, uint32_t row_count, uint32_t max_access);
  virtual_array* (*request_virtual_blocks)(common_object* object, int lifetime, uint8_t pre_zero,
                                           uint32_t blocks_per_row, uint32_t row_count, uint32_t max_access);
  void (*realize_virtual_arrays)(common_object* object);
  uint8_t** (*access_virtual_samples)(common_object* object, virtual_array* array, uint32_t start_row,
                                      uint32_t row_count, uint8_t writable);
  coef_block** (*access_virtual_blocks)(common_object* object, virtual_array* array, uint32_t start_row,
                                        uint32_t row_count, uint8_t writable);
  void (*release_pool)(common_object* object, int lifetime);
  void (*self_destruct)(common_object* object);
  long memory_limit; /* budget for virtual arrays, bytes; the caller may change it */
  long max_chunk;    /* largest single allocation */
};

/* Where a decoder's bytes come from. The library reads next_byte and
 * bytes_available itself, calls fill when they run out, and writes back how
 * far it got only at points where it can resume.
 *
 * fill returning 1: next_byte and bytes_available now describe at least one
 * new byte, the bytes that follow all bytes handed out before (the library
 * has taken everything before them).
 * fill returning 0 (suspend; only a caller's source does this): the running
 * call returns its suspension result (0, SUSPENDED, false or null) and the
 * caller repeats the same call once more data is there. The bytes that
 * next_byte and bytes_available describe at that moment are not consumed:
 * the source must keep them and present them again, followed by the new
 * data, before the repeated call (they may move to another buffer).
 * skip(count) may pass the end of what is at hand; a suspending source must
 * then remember to drop the rest of count from the data still to come.
 * start is called when a stream begins, finish when its image is done;
 * resync is normally jpeg_resync_to_restart. The library's own sources never
 * suspend. */
struct source_record {
  const uint8_t* next_byte;
  size_t bytes_available;
  void (*start)(decompress_object* object);
  uint8_t (*fill)(decompress_object* object);
  void (*skip)(decompress_object* object, long count);
  uint8_t (*resync)(decompress_object* object, int desired);
  void (*finish)(decompress_object* object);
};

/* Where an encoder's bytes go. open_output sets up the buffer; when
 * space_left reaches 0 the library calls flush_output, which makes room
 * (next_output and space_left describe free space again) and returns 1, or
 * returns 0 to suspend: only sequential entropy-coded data may suspend, and
 * jpeg_write_scanlines or jpeg_write_raw_data then takes fewer rows (0 for
 * raw data), which the caller offers again later; anywhere else a suspension
 * is error 25. close_output writes what is left at the end of the stream. */
struct destination_record {
  uint8_t* next_output;
  size_t space_left;
  void (*open_output)(compress_object* object);
  uint8_t (*flush_output)(compress_object* object);
  void (*close_output)(compress_object* object);
};

/* A marker segment kept by jpeg_save_markers; lives in the image lifetime. */
typedef struct saved_marker saved_marker;
struct saved_marker {
  saved_marker* next;
  uint8_t marker;         /* 0xE0..0xEF or 0xFE */
  unsigned stream_length; /* data length in the stream, without the length field */
  unsigned saved_length;  /* bytes kept */
  uint8_t* data;
};

/* One scan of an encoder's scan script. */
typedef struct {
  int comps;
  int comp_index[4];
  int Ss;
  int Se;
  int Ah;
  int Al;
} scan_entry;

/* Reads one marker segment through the source, length field included;
 * returns 0 to suspend. */
typedef uint8_t (*marker_handler)(decompress_object* object);

/* ------------------------------------------------------------------ */
/* Objects                                                             */
/* ------------------------------------------------------------------ */

/* The header both object kinds begin with. */
struct common_object {
  error_manager* error_handler;
  memory_manager* memory;
  progress_record* progress_monitor;
  void* user_data;
  uint8_t is_decoder;
  int state;
};

/* Module records, private to the library. */
struct decoder_master;
struct main_controller;
struct coef_controller;
struct post_controller;
struct input_controller;
struct marker_reader;
struct entropy_decoder;
struct idct_manager;
struct upsampler;
struct color_deconverter;
struct quantizer;

struct pass_controller;
struct row_buffer_controller;
struct preprocessor;
struct coef_buffer_controller;
struct marker_writer;
struct color_converter;
struct downsampler;
struct forward_dct;
struct entropy_encoder;

struct decompress_object {
  error_manager* error_handler;
  memory_manager* memory;
  progress_record* progress_monitor;
  void* user_data;
  uint8_t is_decoder;
  int state;

  source_record* source;
  uint32_t width;
  uint32_t height;
  int component_count;
  int coded_space;
  int output_space;
  uint32_t scale_numerator;
  uint32_t scale_denominator;
  double gamma;
  uint8_t buffered_mode;
  uint8_t raw_output;
  int dct_kind;
  uint8_t smooth_upsampling;
  uint8_t block_smoothing;
  uint8_t quantize;
  int dither;
  uint8_t two_pass;
  int colors_wanted;
  uint8_t enable_one_pass;
  uint8_t enable_external_palette;
  uint8_t enable_two_pass;

  uint32_t out_width;
  uint32_t out_height;
  int out_color_count;
  int out_samples;
  int recommended_rows;
  int palette_size;
  uint8_t** palette;
  uint32_t rows_read;
  int input_scan;
  uint32_t input_row;
  int output_scan;
  uint32_t output_row;
  int (*coefficient_bits)[64];

  quant_table_record* quant_tables[4];
  huff_table_record* dc_tables[4];
  huff_table_record* ac_tables[4];
  int precision;
  component_record* components;
  uint8_t is_baseline;
  uint8_t is_progressive;
  uint8_t is_arithmetic;
  uint8_t arith_dc_low[16];
  uint8_t arith_dc_high[16];
  uint8_t arith_ac_split[16];
  uint32_t restart_mcus;
  uint8_t has_jfif;
  uint8_t jfif_major;
  uint8_t jfif_minor;
  uint8_t pixel_density_units;
  uint16_t density_x;
  uint16_t density_y;
  uint8_t has_adobe;
  uint8_t adobe_transform;
  uint8_t ccir601;
  saved_marker* saved_markers;

  int max_h_factor;
  int max_v_factor;
  int min_h_block_size;
  int min_v_block_size;
  uint32_t imcu_rows;
  uint8_t* range_limit;
  int scan_component_count;
  component_record* scan_components[4];
  uint32_t mcu_columns;
  uint32_t mcu_rows;
  int mcu_block_total;
  int mcu_block_owner[10];
  int scan_Ss;
  int scan_Se;
  int scan_Ah;
  int scan_Al;
  int dct_size;
  const int* coef_order;
  int max_coef_index;
  int pending_marker;

  struct decoder_master* master;
  struct main_controller* main_buffer;
  struct coef_controller* coef;
  struct post_controller* post;
  struct input_controller* input_control;
  struct marker_reader* marker;
  struct entropy_decoder* entropy;
  struct idct_manager* idct;
  struct upsampler* upsample;
  struct color_deconverter* color_convert;
  struct quantizer* color_quantize;
};

struct compress_object {
  error_manager* error_handler;
  memory_manager* memory;
  progress_record* progress_monitor;
  void* user_data;
  uint8_t is_decoder;
  int state;

  destination_record* destination;
  uint32_t width;
  uint32_t height;
  int input_channels;
  int input_space;
  double gamma;
  uint32_t scale_numerator;
  uint32_t scale_denominator;
  uint32_t coded_width;
  uint32_t coded_height;
  int precision;
  int component_count;
  int coded_space;
  component_record* components;
  quant_table_record* quant_tables[4];
  int quality_percent[4];
  huff_table_record* dc_tables[4];
  huff_table_record* ac_tables[4];
  uint8_t arith_dc_low[16];
  uint8_t arith_dc_high[16];
  uint8_t arith_ac_split[16];
  int scan_count;
  const scan_entry* scan_script;
  uint8_t raw_input;
  uint8_t arithmetic;
  uint8_t optimize_tables;
  uint8_t ccir601;
  uint8_t dct_scaled_chroma;
  int smoothing;
  int dct_kind;
  uint32_t restart_mcus;
  int restart_rows;
  uint8_t emit_jfif;
  uint8_t jfif_major;
  uint8_t jfif_minor;
  uint8_t pixel_density_units;
  uint16_t density_x;
  uint16_t density_y;
  uint8_t emit_adobe;
  uint32_t next_row;

  uint8_t progressive;
  int max_h_factor;
  int max_v_factor;
  int min_h_block_size;
  int min_v_block_size;
  uint32_t imcu_rows;
  int scan_component_count;
  component_record* scan_components[4];
  uint32_t mcu_columns;
  uint32_t mcu_rows;
  int mcu_block_total;
  int mcu_block_owner[10];
  int scan_Ss;
  int scan_Se;
  int scan_Ah;
  int scan_Al;
  int dct_size;
  const int* coef_order;
  int max_coef_index;

  struct pass_controller* pass_control;
  struct row_buffer_controller* row_buffer;
  struct preprocessor* preprocessor;
  struct coef_buffer_controller* coef_buffer;
  struct marker_writer* marker_writer;
  struct color_converter* color_converter;
  struct downsampler* downsampler;
  struct forward_dct* forward_dct;
  struct entropy_encoder* entropy_encoder;
  scan_entry* script_storage;
  int script_storage_entries;
};

/* ------------------------------------------------------------------ */
/* Object life, error manager, utilities                               */
/* ------------------------------------------------------------------ */

/* Fills err with the standard routines (print to stderr; fatal_error prints,
 * destroys the object and exits with status 1); returns err. */
CORVEL_API error_manager* jpeg_std_error(error_manager* err);

/* Creation: set error_handler (and user_data) first. version must be
 * LIBRARY_VERSION and size sizeof the object; the macros pass both. Each
 * initialises the object (state ENCODER_START or DECODER_START); returns
 * nothing, errors go to fatal_error. */
CORVEL_API void jpeg_CreateCompress(compress_object* object, int version, size_t size);
CORVEL_API void jpeg_CreateDecompress(decompress_object* object, int version, size_t size);
#define jpeg_create_compress(object) jpeg_CreateCompress((object), LIBRARY_VERSION, sizeof(compress_object))
#define jpeg_create_decompress(object) jpeg_CreateDecompress((object), LIBRARY_VERSION, sizeof(decompress_object))

/* Ends the current image (frees the image lifetime, closes temporary files);
 * the object stays usable for the next image. No effect on a destroyed
 * object. The _compress and _decompress forms do the same. */
CORVEL_API void jpeg_abort(common_object* object);
CORVEL_API void jpeg_abort_compress(compress_object* object);
CORVEL_API void jpeg_abort_decompress(decompress_object* object);
/* Frees everything the object owns (state 0). Valid in any state, also
 * twice. The _compress and _decompress forms do the same. */
CORVEL_API void jpeg_destroy(common_object* object);
CORVEL_API void jpeg_destroy_compress(compress_object* object);
CORVEL_API void jpeg_destroy_decompress(decompress_object* object);

/* Returns a new table from the object lifetime: emitted cleared, the rest
 * uninitialised. */
CORVEL_API quant_table_record* jpeg_alloc_quant_table(common_object* object);
CORVEL_API huff_table_record* jpeg_alloc_huff_table(common_object* object);

/* Returns (a + b - 1) / b, for a >= 0 and b > 0. */
CORVEL_API long jdiv_round_up(long a, long b);
/* Returns a rounded up to a multiple of b. */
CORVEL_API long jround_up(long a, long b);
/* Copies row_count rows of column_count samples, from input_rows[source_row]
 * on to output_rows[destination_row] on; rows must not overlap. */
CORVEL_API void jcopy_sample_rows(uint8_t** input_rows, int source_row, uint8_t** output_rows, int destination_row,
                                  int row_count, uint32_t column_count);
/* Copies block_count coefficient blocks from input to output. */
CORVEL_API void jcopy_block_row(coef_block* input, coef_block* output, uint32_t block_count);

/* ------------------------------------------------------------------ */
/* Decompression                                                       */
/* ------------------------------------------------------------------ */

/* Sources; a caller may install its own source_record in object->source
 * instead. The caller opens and closes the file, and keeps a memory buffer
 * alive until decoding ends. At the end of the data both warn with
 * MESSAGE_PREMATURE_END_OF_FILE and supply an end-of-image marker. */
/* Reads the stream from an open stdio file. */
CORVEL_API void jpeg_stdio_src(decompress_object* object, FILE* file);
/* Reads the stream from size bytes at buffer (a null or empty buffer is
 * error MESSAGE_EMPTY_INPUT). */
CORVEL_API void jpeg_mem_src(decompress_object* object, const uint8_t* buffer, unsigned long size);

/* Reads markers up to the first scan header and sets the header fields and
 * output defaults; returns HEADER_OK, HEADER_TABLES_ONLY (a stream of tables
 * only, allowed when require_image is 0) or 0 when the source suspended. */
CORVEL_API int jpeg_read_header(decompress_object* object, uint8_t require_image);
/* Absorbs input as far as it can without producing output; returns
 * SUSPENDED, REACHED_SOS, REACHED_EOI, ROW_COMPLETED or SCAN_COMPLETED. */
CORVEL_API int jpeg_consume_input(decompress_object* object);
/* Returns 1 once the end-of-image marker has been read. */
CORVEL_API uint8_t jpeg_input_complete(decompress_object* object);
/* Returns 1 when the stream is progressive or has more than one scan
 * (valid after jpeg_read_header). */
CORVEL_API uint8_t jpeg_has_multiple_scans(decompress_object* object);
/* Reads on to the end of the image and ends it (the object goes back to
 * DECODER_START); returns 1, or 0 when the source suspended. */
CORVEL_API uint8_t jpeg_finish_decompress(decompress_object* object);
/* Keeps APPn (0xE0..0xEF) or COM (0xFE) segments in saved_markers, up to
 * length_limit data bytes each (0 stops keeping them). */
CORVEL_API void jpeg_save_markers(decompress_object* object, int marker_code, unsigned length_limit);
/* Installs a caller's reader for COM or APPn segments. */
CORVEL_API void jpeg_set_marker_processor(decompress_object* object, int marker_code, marker_handler handler);
/* The standard recovery from a missing restart marker, for a source's resync;
 * returns 1, or 0 when the source suspended. */
CORVEL_API uint8_t jpeg_resync_to_restart(decompress_object* object, int desired);

/* Output. */
/* Chooses the output modules and, for a multi-scan stream, absorbs the whole
 * stream first (outside buffered mode); returns 1, or 0 when the source
 * suspended (call again). */
CORVEL_API uint8_t jpeg_start_decompress(decompress_object* object);
/* Writes up to max_rows output rows (out_width * out_samples bytes each)
 * into rows; returns the number written, 0 when the source suspended. */
CORVEL_API uint32_t jpeg_read_scanlines(decompress_object* object, uint8_t** rows, uint32_t max_rows);
/* Raw output (set raw_output before jpeg_start_decompress): one iMCU row a
 * call, max_v_factor * min_v_block_size image rows. planes holds one array
 * of row pointers per component, each with v_factor * v_block_size rows of
 * at least blocks_wide * h_block_size samples; of those, sampled_width by
 * sampled_height samples of the whole plane are image. Returns the image rows
 * the call stood for, 0 when the source suspended.
 * The planes come at the stream's coded sampling (chroma of 4:2:0 at half
 * the luma size) only when the inverse DCT does no upsampling of its own:
 * a component's h_block_size (likewise v_block_size) starts at the scaled
 * block size k and doubles while k times the enlargement so far is at most
 * 8 with smooth_upsampling on, or at most 4 with it off, and the largest
 * sampling factor is a multiple of the component's factor times twice the
 * enlargement.
 * So at full scale (8/8) clear smooth_upsampling for coded sampling; at
 * scales of 4/8 and below the chroma is enlarged either way. */
CORVEL_API uint32_t jpeg_read_raw_data(decompress_object* object, uint8_t*** planes, uint32_t max_rows);
/* Buffered-image mode: starts an output pass showing scan scan_number (or
 * the last scan read); returns 1, or 0 when the source suspended. */
CORVEL_API uint8_t jpeg_start_output(decompress_object* object, int scan_number);
/* Buffered-image mode: ends the output pass; returns 1, or 0 when the source
 * suspended. */
CORVEL_API uint8_t jpeg_finish_output(decompress_object* object);
/* Buffered-image mode: switches to the caller's new palette (quantize,
 * enable_external_palette and palette set). */
CORVEL_API void jpeg_new_colormap(decompress_object* object);
/* Computes out_width, out_height, the per-component block sizes and
 * out_samples for the current parameters (state DECODER_HEADER_READY). */
CORVEL_API void jpeg_calc_output_dimensions(decompress_object* object);
/* The scaled block size and output size alone, with no state check. */
CORVEL_API void jpeg_core_output_dimensions(decompress_object* object);

/* Transcoding: absorbs the whole stream; returns one virtual block array per
 * component, valid until the image ends (jpeg_finish_decompress or
 * jpeg_abort), or null when the source suspended. */
CORVEL_API virtual_array** jpeg_read_coefficients(decompress_object* object);

/* ------------------------------------------------------------------ */
/* Compression                                                         */
/* ------------------------------------------------------------------ */

/* Parameters; all but jpeg_quality_scaling need state ENCODER_START. Set
 * width, height, input_channels and input_space first. Tables live in the
 * object lifetime and serve every later image of the object. */
/* Sets every parameter to its default for the input colour space. */
CORVEL_API void jpeg_set_defaults(compress_object* object);
/* Sets the coded colour space and the component layout that goes with it. */
CORVEL_API void jpeg_set_colorspace(compress_object* object, int color_space);
/* Sets the coded colour space that suits input_space. */
CORVEL_API void jpeg_default_colorspace(compress_object* object);
/* Scales the standard tables to quality 1..100 (limit_to_baseline keeps the
 * steps at most 255). */
CORVEL_API void jpeg_set_quality(compress_object* object, int quality, uint8_t limit_to_baseline);
/* Scales the standard tables by scale_percent. */
CORVEL_API void jpeg_set_linear_quality(compress_object* object, int scale_percent, uint8_t limit_to_baseline);
/* Defines table table_number from base_table (64 steps, natural order)
 * scaled by scale_percent. */
CORVEL_API void jpeg_add_quant_table(compress_object* object, int table_number, const unsigned* base_table,
                                     int scale_percent, uint8_t limit_to_baseline);
/* Defines the standard tables at the last quality set. */
CORVEL_API void jpeg_default_qtables(compress_object* object, uint8_t limit_to_baseline);
/* Returns the linear scale percentage that quality 1..100 stands for. */
CORVEL_API int jpeg_quality_scaling(int quality);
/* Points scan_script at a progressive script kept in the object lifetime. */
CORVEL_API void jpeg_simple_progression(compress_object* object);

/* Destinations; a caller may install its own destination_record instead.
 * The caller opens and closes the file. The memory destination allocates
 * (or grows) the buffer with malloc; the caller frees *buffer with free once
 * compression ends (also after an error), and a buffer the caller passed in
 * stays the caller's. */
/* Writes the stream to an open stdio file. */
CORVEL_API void jpeg_stdio_dest(compress_object* object, FILE* file);
/* Writes the stream to a growing buffer; *buffer and *size are set when
 * compression finishes. */
CORVEL_API void jpeg_mem_dest(compress_object* object, uint8_t** buffer, unsigned long* size);

/* Marks every defined table as written (suppress 1) or to be written (0). */
CORVEL_API void jpeg_suppress_tables(compress_object* object, uint8_t suppress);
/* Computes coded_width, coded_height and the block sizes from the
 * parameters, as jpeg_start_compress will. */
CORVEL_API void jpeg_calc_jpeg_dimensions(compress_object* object);
/* Starts an image: builds the pipeline and writes the stream header
 * (send_all_tables 1: every table, else those not yet written). */
CORVEL_API void jpeg_start_compress(compress_object* object, uint8_t send_all_tables);
/* Returns the rows consumed: fewer than offered only when a caller's
 * destination suspended. */
CORVEL_API uint32_t jpeg_write_scanlines(compress_object* object, uint8_t** rows, uint32_t row_count);
/* One MCU row of downsampled planes (max_v_factor * 8 image rows) a call;
 * returns the image rows it stands for, or 0 on suspension. */
CORVEL_API uint32_t jpeg_write_raw_data(compress_object* object, uint8_t*** planes, uint32_t row_count);
/* Runs the remaining passes, writes the end of the stream and ends the image
 * (the object goes back to ENCODER_START). */
CORVEL_API void jpeg_finish_compress(compress_object* object);
/* The caller's own segments, after the stream header and before the first
 * row. length is the data length, at most 65533. jpeg_write_marker writes a
 * whole segment; jpeg_write_m_header starts one whose length data bytes then
 * follow one by one through jpeg_write_m_byte. */
CORVEL_API void jpeg_write_marker(compress_object* object, int marker_code, const uint8_t* data, uint32_t length);
CORVEL_API void jpeg_write_m_header(compress_object* object, int marker_code, uint32_t length);
CORVEL_API void jpeg_write_m_byte(compress_object* object, int value);
/* A stream of the defined tables only (SOI, DQT, DHT, EOI); marks them sent. */
CORVEL_API void jpeg_write_tables(compress_object* object);

/* Transcoding. */
/* Sets up object (state ENCODER_START) to code source's coefficients as they are. */
CORVEL_API void jpeg_copy_critical_parameters(decompress_object* source, compress_object* object);
/* Starts an image from one block array per component (kept alive until jpeg_finish_compress). */
CORVEL_API void jpeg_write_coefficients(compress_object* object, virtual_array** arrays);

#ifdef __cplusplus
}
#endif

#endif /* CORVEL_H */
