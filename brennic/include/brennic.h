#ifndef BRENNIC_H
#define BRENNIC_H

/* Public interface of brennic, a TIFF and BigTIFF file library.
 * Compiles as C99 and as C++.
 *
 * Every call works on one open-file handle (TIFF*), made by TIFFClientOpen or
 * one of the platform openers and ended by TIFFClose. Failures are reported
 * once through the message handlers and signalled by the result: 1/0 for
 * predicates and set-up calls, a byte count or -1 for data transfers, 0 for
 * size computations and a null handle for opens.
 *
 * A handle is used by one thread at a time; separate handles may be used on
 * separate threads at once. The process-wide settings (message handlers, tag
 * extender, registered codecs) may be changed from any thread at any time. */

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

#if defined(BRENNIC_BUILDING)
#define BRENNIC_API __attribute__((visibility("default")))
#else
#define BRENNIC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TIFF TIFF;

/* ---- Client procedures: every byte of a file passes through these. ---- */
typedef int32_t (*TIFFReadWriteProc)(void* clientData, void* buf, int32_t size);
typedef uint64_t (*TIFFSeekProc)(void* clientData, uint64_t offset, int whence);
typedef int (*TIFFCloseProc)(void* clientData);
typedef uint64_t (*TIFFSizeProc)(void* clientData);
typedef int (*TIFFMapFileProc)(void* clientData, void** base, uint64_t* size);
typedef void (*TIFFUnmapFileProc)(void* clientData, void* base, uint64_t size);

/* ---- Messages ---- */
typedef void (*TIFFErrorHandler)(const char* module, const char* fmt, va_list ap);
typedef void (*TIFFErrorHandlerExt)(void* clientData, const char* module, const char* fmt, va_list ap);

/* ---- Data types on disk ---- */
enum {
  TIFF_TYPE_NOTYPE = 0,
  TIFF_TYPE_BYTE = 1,
  TIFF_TYPE_ASCII = 2,
  TIFF_TYPE_SHORT = 3,
  TIFF_TYPE_LONG = 4,
  TIFF_TYPE_RATIONAL = 5,
  TIFF_TYPE_SBYTE = 6,
  TIFF_TYPE_UNDEFINED = 7,
  TIFF_TYPE_SSHORT = 8,
  TIFF_TYPE_SLONG = 9,
  TIFF_TYPE_SRATIONAL = 10,
  TIFF_TYPE_FLOAT = 11,
  TIFF_TYPE_DOUBLE = 12,
  TIFF_TYPE_IFD = 13,
  TIFF_TYPE_LONG8 = 16,
  TIFF_TYPE_SLONG8 = 17,
  TIFF_TYPE_IFD8 = 18
};

/* ---- Tag numbers ---- */
enum {
  TIFF_TAG_SUBFILE_TYPE = 254,
  TIFF_TAG_OLD_SUBFILE_TYPE = 255,
  TIFF_TAG_IMAGE_WIDTH = 256,
  TIFF_TAG_IMAGE_LENGTH = 257,
  TIFF_TAG_BITS_PER_SAMPLE = 258,
  TIFF_TAG_COMPRESSION = 259,
  TIFF_TAG_PHOTOMETRIC = 262,
  TIFF_TAG_THRESHHOLDING = 263,
  TIFF_TAG_CELL_WIDTH = 264,
  TIFF_TAG_CELL_LENGTH = 265,
  TIFF_TAG_FILL_ORDER = 266,
  TIFF_TAG_DOCUMENT_NAME = 269,
  TIFF_TAG_IMAGE_DESCRIPTION = 270,
  TIFF_TAG_MAKE = 271,
  TIFF_TAG_MODEL = 272,
  TIFF_TAG_STRIP_OFFSETS = 273,
  TIFF_TAG_ORIENTATION = 274,
  TIFF_TAG_SAMPLES_PER_PIXEL = 277,
  TIFF_TAG_ROWS_PER_STRIP = 278,
  TIFF_TAG_STRIP_BYTE_COUNTS = 279,
  TIFF_TAG_MIN_SAMPLE_VALUE = 280,
  TIFF_TAG_MAX_SAMPLE_VALUE = 281,
  TIFF_TAG_X_RESOLUTION = 282,
  TIFF_TAG_Y_RESOLUTION = 283,
  TIFF_TAG_PLANAR_CONFIG = 284,
  TIFF_TAG_PAGE_NAME = 285,
  TIFF_TAG_X_POSITION = 286,
  TIFF_TAG_Y_POSITION = 287,
  TIFF_TAG_FREE_OFFSETS = 288,
  TIFF_TAG_FREE_BYTE_COUNTS = 289,
  TIFF_TAG_GRAY_RESPONSE_UNIT = 290,
  TIFF_TAG_GRAY_RESPONSE_CURVE = 291,
  TIFF_TAG_T4_OPTIONS = 292,
  TIFF_TAG_T6_OPTIONS = 293,
  TIFF_TAG_RESOLUTION_UNIT = 296,
  TIFF_TAG_PAGE_NUMBER = 297,
  TIFF_TAG_COLOR_RESPONSE_UNIT = 300,
  TIFF_TAG_TRANSFER_FUNCTION = 301,
  TIFF_TAG_SOFTWARE = 305,
  TIFF_TAG_DATE_TIME = 306,
  TIFF_TAG_ARTIST = 315,
  TIFF_TAG_HOST_COMPUTER = 316,
  TIFF_TAG_PREDICTOR = 317,
  TIFF_TAG_WHITE_POINT = 318,
  TIFF_TAG_PRIMARY_CHROMATICITIES = 319,
  TIFF_TAG_COLOR_MAP = 320,
  TIFF_TAG_HALFTONE_HINTS = 321,
  TIFF_TAG_TILE_WIDTH = 322,
  TIFF_TAG_TILE_LENGTH = 323,
  TIFF_TAG_TILE_OFFSETS = 324,
  TIFF_TAG_TILE_BYTE_COUNTS = 325,
  TIFF_TAG_SUBIFD = 330,
  TIFF_TAG_INK_SET = 332,
  TIFF_TAG_INK_NAMES = 333,
  TIFF_TAG_NUMBER_OF_INKS = 334,
  TIFF_TAG_DOT_RANGE = 336,
  TIFF_TAG_TARGET_PRINTER = 337,
  TIFF_TAG_EXTRA_SAMPLES = 338,
  TIFF_TAG_SAMPLE_FORMAT = 339,
  TIFF_TAG_SMIN_SAMPLE_VALUE = 340,
  TIFF_TAG_SMAX_SAMPLE_VALUE = 341,
  TIFF_TAG_CLIP_PATH = 343,
  TIFF_TAG_X_CLIP_PATH_UNITS = 344,
  TIFF_TAG_Y_CLIP_PATH_UNITS = 345,
  TIFF_TAG_YCBCR_COEFFICIENTS = 529,
  TIFF_TAG_YCBCR_SUBSAMPLING = 530,
  TIFF_TAG_YCBCR_POSITIONING = 531,
  TIFF_TAG_REFERENCE_BLACK_WHITE = 532,
  TIFF_TAG_XML_PACKET = 700,
  TIFF_TAG_MATTEING = 32995,
  TIFF_TAG_DATA_TYPE = 32996,
  TIFF_TAG_IMAGE_DEPTH = 32997,
  TIFF_TAG_TILE_DEPTH = 32998,
  TIFF_TAG_COPYRIGHT = 33432,
  TIFF_TAG_RICH_TIFF_IPTC = 33723,
  TIFF_TAG_PHOTOSHOP = 34377,
  TIFF_TAG_EXIF_IFD = 34665,
  TIFF_TAG_ICC_PROFILE = 34675,
  TIFF_TAG_GPS_IFD = 34853,
  TIFF_TAG_STO_NITS = 37439,
  TIFF_TAG_SUBJECT_DISTANCE = 37382,
  /* Pseudo tag (above 0xFFFF): switches per-sample SMin/SMax values. */
  TIFF_TAG_PER_SAMPLE = 65563
};

/* ---- Tag values ---- */
enum {
  TIFF_COMPRESSION_NONE = 1,
  TIFF_COMPRESSION_CCITT_RLE = 2,
  TIFF_COMPRESSION_CCITT_FAX3 = 3,
  TIFF_COMPRESSION_CCITT_FAX4 = 4,
  TIFF_COMPRESSION_LZW = 5,
  TIFF_COMPRESSION_OJPEG = 6,
  TIFF_COMPRESSION_JPEG = 7,
  TIFF_COMPRESSION_ADOBE_DEFLATE = 8,
  TIFF_COMPRESSION_NEXT = 32766,
  TIFF_COMPRESSION_CCITT_RLEW = 32771,
  TIFF_COMPRESSION_PACKBITS = 32773,
  TIFF_COMPRESSION_THUNDERSCAN = 32809,
  TIFF_COMPRESSION_PIXARLOG = 32909,
  TIFF_COMPRESSION_DEFLATE = 32946,
  TIFF_COMPRESSION_JBIG = 34661,
  TIFF_COMPRESSION_VANTOLOG = 34676,
  TIFF_COMPRESSION_VANTOLOG24 = 34677,
  TIFF_COMPRESSION_LZMA = 34925
};
enum {
  TIFF_PHOTOMETRIC_MIN_IS_WHITE = 0,
  TIFF_PHOTOMETRIC_MIN_IS_BLACK = 1,
  TIFF_PHOTOMETRIC_RGB = 2,
  TIFF_PHOTOMETRIC_PALETTE = 3,
  TIFF_PHOTOMETRIC_MASK = 4,
  TIFF_PHOTOMETRIC_SEPARATED = 5,
  TIFF_PHOTOMETRIC_YCBCR = 6,
  TIFF_PHOTOMETRIC_CIELAB = 8
};
/* High-dynamic-range pixels of the VantoLog schemes. */
enum { TIFF_PHOTOMETRIC_LOGL = 32844, TIFF_PHOTOMETRIC_LOGLUV = 32845 };
/* Pseudo tags of the VantoLog codec (set after Compression): the form the caller
 * reads and writes (TIFF_VANTOLOG_FORMAT_*), and whether quantising dithers (0, 1). */
enum { TIFF_TAG_VANTOLOG_DATA_FMT = 65560, TIFF_TAG_VANTOLOG_ENCODE = 65561 };
enum {
  TIFF_VANTOLOG_FORMAT_FLOAT = 0, /* XYZ (or Y) as 32-bit floats */
  TIFF_VANTOLOG_FORMAT_16BIT = 1, /* Luv (or L) as 16-bit integers */
  TIFF_VANTOLOG_FORMAT_RAW = 2,   /* the encoded 32-bit words (LogLuv only) */
  TIFF_VANTOLOG_FORMAT_8BIT = 3   /* 8-bit display values (reading only) */
};
enum { TIFF_PLANAR_CONTIG = 1, TIFF_PLANAR_SEPARATE = 2 };
enum { TIFF_FILL_ORDER_MSB2LSB = 1, TIFF_FILL_ORDER_LSB2MSB = 2 };
enum {
  TIFF_SAMPLE_FORMAT_UINT = 1,
  TIFF_SAMPLE_FORMAT_INT = 2,
  TIFF_SAMPLE_FORMAT_IEEEFP = 3,
  TIFF_SAMPLE_FORMAT_VOID = 4,
  TIFF_SAMPLE_FORMAT_COMPLEXINT = 5,
  TIFF_SAMPLE_FORMAT_COMPLEXIEEEFP = 6
};
enum { TIFF_EXTRA_UNSPECIFIED = 0, TIFF_EXTRA_ASSOC_ALPHA = 1, TIFF_EXTRA_UNASSOC_ALPHA = 2 };
enum { TIFF_RESUNIT_NONE = 1, TIFF_RESUNIT_INCH = 2, TIFF_RESUNIT_CENTIMETER = 3 };

/* ---- Field descriptions (the tag registry) ---- */
enum {
  COUNT_VARIABLE = -1,      /* any count; passed as uint16 when passCount is 1 */
  COUNT_PER_SAMPLE = -2,    /* one value per sample */
  COUNT_VARIABLE_LONG = -3  /* any count; passed as uint32 */
};

typedef int TIFFArgKind;
enum {
  ArgNone = 0,
  ArgAscii = 1,
  ArgUInt8 = 2,
  ArgSInt8 = 3,
  ArgUInt16 = 4,
  ArgSInt16 = 5,
  ArgUInt32 = 6,
  ArgSInt32 = 7,
  ArgUInt64 = 8,
  ArgSInt64 = 9,
  ArgFloat = 10,
  ArgDouble = 11,
  ArgIfd8 = 12,
  ArgInt = 13,
  ArgUInt16Pair = 14,
  /* Arrays: base + element index (Ascii 0, UInt8 1, SInt8 2, UInt16 3,
   * SInt16 4, UInt32 5, SInt32 6, UInt64 7, SInt64 8, Float 9, Double 10,
   * Ifd8 11). */
  ArgFixed = 15,
  ArgCount16 = 27,
  ArgCount32 = 39,
  ArgFixedAscii = 15,
  ArgFixedUInt8 = 16,
  ArgFixedUInt16 = 18,
  ArgFixedUInt32 = 20,
  ArgFixedFloat = 24,
  ArgFixedDouble = 25,
  ArgCount16Ascii = 27,
  ArgCount16UInt8 = 28,
  ArgCount16UInt16 = 30,
  ArgCount16UInt32 = 32,
  ArgCount16UInt64 = 34,
  ArgCount16Float = 36,
  ArgCount16Double = 37,
  ArgCount16Ifd8 = 38,
  ArgCount32UInt8 = 40,
  ArgCount32UInt16 = 42,
  ArgCount32UInt32 = 44,
  ArgCount32Ifd8 = 50,
  ArgOther = 51
};

/* Field bits of the directory's field-set bitmap. */
enum {
  FIELD_BIT_NONE = 0,
  FIELD_BIT_IMAGE_DIMENSIONS = 1,
  FIELD_BIT_TILE_DIMENSIONS = 2,
  FIELD_BIT_RESOLUTION = 3,
  FIELD_BIT_POSITION = 4,
  FIELD_BIT_SUBFILE_TYPE = 5,
  FIELD_BIT_BITS_PER_SAMPLE = 6,
  FIELD_BIT_COMPRESSION = 7,
  FIELD_BIT_PHOTOMETRIC = 8,
  FIELD_BIT_THRESHOLDING = 9,
  FIELD_BIT_FILL_ORDER = 10,
  FIELD_BIT_ORIENTATION = 15,
  FIELD_BIT_SAMPLES_PER_PIXEL = 16,
  FIELD_BIT_ROWS_PER_STRIP = 17,
  FIELD_BIT_MIN_SAMPLE_VALUE = 18,
  FIELD_BIT_MAX_SAMPLE_VALUE = 19,
  FIELD_BIT_PLANAR_CONFIG = 20,
  FIELD_BIT_RESOLUTION_UNIT = 22,
  FIELD_BIT_PAGE_NUMBER = 23,
  FIELD_BIT_STRIP_BYTE_COUNTS = 24,
  FIELD_BIT_STRIP_OFFSETS = 25,
  FIELD_BIT_COLOR_MAP = 26,
  FIELD_BIT_EXTRA_SAMPLES = 31,
  FIELD_BIT_SAMPLE_FORMAT = 32,
  FIELD_BIT_SMIN_SAMPLE_VALUE = 33,
  FIELD_BIT_SMAX_SAMPLE_VALUE = 34,
  FIELD_BIT_IMAGE_DEPTH = 35,
  FIELD_BIT_TILE_DEPTH = 36,
  FIELD_BIT_HALFTONE_HINTS = 37,
  FIELD_BIT_YCBCR_SUBSAMPLING = 39,
  FIELD_BIT_YCBCR_POSITIONING = 40,
  FIELD_BIT_REF_BLACK_WHITE = 41,
  FIELD_BIT_TRANSFER_FUNCTION = 44,
  FIELD_BIT_INK_NAMES = 46,
  FIELD_BIT_SUBIFD = 49,
  FIELD_BIT_CUSTOM = 65,
  FIELD_BIT_CODEC = 66, /* codec-private tags: FIELD_BIT_CODEC + n, up to 127 */
  FIELD_BIT_LAST = 127
};

typedef struct TIFFFieldTable TIFFFieldTable;

typedef struct TIFFFieldDesc {
  uint32_t tag;
  int16_t readCount;  /* a number or a COUNT_* marker */
  int16_t writeCount;
  int type;           /* TIFF_TYPE_* */
  uint32_t reserved;
  TIFFArgKind setArgKind;
  TIFFArgKind getArgKind;
  uint16_t fieldBit;
  uint8_t okToChange; /* may be set after image data was written */
  uint8_t passCount;  /* the caller passes a count before the value pointer */
  char* name;
  TIFFFieldTable* subFields;
} TIFFFieldDesc;

enum { TIFF_FIELD_TABLE_TIFF = 0, TIFF_FIELD_TABLE_EXIF = 1, TIFF_FIELD_TABLE_OTHER = 2 };
struct TIFFFieldTable {
  int kind;
  uint32_t allocatedSize; /* 0 for static tables */
  uint32_t count;
  TIFFFieldDesc* fields;
};

typedef struct TIFFLegacyFieldInfo {
  uint32_t tag;
  int16_t readCount;
  int16_t writeCount;
  int type;
  uint16_t fieldBit;
  uint8_t okToChange;
  uint8_t passCount;
  char* name;
} TIFFLegacyFieldInfo;

typedef int (*TIFFVSetMethod)(TIFF* tif, uint32_t tag, va_list ap);
typedef int (*TIFFVGetMethod)(TIFF* tif, uint32_t tag, va_list ap);
typedef void (*TIFFPrintMethod)(TIFF* tif, FILE* out, long flags);
typedef struct TIFFTagMethodSet {
  TIFFVSetMethod setField;
  TIFFVGetMethod getField;
  TIFFPrintMethod printDir;
} TIFFTagMethodSet;

typedef void (*TIFFExtendProc)(TIFF* tif);

/* ---- Codecs ---- */
typedef int (*TIFFInitMethod)(TIFF* tif, int scheme);
typedef struct TIFFCodecEntry {
  char* name;
  uint16_t scheme;
  TIFFInitMethod init;
} TIFFCodecEntry;

/* ---- Messages, memory, byte order ---- */
/* The library's name, version and build note as static text. */
BRENNIC_API const char* TIFFGetVersion(void);
/* Installs the process-wide error handler (null silences it); returns the previous one. */
BRENNIC_API TIFFErrorHandler TIFFSetErrorHandler(TIFFErrorHandler handler);
/* Installs the process-wide warning handler (null silences it); returns the previous one. */
BRENNIC_API TIFFErrorHandler TIFFSetWarningHandler(TIFFErrorHandler handler);
/* Installs the error handler that also receives the handle's client data; returns the previous one. */
BRENNIC_API TIFFErrorHandlerExt TIFFSetErrorHandlerExt(TIFFErrorHandlerExt handler);
/* Installs the warning handler that also receives the handle's client data; returns the previous one. */
BRENNIC_API TIFFErrorHandlerExt TIFFSetWarningHandlerExt(TIFFErrorHandlerExt handler);
/* Reports an error through the installed handlers, with no client data. */
BRENNIC_API void TIFFError(const char* module, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
/* Reports a warning through the installed handlers, with no client data. */
BRENNIC_API void TIFFWarning(const char* module, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
/* Reports an error through the installed handlers; the extended handler receives clientData. */
BRENNIC_API void TIFFErrorExt(void* clientData, const char* module, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* Reports a warning through the installed handlers; the extended handler receives clientData. */
BRENNIC_API void TIFFWarningExt(void* clientData, const char* module, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* Allocates size bytes; null for a size of 0 or below, or when memory runs out. */
BRENNIC_API void* _TIFFmalloc(int32_t size);
/* Resizes a block from _TIFFmalloc (null p allocates); the new block, or null with p untouched. */
BRENNIC_API void* _TIFFrealloc(void* p, int32_t size);
/* Frees a block from _TIFFmalloc or _TIFFrealloc; null is allowed. */
BRENNIC_API void _TIFFfree(void* p);
/* Sets n bytes at p to the byte v. */
BRENNIC_API void _TIFFmemset(void* p, int v, int32_t n);
/* Copies n bytes from s to d (the ranges must not overlap). */
BRENNIC_API void _TIFFmemcpy(void* d, const void* s, int32_t n);
/* Compares n bytes; below, equal to or above 0 as memcmp. */
BRENNIC_API int _TIFFmemcmp(const void* a, const void* b, int32_t n);
/* a x b, or 0 after reporting "Integer overflow in <what>" when it does not fit 32 bits. */
BRENNIC_API uint32_t TIFFCheckedMultiply32(TIFF* tif, uint32_t a, uint32_t b, const char* what);
/* a x b, or 0 after reporting "Integer overflow in <what>" when it does not fit 64 bits. */
BRENNIC_API uint64_t TIFFCheckedMultiply64(TIFF* tif, uint64_t a, uint64_t b, const char* what);
/* Allocates count x elemSize bytes; null after reporting when the product overflows or memory runs out. */
BRENNIC_API void* TIFFCheckedMalloc(TIFF* tif, int32_t count, int32_t elemSize, const char* what);
/* Resizes p to count x elemSize bytes; null after reporting (p untouched) on overflow or lack of memory. */
BRENNIC_API void* TIFFCheckedRealloc(TIFF* tif, void* p, int32_t count, int32_t elemSize,
                                     const char* what);

/* Reverses the byte order of one 16-bit value in place. */
BRENNIC_API void TIFFSwabShort(uint16_t* p);
/* Reverses the byte order of one 32-bit value in place. */
BRENNIC_API void TIFFSwabLong(uint32_t* p);
/* Reverses the byte order of one 64-bit value in place. */
BRENNIC_API void TIFFSwabLong8(uint64_t* p);
/* Reverses the byte order of one float in place. */
BRENNIC_API void TIFFSwabFloat(float* p);
/* Reverses the byte order of one double in place. */
BRENNIC_API void TIFFSwabDouble(double* p);
/* Reverses the byte order of n 16-bit values in place. */
BRENNIC_API void TIFFSwabArrayOfShort(uint16_t* p, int32_t n);
/* Reverses the byte order of n 24-bit values (3-byte groups) in place. */
BRENNIC_API void TIFFSwabArrayOfTriples(uint8_t* p, int32_t n);
/* Reverses the byte order of n 32-bit values in place. */
BRENNIC_API void TIFFSwabArrayOfLong(uint32_t* p, int32_t n);
/* Reverses the byte order of n 64-bit values in place. */
BRENNIC_API void TIFFSwabArrayOfLong8(uint64_t* p, int32_t n);
/* Reverses the byte order of n floats in place. */
BRENNIC_API void TIFFSwabArrayOfFloat(float* p, int32_t n);
/* Reverses the byte order of n doubles in place. */
BRENNIC_API void TIFFSwabArrayOfDouble(double* p, int32_t n);
/* A 256-entry table mapping each byte to its bit-reversed value (reversed != 0) or to itself. */
BRENNIC_API const unsigned char* TIFFGetBitRevTable(int reversed);
/* Reverses the bit order of each of n bytes in place. */
BRENNIC_API void TIFFReverseBits(uint8_t* p, int32_t n);

/* ---- Open, close, accessors ---- */
/* Opens a file through the caller's procedures (mode "r", "w" or "a" and modifiers);
 * the handle, or null after reporting. */
BRENNIC_API TIFF* TIFFClientOpen(const char* name, const char* mode, void* clientData,
                                 TIFFReadWriteProc readProc, TIFFReadWriteProc writeProc,
                                 TIFFSeekProc seekProc, TIFFCloseProc closeProc,
                                 TIFFSizeProc sizeProc, TIFFMapFileProc mapProc,
                                 TIFFUnmapFileProc unmapProc);
/* Opens or creates a file by path with the given mode; the handle, or null after reporting. */
BRENNIC_API TIFF* TIFFOpen(const char* name, const char* mode);
/* TIFFOpen for a wide-character path. */
BRENNIC_API TIFF* TIFFOpenW(const wchar_t* name, const char* mode);
/* Opens a file on an open descriptor (which TIFFClose then closes); the handle, or null after reporting. */
BRENNIC_API TIFF* TIFFFdOpen(int fd, const char* name, const char* mode);
/* Flushes pending writes, closes the file and frees the handle; null is allowed. */
BRENNIC_API void TIFFClose(TIFF* tif);
/* Flushes pending writes and frees the handle without closing the file. */
BRENNIC_API void TIFFCleanup(TIFF* tif);

/* The name the handle was opened with. */
BRENNIC_API const char* TIFFFileName(TIFF* tif);
/* Replaces the name used in messages (the caller keeps the text alive); returns the previous name. */
BRENNIC_API const char* TIFFSetFileName(TIFF* tif, const char* name);
/* The file descriptor recorded in the handle (by the platform openers or TIFFSetFileno). */
BRENNIC_API int TIFFFileno(TIFF* tif);
/* Replaces the recorded file descriptor; returns the previous one. */
BRENNIC_API int TIFFSetFileno(TIFF* tif, int fd);
/* The client data passed to the procedures and extended handlers. */
BRENNIC_API void* TIFFClientdata(TIFF* tif);
/* Replaces the client data; returns the previous value. */
BRENNIC_API void* TIFFSetClientdata(TIFF* tif, void* data);
/* The open mode: 0 read-only, 1 write-only, 2 read-write. */
BRENNIC_API int TIFFGetMode(TIFF* tif);
/* Replaces the open mode; returns the previous one. */
BRENNIC_API int TIFFSetMode(TIFF* tif, int mode);
/* The next row the codec delivers or takes in the current strip or tile. */
BRENNIC_API uint32_t TIFFCurrentRow(TIFF* tif);
/* The index of the current directory in the main chain (0 for the first). */
BRENNIC_API uint16_t TIFFCurrentDirectory(TIFF* tif);
/* The strip whose data is loaded or being written; all ones for none. */
BRENNIC_API uint32_t TIFFCurrentStrip(TIFF* tif);
/* The tile whose data is loaded or being written; all ones for none. */
BRENNIC_API uint32_t TIFFCurrentTile(TIFF* tif);
/* The handle's read procedure. */
BRENNIC_API TIFFReadWriteProc TIFFGetReadProc(TIFF* tif);
/* The handle's write procedure. */
BRENNIC_API TIFFReadWriteProc TIFFGetWriteProc(TIFF* tif);
/* The handle's seek procedure. */
BRENNIC_API TIFFSeekProc TIFFGetSeekProc(TIFF* tif);
/* The handle's close procedure. */
BRENNIC_API TIFFCloseProc TIFFGetCloseProc(TIFF* tif);
/* The handle's size procedure. */
BRENNIC_API TIFFSizeProc TIFFGetSizeProc(TIFF* tif);
/* The handle's map procedure. */
BRENNIC_API TIFFMapFileProc TIFFGetMapFileProc(TIFF* tif);
/* The handle's unmap procedure. */
BRENNIC_API TIFFUnmapFileProc TIFFGetUnmapFileProc(TIFF* tif);
/* 1 when the current directory stores tiles, else 0. */
BRENNIC_API int TIFFIsTiled(TIFF* tif);
/* 1 when the file's byte order differs from the host's, else 0. */
BRENNIC_API int TIFFIsByteSwapped(TIFF* tif);
/* 1 when YCbCr data is delivered up-sampled (sizes then ignore subsampling), else 0. */
BRENNIC_API int TIFFIsUpSampled(TIFF* tif);
/* 1 when the handle's bit order is most significant bit first, else 0. */
BRENNIC_API int TIFFIsMSB2LSB(TIFF* tif);
/* 1 when the file is big-endian ("MM"), else 0. */
BRENNIC_API int TIFFIsBigEndian(TIFF* tif);
/* 1 for a BigTIFF file, else 0. */
BRENNIC_API int TIFFIsBigTIFF(TIFF* tif);

/* ---- Tag registry ---- */
/* Bytes of one value of a TIFF_TYPE_* on disk; 0 for an unknown type. */
BRENNIC_API int TIFFDataWidth(int type);
/* Bytes of one value of a TIFF_TYPE_* as the library stores it in memory; 0 for an unknown type. */
BRENNIC_API int TIFFDataStoreSize(int type);
/* The description of tag with that type (TIFF_TYPE_NOTYPE: any), or null. */
BRENNIC_API const TIFFFieldDesc* TIFFFindField(TIFF* tif, uint32_t tag, int type);
/* The description of a tag, or null after reporting an unknown tag. */
BRENNIC_API const TIFFFieldDesc* TIFFFieldWithTag(TIFF* tif, uint32_t tag);
/* The description with that name, or null after reporting an unknown name. */
BRENNIC_API const TIFFFieldDesc* TIFFFieldWithName(TIFF* tif, const char* name);
/* Adds n descriptions (kept by reference) to the handle's known tags; 1, or 0 after reporting. */
BRENNIC_API int _TIFFMergeFields(TIFF* tif, const TIFFFieldDesc* fields, uint32_t n);
/* Makes a table the handle's set of known tags, dropping added ones. */
BRENNIC_API void _TIFFSetupFields(TIFF* tif, const TIFFFieldTable* table);
/* Adds n descriptions in the older form (copied); 0, or -1 after reporting. */
BRENNIC_API int TIFFMergeFieldInfo(TIFF* tif, const TIFFLegacyFieldInfo* info, uint32_t n);
/* A new description for an unknown tag of the given type, named "Tag %u"; null when memory runs out. */
BRENNIC_API TIFFFieldDesc* TIFFCreateAnonField(TIFF* tif, uint32_t tag, int type);
/* Installs the procedure called at every open and directory set-up to add tags; returns the previous one. */
BRENNIC_API TIFFExtendProc TIFFSetTagExtender(TIFFExtendProc proc);
/* The number of custom (table-less) values set in the current directory. */
BRENNIC_API int TIFFGetTagListCount(TIFF* tif);
/* The tag of the index-th custom value, or all ones when out of range. */
BRENNIC_API uint32_t TIFFGetTagListEntry(TIFF* tif, int index);
/* The handle's tag method set, which codecs and callers may wrap. */
BRENNIC_API TIFFTagMethodSet* TIFFAccessTagMethods(TIFF* tif);
/* The data stored under name with TIFFSetClientInfo, or null. */
BRENNIC_API void* TIFFGetClientInfo(TIFF* tif, const char* name);
/* Stores data under name in the handle (replacing an earlier value of that name). */
BRENNIC_API void TIFFSetClientInfo(TIFF* tif, void* data, const char* name);
/* The built-in tables: 139 TIFF tags and 56 EXIF tags. */
/* The built-in table of TIFF tags. */
BRENNIC_API const TIFFFieldTable* _TIFFGetTiffFields(void);
/* The built-in table of EXIF tags. */
BRENNIC_API const TIFFFieldTable* _TIFFGetExifFields(void);

/* ---- Field access and directories ---- */
/* Sets a tag of the current directory from the arguments its description names; 1, or 0 after reporting. */
BRENNIC_API int TIFFSetField(TIFF* tif, uint32_t tag, ...);
/* TIFFSetField with a va_list. */
BRENNIC_API int TIFFVSetField(TIFF* tif, uint32_t tag, va_list ap);
/* Stores a tag's value through the pointers given; 1 when the tag is set, else 0. */
BRENNIC_API int TIFFGetField(TIFF* tif, uint32_t tag, ...);
/* TIFFGetField with a va_list. */
BRENNIC_API int TIFFVGetField(TIFF* tif, uint32_t tag, va_list ap);
/* TIFFGetField, falling back to the tag's default value; 1 when a value was stored, else 0. */
BRENNIC_API int TIFFGetFieldDefaulted(TIFF* tif, uint32_t tag, ...);
/* TIFFGetFieldDefaulted with a va_list. */
BRENNIC_API int TIFFVGetFieldDefaulted(TIFF* tif, uint32_t tag, va_list ap);
/* Removes a tag from the current directory; 1 when the tag is known (set or not), else 0. */
BRENNIC_API int TIFFUnsetField(TIFF* tif, uint32_t tag);
/* The library's own setter behind the tag method set; 1, or 0 after reporting. */
BRENNIC_API int _TIFFVSetField(TIFF* tif, uint32_t tag, va_list ap);
/* The library's own getter behind the tag method set; 1 when a value was stored. */
BRENNIC_API int _TIFFVGetField(TIFF* tif, uint32_t tag, va_list ap);
/* Frees every value of the current directory. */
BRENNIC_API void TIFFFreeDirectory(TIFF* tif);
/* Starts a new, empty directory for writing; 0. */
BRENNIC_API int TIFFCreateDirectory(TIFF* tif);
/* Resets the current directory to the defaults and runs the tag extender; 1. */
BRENNIC_API int TIFFDefaultDirectory(TIFF* tif);
/* Reads the n-th directory of the main chain; 1, or 0 after reporting. */
BRENNIC_API int TIFFSetDirectory(TIFF* tif, uint16_t n);
/* Reads the directory at a file offset (a SubIFD, for one); 1, or 0 after reporting. */
BRENNIC_API int TIFFSetSubDirectory(TIFF* tif, uint64_t offset);
/* The number of directories in the main chain (a loop counts once). */
BRENNIC_API uint16_t TIFFNumberOfDirectories(TIFF* tif);
/* The file offset of the current directory; 0 when not yet written. */
BRENNIC_API uint64_t TIFFCurrentDirOffset(TIFF* tif);
/* 1 when the current directory is the last of the chain, else 0. */
BRENNIC_API int TIFFLastDirectory(TIFF* tif);
/* Removes the n-th directory (counting from 1) from the chain of a writable file; 1, or 0 after reporting. */
BRENNIC_API int TIFFUnlinkDirectory(TIFF* tif, uint16_t n);
/* Reads the next directory of the chain; 1, or 0 at the end or after reporting. */
BRENNIC_API int TIFFReadDirectory(TIFF* tif);
/* Reads a directory at offset, described by table (EXIF and the like); 1, or 0 after reporting. */
BRENNIC_API int TIFFReadCustomDirectory(TIFF* tif, uint64_t offset, const TIFFFieldTable* table);
/* Reads the EXIF directory at offset; 1, or 0 after reporting. */
BRENNIC_API int TIFFReadEXIFDirectory(TIFF* tif, uint64_t offset);

/* ---- Printing ---- */
/* Flags of TIFFPrintDirectory. */
enum { TIFF_PRINT_STRIPS = 1, TIFF_PRINT_CURVES = 2, TIFF_PRINT_COLORMAP = 4 };
/* Describes the current directory on out, one line per set field, then the custom
 * values, the codec's own tags and (with TIFF_PRINT_STRIPS) the strip or tile table;
 * TIFF_PRINT_CURVES and TIFF_PRINT_COLORMAP print those tables in full. */
BRENNIC_API void TIFFPrintDirectory(TIFF* tif, FILE* out, long flags);

/* ---- Strip and tile geometry ---- */
/* Bytes of one row (one block row divided by its rows for subsampled YCbCr); 0 after reporting. */
BRENNIC_API uint64_t TIFFScanlineSize64(TIFF* tif);
/* TIFFScanlineSize64 when it fits int32, else 0 after reporting. */
BRENNIC_API int32_t TIFFScanlineSize(TIFF* tif);
/* Bytes of one row of all samples, whatever the planar configuration; 0 after reporting. */
BRENNIC_API uint64_t TIFFRasterScanlineSize64(TIFF* tif);
/* TIFFRasterScanlineSize64 when it fits int32, else 0 after reporting. */
BRENNIC_API int32_t TIFFRasterScanlineSize(TIFF* tif);
/* Bytes of a strip of nrows rows (all ones: the image length); 0 after reporting. */
BRENNIC_API uint64_t TIFFVStripSize64(TIFF* tif, uint32_t nrows);
/* TIFFVStripSize64 when it fits int32, else 0 after reporting. */
BRENNIC_API int32_t TIFFVStripSize(TIFF* tif, uint32_t nrows);
/* Bytes of a full strip (RowsPerStrip rows, at most the image length); 0 after reporting. */
BRENNIC_API uint64_t TIFFStripSize64(TIFF* tif);
/* TIFFStripSize64 when it fits int32, else 0 after reporting. */
BRENNIC_API int32_t TIFFStripSize(TIFF* tif);
/* The stored byte count of a strip; all ones when out of range or 0. */
BRENNIC_API uint64_t TIFFRawStripSize64(TIFF* tif, uint32_t strip);
/* TIFFRawStripSize64 as int32: -1 where that gives all ones, 0 after reporting overflow. */
BRENNIC_API int32_t TIFFRawStripSize(TIFF* tif, uint32_t strip);
/* The strip holding a row of a plane; 0 after reporting a sample out of range. */
BRENNIC_API uint32_t TIFFComputeStrip(TIFF* tif, uint32_t row, uint16_t sample);
/* The number of strips of the image, all planes included. */
BRENNIC_API uint32_t TIFFNumberOfStrips(TIFF* tif);
/* RowsPerStrip to use: a request above 0 as given, else about 8 kB worth of rows. */
BRENNIC_API uint32_t TIFFDefaultStripSize(TIFF* tif, uint32_t request);
/* Bytes of one row of a tile; 0 when the tile has no size. */
BRENNIC_API uint64_t TIFFTileRowSize64(TIFF* tif);
/* TIFFTileRowSize64 when it fits int32, else 0 after reporting. */
BRENNIC_API int32_t TIFFTileRowSize(TIFF* tif);
/* Bytes of nrows rows of a tile (block rows for subsampled YCbCr); 0 after reporting. */
BRENNIC_API uint64_t TIFFVTileSize64(TIFF* tif, uint32_t nrows);
/* TIFFVTileSize64 when it fits int32, else 0 after reporting. */
BRENNIC_API int32_t TIFFVTileSize(TIFF* tif, uint32_t nrows);
/* Bytes of a full tile; 0 after reporting. */
BRENNIC_API uint64_t TIFFTileSize64(TIFF* tif);
/* TIFFTileSize64 when it fits int32, else 0 after reporting. */
BRENNIC_API int32_t TIFFTileSize(TIFF* tif);
/* The tile holding pixel (x, y, z) of a plane. */
BRENNIC_API uint32_t TIFFComputeTile(TIFF* tif, uint32_t x, uint32_t y, uint32_t z, uint16_t sample);
/* 1 when (x, y, z) and sample lie inside the image, else 0 after reporting. */
BRENNIC_API int TIFFCheckTile(TIFF* tif, uint32_t x, uint32_t y, uint32_t z, uint16_t sample);
/* The number of tiles of the image, all planes included; 0 without tile dimensions. */
BRENNIC_API uint32_t TIFFNumberOfTiles(TIFF* tif);
/* Rounds the requested tile size up to multiples of 16 (256 for 0). */
BRENNIC_API void TIFFDefaultTileSize(TIFF* tif, uint32_t* width, uint32_t* length);

/* ---- Codec registry ---- */
/* The codec entry for a Compression value (registered ones first), or null. */
BRENNIC_API const TIFFCodecEntry* TIFFFindCODEC(uint16_t scheme);
/* Adds a codec for a scheme, searched before the built-in ones; its entry, or null after reporting. */
BRENNIC_API TIFFCodecEntry* TIFFRegisterCODEC(uint16_t scheme, const char* name, TIFFInitMethod init);
/* Removes a codec added by TIFFRegisterCODEC (reports when it was not registered). */
BRENNIC_API void TIFFUnRegisterCODEC(TIFFCodecEntry* entry);
/* 1 when the scheme has a working codec in this build, else 0. */
BRENNIC_API int TIFFIsCODECConfigured(uint16_t scheme);
/* Every working codec: a heap array ending with an all-zero entry, which the caller
 * frees with _TIFFfree; null when memory runs out. */
BRENNIC_API TIFFCodecEntry* TIFFGetConfiguredCODECs(void);
/* Codec init for schemes not built: tags read, data reading and writing report "not configured"; 1. */
BRENNIC_API int TIFFInitNotConfigured(TIFF* tif, int scheme);
/* Codec init of the "None" scheme (uncompressed data); 1. */
BRENNIC_API int TIFFInitRawCodec(TIFF* tif, int scheme);
/* Puts the default codec hooks in the handle. */
BRENNIC_API void TIFFResetCodecHooks(TIFF* tif);

/* ---- Reading image data ---- */
/* Sets the buffer raw data is read into (null: allocate size bytes); 1, or 0 after reporting. */
BRENNIC_API int TIFFReadBufferSetup(TIFF* tif, void* buf, int32_t size);
/* Decodes one row (of one plane) into buf; 1, or -1 after reporting. */
BRENNIC_API int TIFFReadScanline(TIFF* tif, void* buf, uint32_t row, uint16_t sample);
/* Decodes a strip into buf, at most size bytes (-1: the whole strip); the bytes
 * decoded, or -1 after reporting. */
BRENNIC_API int32_t TIFFReadEncodedStrip(TIFF* tif, uint32_t strip, void* buf, int32_t size);
/* Copies a strip's stored bytes into buf, at most size; the bytes copied, or -1 after reporting. */
BRENNIC_API int32_t TIFFReadRawStrip(TIFF* tif, uint32_t strip, void* buf, int32_t size);
/* Decodes a tile into buf, at most size bytes (-1: the whole tile); the bytes
 * decoded, or -1 after reporting. */
BRENNIC_API int32_t TIFFReadEncodedTile(TIFF* tif, uint32_t tile, void* buf, int32_t size);
/* Copies a tile's stored bytes into buf, at most size; the bytes copied, or -1 after reporting. */
BRENNIC_API int32_t TIFFReadRawTile(TIFF* tif, uint32_t tile, void* buf, int32_t size);
/* Decodes the whole tile holding (x, y, z) of a plane into buf (TIFFTileSize bytes); the bytes, or -1. */
BRENNIC_API int32_t TIFFReadTile(TIFF* tif, void* buf, uint32_t x, uint32_t y, uint32_t z,
                                 uint16_t sample);

/* ---- Writing ---- */
/* Writes the current directory, finishing its image data, and starts a new one; 1, or 0 after reporting. */
BRENNIC_API int TIFFWriteDirectory(TIFF* tif);
/* Writes the current directory as it stands, to be completed later; 1, or 0 after reporting. */
BRENNIC_API int TIFFCheckpointDirectory(TIFF* tif);
/* Writes the current directory again (at the end of the file when it grew); 1, or 0 after reporting. */
BRENNIC_API int TIFFRewriteDirectory(TIFF* tif);
/* Custom directories (EXIF and the like): set up an empty directory described
 * by `table`, fill it with TIFFSetField, then write it outside the main chain;
 * *offset receives its place, to be stored in the parent's pointer tag. */
/* Starts an empty directory described by table, outside the main chain; 0. */
BRENNIC_API int TIFFCreateCustomDirectory(TIFF* tif, const TIFFFieldTable* table);
/* Starts an empty EXIF directory; 0. */
BRENNIC_API int TIFFCreateEXIFDirectory(TIFF* tif);
/* Writes the custom directory and stores its file offset in *offset; 1, or 0 after reporting. */
BRENNIC_API int TIFFWriteCustomDirectory(TIFF* tif, uint64_t* offset);
/* 1 when image data may now be written (strips or tiles as asked), else 0 after reporting under module. */
BRENNIC_API int TIFFWriteCheck(TIFF* tif, int tiles, const char* module);
/* Creates the zeroed strip or tile offset and byte-count arrays; 1, or 0 when memory runs out. */
BRENNIC_API int TIFFSetupStrips(TIFF* tif);
/* Sets the buffer encoded data gathers in (size -1: one strip or tile, at least
 * 8 kB); 1, or 0 after reporting. */
BRENNIC_API int TIFFWriteBufferSetup(TIFF* tif, void* buf, int32_t size);
/* Encodes one row (of one plane) from buf, which may be changed in place; 1, or 0 or -1
 * on failure (after a failed write, the image's later rows fail without more messages). */
BRENNIC_API int TIFFWriteScanline(TIFF* tif, void* buf, uint32_t row, uint16_t sample);
/* Encodes cc bytes (at most one strip's size) from data, which may be changed in
 * place, as a strip; cc, or 0 or -1 after reporting. */
BRENNIC_API int32_t TIFFWriteEncodedStrip(TIFF* tif, uint32_t strip, void* data, int32_t cc);
/* Appends cc already-encoded bytes to a strip; cc, or -1 after reporting. */
BRENNIC_API int32_t TIFFWriteRawStrip(TIFF* tif, uint32_t strip, void* data, int32_t cc);
/* Encodes one tile from data (cc bytes, at most a tile; below 1 means a whole
 * tile); the bytes taken, or 0 or -1 after reporting. */
BRENNIC_API int32_t TIFFWriteEncodedTile(TIFF* tif, uint32_t tile, void* data, int32_t cc);
/* Appends cc already-encoded bytes to a tile; cc, or -1 after reporting. */
BRENNIC_API int32_t TIFFWriteRawTile(TIFF* tif, uint32_t tile, void* data, int32_t cc);
/* Encodes the whole tile holding (x, y, z) of a plane from buf (TIFFTileSize bytes); the bytes, or 0 or -1. */
BRENNIC_API int32_t TIFFWriteTile(TIFF* tif, void* buf, uint32_t x, uint32_t y, uint32_t z,
                                  uint16_t sample);
/* Sets where the next bytes of the current strip or tile go (0: place it anew). */
BRENNIC_API void TIFFSetWriteOffset(TIFF* tif, uint64_t offset);
/* Writes pending data and, when changed, the directory; 1, or 0 after reporting. */
BRENNIC_API int TIFFFlush(TIFF* tif);
/* Writes pending encoded data of the current strip or tile; 1, or 0 after reporting. */
BRENNIC_API int TIFFFlushData(TIFF* tif);

/* ---- RGBA images and colour conversion ---- */
/* Pixels are packed R | G << 8 | B << 16 | A << 24; opaque pixels have A = 255. */
#define TIFFGetR(abgr) ((abgr) & 0xff)
#define TIFFGetG(abgr) (((abgr) >> 8) & 0xff)
#define TIFFGetB(abgr) (((abgr) >> 16) & 0xff)
#define TIFFGetA(abgr) (((abgr) >> 24) & 0xff)

/* Entries of each Y-to-value table of TIFFCIELabTables, less one. */
#define TIFF_CIELAB_TABLE_RANGE 1500

/* A display: XYZ to the three luminances, its white and black and its gamma. */
typedef struct TIFFDisplayDesc {
  float matrix[3][3];
  float whiteLuminanceR, whiteLuminanceG, whiteLuminanceB;
  uint32_t whiteCodeR, whiteCodeG, whiteCodeB;
  float blackLuminanceR, blackLuminanceG, blackLuminanceB;
  float gammaR, gammaG, gammaB;
} TIFFDisplayDesc;

/* YCbCr to RGB state in one block: the pointers lead into the areas after them. */
typedef struct TIFFYCbCrTables {
  uint8_t* clampTable; /* the second quarter of clampArea */
  int* crToR;
  int* cbToB;
  int32_t* crToG;
  int32_t* cbToG;
  int32_t* lumaTable;
  uint8_t clampArea[1024];   /* 256 zeros, 0..255, 512 bytes of 255 */
  int32_t tableArea[5 * 256]; /* crToR, cbToB, crToG, cbToG, lumaTable */
} TIFFYCbCrTables;

/* CIE L*a*b* to RGB state. */
typedef struct TIFFCIELabTables {
  int range;
  float redStep, greenStep, blueStep;
  float whiteX, whiteY, whiteZ;
  TIFFDisplayDesc display;
  float yToRed[TIFF_CIELAB_TABLE_RANGE + 1];
  float yToGreen[TIFF_CIELAB_TABLE_RANGE + 1];
  float yToBlue[TIFF_CIELAB_TABLE_RANGE + 1];
} TIFFCIELabTables;

typedef struct TIFFRGBAImageCtx TIFFRGBAImageCtx;
typedef int (*TIFFRGBAGetRoutine)(TIFFRGBAImageCtx* ctx, uint32_t* raster, uint32_t w, uint32_t h);
typedef void (*TIFFRGBAPutContigRoutine)(TIFFRGBAImageCtx* ctx, uint32_t* out, uint32_t x, uint32_t y, uint32_t w,
                                         uint32_t h, int32_t fromSkew, int32_t toSkew, uint8_t* samples);
typedef void (*TIFFRGBAPutSeparateRoutine)(TIFFRGBAImageCtx* ctx, uint32_t* out, uint32_t x, uint32_t y,
                                           uint32_t w, uint32_t h, int32_t fromSkew, int32_t toSkew, uint8_t* r,
                                           uint8_t* g, uint8_t* b, uint8_t* a);
/* The put routine: `contig` when isContiguous, else `separate`. */
typedef union TIFFRGBAPutRoutine {
  TIFFRGBAPutContigRoutine contig;
  TIFFRGBAPutSeparateRoutine separate;
} TIFFRGBAPutRoutine;

/* A conversion context, allocated by the caller and filled by TIFFRGBAImageBegin. */
struct TIFFRGBAImageCtx {
  TIFF* handle;
  int stopOnError;  /* stop at the first read error */
  int isContiguous; /* 0 for PlanarConfiguration 2 with several samples */
  int alphaKind;    /* 0 none, 1 associated (premultiplied), 2 unassociated */
  uint32_t width, height;
  uint16_t bitsPerSample, samplesPerPixel, orientation, requestedOrientation, photometric;
  uint16_t* redMap;
  uint16_t* greenMap;
  uint16_t* blueMap;
  TIFFRGBAGetRoutine getRoutine;
  TIFFRGBAPutRoutine putRoutine;
  uint8_t* sampleMap;
  uint32_t** bwMap;
  uint32_t** paletteMap;
  TIFFYCbCrTables* ycbcrState;
  TIFFCIELabTables* cielabState;
  uint8_t* unassocToAssoc;
  uint8_t* depth16To8;
  int rowOffset, columnOffset;
};

/* 1 when the current directory can be converted to RGBA, else 0 with the reason in emsg. */
BRENNIC_API int TIFFRGBAImageOK(TIFF* tif, char emsg[1024]);
/* Prepares ctx to convert the current directory; 1, or 0 with the reason in emsg. */
BRENNIC_API int TIFFRGBAImageBegin(TIFFRGBAImageCtx* ctx, TIFF* tif, int stop, char emsg[1024]);
/* Converts w x h pixels into raster (w per row); 1, or 0 after reporting. */
BRENNIC_API int TIFFRGBAImageGet(TIFFRGBAImageCtx* ctx, uint32_t* raster, uint32_t w, uint32_t h);
/* Frees the maps, tables and colour-map copies of ctx. */
BRENNIC_API void TIFFRGBAImageEnd(TIFFRGBAImageCtx* ctx);
/* Converts the image into a w x h raster, bottom row first; 1, or 0 after reporting. */
BRENNIC_API int TIFFReadRGBAImage(TIFF* tif, uint32_t w, uint32_t h, uint32_t* raster, int stop);
/* Converts the image into a w x h raster laid out as orientation (1-8); 1, or 0 after reporting. */
BRENNIC_API int TIFFReadRGBAImageOriented(TIFF* tif, uint32_t w, uint32_t h, uint32_t* raster, int orientation,
                                          int stop);
/* Converts the strip starting at row into raster (image width x RowsPerStrip); 1, or 0 after reporting. */
BRENNIC_API int TIFFReadRGBAStrip(TIFF* tif, uint32_t row, uint32_t* raster);
/* Converts the tile with top-left corner (col, row) into raster (a whole tile); 1, or 0 after reporting. */
BRENNIC_API int TIFFReadRGBATile(TIFF* tif, uint32_t col, uint32_t row, uint32_t* raster);
/* Fills tables for YCbCr to RGB from the luma coefficients and ReferenceBlackWhite; 0. */
BRENNIC_API int TIFFYCbCrToRGBInit(TIFFYCbCrTables* tables, float luma[3], float refBlackWhite[6]);
/* Converts one YCbCr sample triple to 8-bit R, G, B. */
BRENNIC_API void TIFFYCbCrtoRGB(TIFFYCbCrTables* tables, uint32_t Y, int32_t Cb, int32_t Cr, uint32_t* r,
                                uint32_t* g, uint32_t* b);
/* Fills tables for CIE L*a*b* to RGB on a display with a reference white (X, Y, Z); 0. */
BRENNIC_API int TIFFCIELabToRGBInit(TIFFCIELabTables* tables, const TIFFDisplayDesc* display, float refWhite[3]);
/* Converts 8-bit L*a*b* (a, b signed) to CIE XYZ. */
BRENNIC_API void TIFFCIELabToXYZ(TIFFCIELabTables* tables, uint32_t L, int32_t a, int32_t b, float* X, float* Y,
                                 float* Z);
/* Converts CIE XYZ to 8-bit R, G, B on the tables' display. */
BRENNIC_API void TIFFXYZToRGB(TIFFCIELabTables* tables, float X, float Y, float Z, uint32_t* r, uint32_t* g,
                              uint32_t* b);

#ifdef __cplusplus
}
#endif

#endif /* BRENNIC_H */
