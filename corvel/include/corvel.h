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
  void (*format)(common_object* object, char* buffer); /* buffer of 200 bytes */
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

/* Where a decoder's bytes come from. fill returns 0 to suspend. */
struct source_record {
  const uint8_t* next_byte;
  size_t bytes_available;
  void (*start)(decompress_object* object);
  uint8_t (*fill)(decompress_object* object);
  void (*skip)(decompress_object* object, long count);
  uint8_t (*resync)(decompress_object* object, int desired);
  void (*finish)(decompress_object* object);
};

/* Where an encoder's bytes go. flush_output returns 0 to suspend. */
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

/* Fills the record with the standard routines; returns it. */
CORVEL_API error_manager* jpeg_std_error(error_manager* err);

/* Creation: set error_handler (and user_data) first. version must be
 * LIBRARY_VERSION and size sizeof the object; the macros pass both. */
CORVEL_API void jpeg_CreateCompress(compress_object* object, int version, size_t size);
CORVEL_API void jpeg_CreateDecompress(decompress_object* object, int version, size_t size);
#define jpeg_create_compress(object) jpeg_CreateCompress((object), LIBRARY_VERSION, sizeof(compress_object))
#define jpeg_create_decompress(object) jpeg_CreateDecompress((object), LIBRARY_VERSION, sizeof(decompress_object))

/* Ends the current image (frees the image lifetime, closes temporary files);
 * the object stays usable. No effect on a destroyed object. */
CORVEL_API void jpeg_abort(common_object* object);
CORVEL_API void jpeg_abort_compress(compress_object* object);
CORVEL_API void jpeg_abort_decompress(decompress_object* object);
/* Frees everything the object owns. Valid in any state, also twice. */
CORVEL_API void jpeg_destroy(common_object* object);
CORVEL_API void jpeg_destroy_compress(compress_object* object);
CORVEL_API void jpeg_destroy_decompress(decompress_object* object);

/* Tables from the object lifetime; emitted cleared, the rest uninitialised. */
CORVEL_API quant_table_record* jpeg_alloc_quant_table(common_object* object);
CORVEL_API huff_table_record* jpeg_alloc_huff_table(common_object* object);

CORVEL_API long jdiv_round_up(long a, long b);
CORVEL_API long jround_up(long a, long b);
CORVEL_API void jcopy_sample_rows(uint8_t** input_rows, int source_row, uint8_t** output_rows, int destination_row,
                                  int row_count, uint32_t column_count);
CORVEL_API void jcopy_block_row(coef_block* input, coef_block* output, uint32_t block_count);

/* ------------------------------------------------------------------ */
/* Decompression                                                       */
/* ------------------------------------------------------------------ */

/* Sources. The caller opens and closes the file, and keeps a memory buffer
 * alive until decoding ends. */
CORVEL_API void jpeg_stdio_src(decompress_object* object, FILE* file);
CORVEL_API void jpeg_mem_src(decompress_object* object, const uint8_t* buffer, unsigned long size);

CORVEL_API int jpeg_read_header(decompress_object* object, uint8_t require_image);
CORVEL_API int jpeg_consume_input(decompress_object* object);
CORVEL_API uint8_t jpeg_input_complete(decompress_object* object);
CORVEL_API uint8_t jpeg_has_multiple_scans(decompress_object* object);
CORVEL_API uint8_t jpeg_finish_decompress(decompress_object* object);
CORVEL_API void jpeg_save_markers(decompress_object* object, int marker_code, unsigned length_limit);
CORVEL_API void jpeg_set_marker_processor(decompress_object* object, int marker_code, marker_handler handler);
CORVEL_API uint8_t jpeg_resync_to_restart(decompress_object* object, int desired);

/* Output. */
CORVEL_API uint8_t jpeg_start_decompress(decompress_object* object);
CORVEL_API uint32_t jpeg_read_scanlines(decompress_object* object, uint8_t** rows, uint32_t max_rows);
CORVEL_API uint32_t jpeg_read_raw_data(decompress_object* object, uint8_t*** planes, uint32_t max_rows);
CORVEL_API uint8_t jpeg_start_output(decompress_object* object, int scan_number);
CORVEL_API uint8_t jpeg_finish_output(decompress_object* object);
CORVEL_API void jpeg_new_colormap(decompress_object* object);
CORVEL_API void jpeg_calc_output_dimensions(decompress_object* object);
CORVEL_API void jpeg_core_output_dimensions(decompress_object* object);

/* Transcoding: one virtual block array per component, valid until the
 * image ends (jpeg_finish_decompress or jpeg_abort). Null on suspension. */
CORVEL_API virtual_array** jpeg_read_coefficients(decompress_object* object);

/* ------------------------------------------------------------------ */
/* Compression (calls added by the encoder)                            */
/* ------------------------------------------------------------------ */

/* Parameters; all but jpeg_quality_scaling need state ENCODER_START. Set
 * width, height, input_channels and input_space first. Tables live in the
 * object lifetime and serve every later image of the object. */
CORVEL_API void jpeg_set_defaults(compress_object* object);
CORVEL_API void jpeg_set_colorspace(compress_object* object, int color_space);
CORVEL_API void jpeg_default_colorspace(compress_object* object);
CORVEL_API void jpeg_set_quality(compress_object* object, int quality, uint8_t limit_to_baseline);
CORVEL_API void jpeg_set_linear_quality(compress_object* object, int scale_percent, uint8_t limit_to_baseline);
CORVEL_API void jpeg_add_quant_table(compress_object* object, int table_number, const unsigned* base_table,
                                     int scale_percent, uint8_t limit_to_baseline);
CORVEL_API void jpeg_default_qtables(compress_object* object, uint8_t limit_to_baseline);
CORVEL_API int jpeg_quality_scaling(int quality);
/* Points scan_script at a progressive script kept in the object lifetime. */
CORVEL_API void jpeg_simple_progression(compress_object* object);

/* Destinations. The caller opens and closes the file. The memory
 * destination allocates (or grows) the buffer with malloc; the caller frees
 * *buffer with free once compression ends (also after an error), and a
 * buffer the caller passed in stays the caller's. */
CORVEL_API void jpeg_stdio_dest(compress_object* object, FILE* file);
CORVEL_API void jpeg_mem_dest(compress_object* object, uint8_t** buffer, unsigned long* size);

CORVEL_API void jpeg_suppress_tables(compress_object* object, uint8_t suppress);
CORVEL_API void jpeg_calc_jpeg_dimensions(compress_object* object);
CORVEL_API void jpeg_start_compress(compress_object* object, uint8_t send_all_tables);
/* Returns the rows consumed: fewer than offered only when a caller's
 * destination suspended. */
CORVEL_API uint32_t jpeg_write_scanlines(compress_object* object, uint8_t** rows, uint32_t row_count);
/* One MCU row of downsampled planes (max_v_factor * 8 image rows) a call;
 * returns the image rows it stands for, or 0 on suspension. */
CORVEL_API uint32_t jpeg_write_raw_data(compress_object* object, uint8_t*** planes, uint32_t row_count);
CORVEL_API void jpeg_finish_compress(compress_object* object);
/* The caller's own segments, after the stream header and before the first
 * row. length is the data length, at most 65533. */
CORVEL_API void jpeg_write_marker(compress_object* object, int marker_code, const uint8_t* data, uint32_t length);
CORVEL_API void jpeg_write_m_header(compress_object* object, int marker_code, uint32_t length);
CORVEL_API void jpeg_write_m_byte(compress_object* object, int value);
/* A stream of the defined tables only (SOI, DQT, DHT, EOI); marks them sent. */
CORVEL_API void jpeg_write_tables(compress_object* object);

#ifdef __cplusplus
}
#endif

#endif /* CORVEL_H */
