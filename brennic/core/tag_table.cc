// The built-in tag tables: the TIFF table (installed at every directory
// set-up) and the EXIF table (installed while an EXIF directory is read).
// Every row is one tag; the columns are described in core/tag_table.h. The
// public field descriptions are built from these rows at compile time, and
// the handle's registry refers to them, it never copies them.
#include "core/tag_table.h"

#include <array>

#include "core/field_registry.h"

namespace brennic::detail {
namespace {

// Declared ahead because of a cycle: the SubIFD row holds the address of this table, while the
// table is built from the descriptions made out of the rows. The address of a static object is a
// constant expression even before its definition, so the constexpr rows can store it. The unnamed
// namespace keeps the name internal to this unit in spite of extern.
extern TIFFFieldTable kTiffFieldTable;
// The EXIFIFDOffset row points here, which links that tag to the table describing its directory.
// The GPS and interoperability offset rows name no such table.
extern TIFFFieldTable kExifFieldTable;

// A row stores a byte position in TIFFDirValues, not a typed member. Members may be moved freely,
// since the offsets are computed again on each build, but changing a member's type also means
// changing the Slot kind in its row, because the offset says nothing about the type.
#define DIR(member) offsetof(TIFFDirValues, member)

// Several tags share one field bit, so one bit can answer for a pair such as ImageWidth and
// ImageLength. Tile offsets and byte counts use the same record members as the strip ones and
// differ in how they are written. Matteing and DataType share the bits of ExtraSamples and
// SampleFormat but have no write step of their own. XClipPathUnits appears twice, as SLONG and
// then SBYTE, and a lookup by tag finds the SLONG row. The rows need not be in tag order:
// BestQualityScale, 50780, stands before 50719, and kByTag takes care of the sorting.
constexpr TagRow kTiffRows[] = {
    Tag(TIFF_TAG_SUBFILE_TYPE, "SubfileType", 1, 1, TIFF_TYPE_LONG, ArgUInt32, FIELD_BIT_SUBFILE_TYPE, 1, 0)
        .In(Slot::kUInt32, DIR(subfileType)).Default(DefaultFromRecord).Writes(Write::kLong),
    Tag(TIFF_TAG_OLD_SUBFILE_TYPE, "OldSubfileType", 1, 1, TIFF_TYPE_SHORT, ArgNone, FIELD_BIT_SUBFILE_TYPE, 1, 0)
        .Reads(Fetch::kOldSubfileType),
    Tag(TIFF_TAG_IMAGE_WIDTH, "ImageWidth", 1, 1, TIFF_TYPE_LONG, ArgUInt32, FIELD_BIT_IMAGE_DIMENSIONS, 0, 0)
        .In(Slot::kUInt32, DIR(imageWidth)).Reads(Fetch::kLayout).Writes(Write::kShortOrLong),
    Tag(TIFF_TAG_IMAGE_LENGTH, "ImageLength", 1, 1, TIFF_TYPE_LONG, ArgUInt32, FIELD_BIT_IMAGE_DIMENSIONS, 1, 0)
        .In(Slot::kUInt32, DIR(imageLength)).Reads(Fetch::kLayout).Writes(Write::kShortOrLong).Needs(Required::kYes),
    Tag(TIFF_TAG_BITS_PER_SAMPLE, "BitsPerSample", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_BITS_PER_SAMPLE, 0, 0)
        .In(Slot::kUInt16, DIR(bitsPerSample), 1).OnSet(SetBitsPerSample).Default(DefaultFromRecord).Reads(Fetch::kShortPerSample).Writes(Write::kShortPerSample),
    Tag(TIFF_TAG_COMPRESSION, "Compression", COUNT_VARIABLE, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_COMPRESSION, 0, 0)
        .In(Slot::kUInt16, DIR(compression), TIFF_COMPRESSION_NONE).OnSet(SetCompression).Reads(Fetch::kFirst).Writes(Write::kShort),
    Tag(TIFF_TAG_PHOTOMETRIC, "PhotometricInterpretation", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_PHOTOMETRIC, 0, 0)
        .In(Slot::kUInt16, DIR(photometric)).Writes(Write::kShort),
    Tag(TIFF_TAG_THRESHHOLDING, "Threshholding", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_THRESHOLDING, 1, 0)
        .In(Slot::kUInt16, DIR(thresholding), 1).Default(DefaultFromRecord).Writes(Write::kShort),
    Tag(TIFF_TAG_CELL_WIDTH, "CellWidth", 1, 1, TIFF_TYPE_SHORT, ArgNone, FIELD_BIT_NONE, 1, 0),
    Tag(TIFF_TAG_CELL_LENGTH, "CellLength", 1, 1, TIFF_TYPE_SHORT, ArgNone, FIELD_BIT_NONE, 1, 0),
    Tag(TIFF_TAG_FILL_ORDER, "FillOrder", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_FILL_ORDER, 0, 0)
        .In(Slot::kUInt16, DIR(fillOrder), TIFF_FILL_ORDER_MSB2LSB).Range(1, 2).Default(DefaultFromRecord).Writes(Write::kShort),
    Tag(TIFF_TAG_DOCUMENT_NAME, "DocumentName", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_ASCII, ArgAscii, FIELD_BIT_CUSTOM, 1, 0),
    Tag(TIFF_TAG_IMAGE_DESCRIPTION, "ImageDescription", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_ASCII, ArgAscii, FIELD_BIT_CUSTOM, 1, 0),
    Tag(TIFF_TAG_MAKE, "Make", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_ASCII, ArgAscii, FIELD_BIT_CUSTOM, 1, 0),
    Tag(TIFF_TAG_MODEL, "Model", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_ASCII, ArgAscii, FIELD_BIT_CUSTOM, 1, 0),
    Tag(TIFF_TAG_STRIP_OFFSETS, "StripOffsets", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_LONG8, ArgNone, FIELD_BIT_STRIP_OFFSETS, 0, 0)
        .In(Slot::kPointer, DIR(stripOffsets)).Reads(Fetch::kStripArray).Writes(Write::kStripArray).Needs(Required::kForData),
    Tag(TIFF_TAG_ORIENTATION, "Orientation", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_ORIENTATION, 0, 0)
        .In(Slot::kUInt16, DIR(orientation), 1).Range(1, 8).Default(DefaultFromRecord).Writes(Write::kShort),
    Tag(TIFF_TAG_SAMPLES_PER_PIXEL, "SamplesPerPixel", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_SAMPLES_PER_PIXEL, 0, 0)
        .In(Slot::kUInt16, DIR(samplesPerPixel), 1).Range(1, 65535).OnSet(SetSamplesPerPixel).Default(DefaultFromRecord).Reads(Fetch::kFirst).Writes(Write::kShort),
    Tag(TIFF_TAG_ROWS_PER_STRIP, "RowsPerStrip", 1, 1, TIFF_TYPE_LONG, ArgUInt32, FIELD_BIT_ROWS_PER_STRIP, 0, 0)
        .In(Slot::kUInt32, DIR(rowsPerStrip), 0xFFFFFFFFu).OnSet(SetRowsPerStrip).Default(DefaultFromRecord).Reads(Fetch::kLayout).Writes(Write::kShortOrLong),
    Tag(TIFF_TAG_STRIP_BYTE_COUNTS, "StripByteCounts", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_LONG8, ArgNone, FIELD_BIT_STRIP_BYTE_COUNTS, 0, 0)
        .In(Slot::kPointer, DIR(stripByteCounts)).Reads(Fetch::kStripArray).Writes(Write::kStripArray).Needs(Required::kUnlessEstimated),
    Tag(TIFF_TAG_MIN_SAMPLE_VALUE, "MinSampleValue", COUNT_PER_SAMPLE, COUNT_VARIABLE, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_MIN_SAMPLE_VALUE, 1, 0)
        .In(Slot::kUInt16, DIR(minSampleValue)).Default(DefaultFromRecord).Reads(Fetch::kShortPerSample).Writes(Write::kShortPerSample),
    Tag(TIFF_TAG_MAX_SAMPLE_VALUE, "MaxSampleValue", COUNT_PER_SAMPLE, COUNT_VARIABLE, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_MAX_SAMPLE_VALUE, 1, 0)
        .In(Slot::kUInt16, DIR(maxSampleValue)).Default(DefaultFromRecord).Reads(Fetch::kShortPerSample).Writes(Write::kShortPerSample),
    Tag(TIFF_TAG_X_RESOLUTION, "XResolution", 1, 1, TIFF_TYPE_RATIONAL, ArgDouble, FIELD_BIT_RESOLUTION, 1, 0)
        .In(Slot::kFloat, DIR(xResolution)).Writes(Write::kRational),
    Tag(TIFF_TAG_Y_RESOLUTION, "YResolution", 1, 1, TIFF_TYPE_RATIONAL, ArgDouble, FIELD_BIT_RESOLUTION, 1, 0)
        .In(Slot::kFloat, DIR(yResolution)).Writes(Write::kRational),
    Tag(TIFF_TAG_PLANAR_CONFIG, "PlanarConfiguration", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_PLANAR_CONFIG, 0, 0)
        .In(Slot::kUInt16, DIR(planarConfig)).Range(1, 2).Default(DefaultFromRecord).Reads(Fetch::kLayout).Writes(Write::kShort),
    Tag(TIFF_TAG_PAGE_NAME, "PageName", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_ASCII, ArgAscii, FIELD_BIT_CUSTOM, 1, 0),
    Tag(TIFF_TAG_X_POSITION, "XPosition", 1, 1, TIFF_TYPE_RATIONAL, ArgDouble, FIELD_BIT_POSITION, 1, 0)
        .In(Slot::kFloat, DIR(xPosition)).Writes(Write::kRational),
    Tag(TIFF_TAG_Y_POSITION, "YPosition", 1, 1, TIFF_TYPE_RATIONAL, ArgDouble, FIELD_BIT_POSITION, 1, 0)
        .In(Slot::kFloat, DIR(yPosition)).Writes(Write::kRational),
    Tag(TIFF_TAG_FREE_OFFSETS, "FreeOffsets", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_LONG8, ArgNone, FIELD_BIT_NONE, 0, 0),
    Tag(TIFF_TAG_FREE_BYTE_COUNTS, "FreeByteCounts", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_LONG8, ArgNone, FIELD_BIT_NONE, 0, 0),
    Tag(TIFF_TAG_GRAY_RESPONSE_UNIT, "GrayResponseUnit", 1, 1, TIFF_TYPE_SHORT, ArgNone, FIELD_BIT_NONE, 1, 0),
    Tag(TIFF_TAG_GRAY_RESPONSE_CURVE, "GrayResponseCurve", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_SHORT, ArgNone, FIELD_BIT_NONE, 1, 0),
    Tag(TIFF_TAG_RESOLUTION_UNIT, "ResolutionUnit", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_RESOLUTION_UNIT, 1, 0)
        .In(Slot::kUInt16, DIR(resolutionUnit), TIFF_RESUNIT_INCH).Range(1, 3).Default(DefaultFromRecord).Writes(Write::kShort),
    Tag(TIFF_TAG_PAGE_NUMBER, "PageNumber", 2, 2, TIFF_TYPE_SHORT, ArgUInt16Pair, FIELD_BIT_PAGE_NUMBER, 1, 0)
        .In(Slot::kUInt16Pair, DIR(pageNumber)).Writes(Write::kShortPair),
    Tag(TIFF_TAG_COLOR_RESPONSE_UNIT, "ColorResponseUnit", 1, 1, TIFF_TYPE_SHORT, ArgNone, FIELD_BIT_NONE, 1, 0),
    Tag(TIFF_TAG_TRANSFER_FUNCTION, "TransferFunction", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_SHORT, ArgOther, FIELD_BIT_TRANSFER_FUNCTION, 1, 0)
        .OnSet(SetTransferFunction).OnGet(GetTransferFunction).Default(DefaultTransferFunction).Reads(Fetch::kCurves).Writes(Write::kTransferFunction),
    Tag(TIFF_TAG_SOFTWARE, "Software", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_ASCII, ArgAscii, FIELD_BIT_CUSTOM, 1, 0),
    Tag(TIFF_TAG_DATE_TIME, "DateTime", 20, 20, TIFF_TYPE_ASCII, ArgAscii, FIELD_BIT_CUSTOM, 1, 0),
    Tag(TIFF_TAG_ARTIST, "Artist", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_ASCII, ArgAscii, FIELD_BIT_CUSTOM, 1, 0),
    Tag(TIFF_TAG_HOST_COMPUTER, "HostComputer", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_ASCII, ArgAscii, FIELD_BIT_CUSTOM, 1, 0),
    Tag(TIFF_TAG_WHITE_POINT, "WhitePoint", 2, 2, TIFF_TYPE_RATIONAL, ArgFixedFloat, FIELD_BIT_CUSTOM, 1, 0)
        .Default(DefaultWhitePoint),
    Tag(TIFF_TAG_PRIMARY_CHROMATICITIES, "PrimaryChromaticities", 6, 6, TIFF_TYPE_RATIONAL, ArgFixedFloat, FIELD_BIT_CUSTOM, 1, 0),
    Tag(TIFF_TAG_COLOR_MAP, "ColorMap", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_SHORT, ArgOther, FIELD_BIT_COLOR_MAP, 1, 0)
        .OnSet(SetColorMap).OnGet(GetColorMap).Reads(Fetch::kCurves).Writes(Write::kColorMap).Needs(Required::kForPalette, "Colormap"),
    Tag(TIFF_TAG_HALFTONE_HINTS, "HalftoneHints", 2, 2, TIFF_TYPE_SHORT, ArgUInt16Pair, FIELD_BIT_HALFTONE_HINTS, 1, 0)
        .In(Slot::kUInt16Pair, DIR(halftoneHints)).Writes(Write::kShortPair),
    Tag(TIFF_TAG_TILE_WIDTH, "TileWidth", 1, 1, TIFF_TYPE_LONG, ArgUInt32, FIELD_BIT_TILE_DIMENSIONS, 0, 0)
        .In(Slot::kUInt32, DIR(tileWidth)).OnSet(SetTileSize).Reads(Fetch::kLayout).Writes(Write::kShortOrLong),
    Tag(TIFF_TAG_TILE_LENGTH, "TileLength", 1, 1, TIFF_TYPE_LONG, ArgUInt32, FIELD_BIT_TILE_DIMENSIONS, 0, 0)
        .In(Slot::kUInt32, DIR(tileLength)).OnSet(SetTileSize).Reads(Fetch::kLayout).Writes(Write::kShortOrLong),
    Tag(TIFF_TAG_TILE_OFFSETS, "TileOffsets", COUNT_VARIABLE, 1, TIFF_TYPE_LONG8, ArgNone, FIELD_BIT_STRIP_OFFSETS, 0, 0)
        .In(Slot::kPointer, DIR(stripOffsets)).Reads(Fetch::kStripArray).Writes(Write::kTileArray).Needs(Required::kForData),
    Tag(TIFF_TAG_TILE_BYTE_COUNTS, "TileByteCounts", COUNT_VARIABLE, 1, TIFF_TYPE_LONG8, ArgNone, FIELD_BIT_STRIP_BYTE_COUNTS, 0, 0)
        .In(Slot::kPointer, DIR(stripByteCounts)).Reads(Fetch::kStripArray).Writes(Write::kTileArray),
    Tag(TIFF_TAG_SUBIFD, "SubIFD", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_IFD8, ArgCount16Ifd8, FIELD_BIT_SUBIFD, 1, 1).Sub(&kTiffFieldTable)
        .OnSet(SetSubIFD).OnGet(GetSubIFD).Writes(Write::kSubIFD),
    Tag(TIFF_TAG_INK_SET, "InkSet", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_CUSTOM, 0, 0)
        .Default(DefaultInkSet),
    Tag(TIFF_TAG_INK_NAMES, "InkNames", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_ASCII, ArgCount16Ascii, FIELD_BIT_INK_NAMES, 1, 1)
        .In(Slot::kPointer, DIR(inkNames)).OnSet(SetInkNames).Writes(Write::kInkNames),
    Tag(TIFF_TAG_NUMBER_OF_INKS, "NumberOfInks", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_CUSTOM, 1, 0)
        .Default(DefaultNumberOfInks),
    Tag(TIFF_TAG_DOT_RANGE, "DotRange", 2, 2, TIFF_TYPE_SHORT, ArgUInt16Pair, FIELD_BIT_CUSTOM, 0, 0)
        .Default(DefaultDotRange),
    Tag(TIFF_TAG_TARGET_PRINTER, "TargetPrinter", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_ASCII, ArgAscii, FIELD_BIT_CUSTOM, 1, 0),
    Tag(TIFF_TAG_EXTRA_SAMPLES, "ExtraSamples", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_SHORT, ArgCount16UInt16, FIELD_BIT_EXTRA_SAMPLES, 0, 1)
        .OnSet(SetExtraSamples).OnGet(GetExtraSamples).Default(DefaultFromRecord).Reads(Fetch::kLayout).Writes(Write::kExtraSamples),
    Tag(TIFF_TAG_SAMPLE_FORMAT, "SampleFormat", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_SAMPLE_FORMAT, 0, 0)
        .In(Slot::kUInt16, DIR(sampleFormat), TIFF_SAMPLE_FORMAT_UINT).Range(1, 6).OnSet(SetSampleFormat).Default(DefaultFromRecord).Reads(Fetch::kShortPerSample).Writes(Write::kShortPerSample),
    Tag(TIFF_TAG_SMIN_SAMPLE_VALUE, "SMinSampleValue", COUNT_PER_SAMPLE, COUNT_VARIABLE, TIFF_TYPE_NOTYPE, ArgDouble, FIELD_BIT_SMIN_SAMPLE_VALUE, 1, 0)
        .In(Slot::kPointer, DIR(sMinSampleValue)).OnSet(SetSampleExtremes).OnGet(GetSampleExtremes).Reads(Fetch::kSampleExtremes).Writes(Write::kSampleExtremes),
    Tag(TIFF_TAG_SMAX_SAMPLE_VALUE, "SMaxSampleValue", COUNT_PER_SAMPLE, COUNT_VARIABLE, TIFF_TYPE_NOTYPE, ArgDouble, FIELD_BIT_SMAX_SAMPLE_VALUE, 1, 0)
        .In(Slot::kPointer, DIR(sMaxSampleValue)).OnSet(SetSampleExtremes).OnGet(GetSampleExtremes).Reads(Fetch::kSampleExtremes).Writes(Write::kSampleExtremes),
    Tag(TIFF_TAG_CLIP_PATH, "ClipPath", COUNT_VARIABLE, COUNT_VARIABLE_LONG, TIFF_TYPE_BYTE, ArgNone, FIELD_BIT_CUSTOM, 0, 1),
    Tag(TIFF_TAG_X_CLIP_PATH_UNITS, "XClipPathUnits", 1, 1, TIFF_TYPE_SLONG, ArgNone, FIELD_BIT_CUSTOM, 0, 0),
    Tag(TIFF_TAG_X_CLIP_PATH_UNITS, "XClipPathUnits", 1, 1, TIFF_TYPE_SBYTE, ArgNone, FIELD_BIT_CUSTOM, 0, 0),
    Tag(TIFF_TAG_Y_CLIP_PATH_UNITS, "YClipPathUnits", 1, 1, TIFF_TYPE_SLONG, ArgNone, FIELD_BIT_CUSTOM, 0, 0),
    Tag(TIFF_TAG_YCBCR_COEFFICIENTS, "YCbCrCoefficients", 3, 3, TIFF_TYPE_RATIONAL, ArgFixedFloat, FIELD_BIT_CUSTOM, 0, 0)
        .Default(DefaultYCbCrCoefficients),
    Tag(TIFF_TAG_YCBCR_SUBSAMPLING, "YCbCrSubsampling", 2, 2, TIFF_TYPE_SHORT, ArgUInt16Pair, FIELD_BIT_YCBCR_SUBSAMPLING, 0, 0)
        .In(Slot::kUInt16Pair, DIR(ycbcrSubsampling), 2).Default(DefaultFromRecord).Writes(Write::kShortPair),
    Tag(TIFF_TAG_YCBCR_POSITIONING, "YCbCrPositioning", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_YCBCR_POSITIONING, 0, 0)
        .In(Slot::kUInt16, DIR(ycbcrPositioning), 1).Default(DefaultFromRecord).Writes(Write::kShort),
    Tag(TIFF_TAG_REFERENCE_BLACK_WHITE, "ReferenceBlackWhite", 6, 6, TIFF_TYPE_RATIONAL, ArgFixedFloat, FIELD_BIT_REF_BLACK_WHITE, 1, 0)
        .In(Slot::kPointer, DIR(refBlackWhite)).OnSet(SetFloatArray).Default(DefaultRefBlackWhite).Writes(Write::kRationalArray),
    Tag(TIFF_TAG_XML_PACKET, "XMLPacket", COUNT_VARIABLE_LONG, COUNT_VARIABLE_LONG, TIFF_TYPE_BYTE, ArgCount32UInt8, FIELD_BIT_CUSTOM, 0, 1),
    Tag(TIFF_TAG_MATTEING, "Matteing", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_EXTRA_SAMPLES, 0, 0)
        .OnSet(SetMatteing).OnGet(GetMatteing).Default(DefaultFromRecord),
    Tag(TIFF_TAG_DATA_TYPE, "DataType", COUNT_PER_SAMPLE, COUNT_VARIABLE, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_SAMPLE_FORMAT, 0, 0)
        .OnSet(SetDataType).OnGet(GetDataType).Default(DefaultFromRecord).Reads(Fetch::kShortPerSample),
    Tag(TIFF_TAG_IMAGE_DEPTH, "ImageDepth", 1, 1, TIFF_TYPE_LONG, ArgUInt32, FIELD_BIT_IMAGE_DEPTH, 0, 0)
        .In(Slot::kUInt32, DIR(imageDepth), 1).Default(DefaultFromRecord).Reads(Fetch::kLayout).Writes(Write::kLong),
    Tag(TIFF_TAG_TILE_DEPTH, "TileDepth", 1, 1, TIFF_TYPE_LONG, ArgUInt32, FIELD_BIT_TILE_DEPTH, 0, 0)
        .In(Slot::kUInt32, DIR(tileDepth), 1).OnSet(SetTileDepth).Default(DefaultFromRecord).Reads(Fetch::kLayout).Writes(Write::kLong),
    Tag(33300, "ImageFullWidth", 1, 1, TIFF_TYPE_LONG, ArgUInt32, FIELD_BIT_CUSTOM, 1, 0),
    Tag(33301, "ImageFullLength", 1, 1, TIFF_TYPE_LONG, ArgUInt32, FIELD_BIT_CUSTOM, 1, 0),
    Tag(33302, "TextureFormat", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_ASCII, ArgAscii, FIELD_BIT_CUSTOM, 1, 0),
    Tag(33303, "TextureWrapModes", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_ASCII, ArgAscii, FIELD_BIT_CUSTOM, 1, 0),
    Tag(33304, "FieldOfViewCotangent", 1, 1, TIFF_TYPE_FLOAT, ArgFloat, FIELD_BIT_CUSTOM, 1, 0),
    Tag(33305, "MatrixWorldToScreen", 16, 16, TIFF_TYPE_FLOAT, ArgFixedFloat, FIELD_BIT_CUSTOM, 1, 0),
    Tag(33306, "MatrixWorldToCamera", 16, 16, TIFF_TYPE_FLOAT, ArgFixedFloat, FIELD_BIT_CUSTOM, 1, 0),
    Tag(TIFF_TAG_COPYRIGHT, "Copyright", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_ASCII, ArgAscii, FIELD_BIT_CUSTOM, 1, 0),
    Tag(TIFF_TAG_RICH_TIFF_IPTC, "RichTIFFIPTC", COUNT_VARIABLE_LONG, COUNT_VARIABLE_LONG, TIFF_TYPE_LONG, ArgCount32UInt32, FIELD_BIT_CUSTOM, 0, 1),
    Tag(TIFF_TAG_PHOTOSHOP, "Photoshop", COUNT_VARIABLE_LONG, COUNT_VARIABLE_LONG, TIFF_TYPE_BYTE, ArgCount32UInt8, FIELD_BIT_CUSTOM, 0, 1),
    Tag(TIFF_TAG_EXIF_IFD, "EXIFIFDOffset", 1, 1, TIFF_TYPE_IFD8, ArgIfd8, FIELD_BIT_CUSTOM, 0, 0).Sub(&kExifFieldTable),
    Tag(TIFF_TAG_ICC_PROFILE, "ICC Profile", COUNT_VARIABLE_LONG, COUNT_VARIABLE_LONG, TIFF_TYPE_UNDEFINED, ArgCount32UInt8, FIELD_BIT_CUSTOM, 0, 1),
    Tag(TIFF_TAG_GPS_IFD, "GPSIFDOffset", 1, 1, TIFF_TYPE_IFD8, ArgIfd8, FIELD_BIT_CUSTOM, 0, 0),
    Tag(34908, "FaxRecvParams", 1, 1, TIFF_TYPE_LONG, ArgUInt32, FIELD_BIT_CUSTOM, 1, 0).Gets(ArgUInt32),
    Tag(34909, "FaxSubAddress", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_ASCII, ArgAscii, FIELD_BIT_CUSTOM, 1, 0).Gets(ArgAscii),
    Tag(34910, "FaxRecvTime", 1, 1, TIFF_TYPE_LONG, ArgUInt32, FIELD_BIT_CUSTOM, 1, 0).Gets(ArgUInt32),
    Tag(34911, "FaxDcs", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_ASCII, ArgAscii, FIELD_BIT_CUSTOM, 1, 0).Gets(ArgAscii),
    Tag(TIFF_TAG_STO_NITS, "StoNits", 1, 1, TIFF_TYPE_DOUBLE, ArgDouble, FIELD_BIT_CUSTOM, 0, 0),
    Tag(40965, "InteroperabilityIFDOffset", 1, 1, TIFF_TYPE_IFD8, ArgNone, FIELD_BIT_CUSTOM, 0, 0),
    Tag(50706, "DNGVersion", 4, 4, TIFF_TYPE_BYTE, ArgFixedUInt8, FIELD_BIT_CUSTOM, 0, 0),
    Tag(50707, "DNGBackwardVersion", 4, 4, TIFF_TYPE_BYTE, ArgFixedUInt8, FIELD_BIT_CUSTOM, 0, 0),
    Tag(50708, "UniqueCameraModel", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_ASCII, ArgAscii, FIELD_BIT_CUSTOM, 1, 0),
    Tag(50709, "LocalizedCameraModel", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_BYTE, ArgCount16UInt8, FIELD_BIT_CUSTOM, 1, 1),
    Tag(50710, "CFAPlaneColor", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_BYTE, ArgCount16UInt8, FIELD_BIT_CUSTOM, 0, 1),
    Tag(50711, "CFALayout", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_CUSTOM, 0, 0),
    Tag(50712, "LinearizationTable", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_SHORT, ArgCount16UInt16, FIELD_BIT_CUSTOM, 0, 1),
    Tag(50713, "BlackLevelRepeatDim", 2, 2, TIFF_TYPE_SHORT, ArgFixedUInt16, FIELD_BIT_CUSTOM, 0, 0),
    Tag(50714, "BlackLevel", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_RATIONAL, ArgCount16Float, FIELD_BIT_CUSTOM, 0, 1),
    Tag(50715, "BlackLevelDeltaH", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_SRATIONAL, ArgCount16Float, FIELD_BIT_CUSTOM, 0, 1),
    Tag(50716, "BlackLevelDeltaV", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_SRATIONAL, ArgCount16Float, FIELD_BIT_CUSTOM, 0, 1),
    Tag(50717, "WhiteLevel", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_LONG, ArgCount16UInt32, FIELD_BIT_CUSTOM, 0, 1),
    Tag(50718, "DefaultScale", 2, 2, TIFF_TYPE_RATIONAL, ArgFixedFloat, FIELD_BIT_CUSTOM, 0, 0),
    Tag(50780, "BestQualityScale", 1, 1, TIFF_TYPE_RATIONAL, ArgDouble, FIELD_BIT_CUSTOM, 0, 0),
    Tag(50719, "DefaultCropOrigin", 2, 2, TIFF_TYPE_RATIONAL, ArgFixedFloat, FIELD_BIT_CUSTOM, 0, 0),
    Tag(50720, "DefaultCropSize", 2, 2, TIFF_TYPE_RATIONAL, ArgFixedFloat, FIELD_BIT_CUSTOM, 0, 0),
    Tag(50721, "ColorMatrix1", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_SRATIONAL, ArgCount16Float, FIELD_BIT_CUSTOM, 0, 1),
    Tag(50722, "ColorMatrix2", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_SRATIONAL, ArgCount16Float, FIELD_BIT_CUSTOM, 0, 1),
    Tag(50723, "CameraCalibration1", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_SRATIONAL, ArgCount16Float, FIELD_BIT_CUSTOM, 0, 1),
    Tag(50724, "CameraCalibration2", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_SRATIONAL, ArgCount16Float, FIELD_BIT_CUSTOM, 0, 1),
    Tag(50725, "ReductionMatrix1", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_SRATIONAL, ArgCount16Float, FIELD_BIT_CUSTOM, 0, 1),
    Tag(50726, "ReductionMatrix2", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_SRATIONAL, ArgCount16Float, FIELD_BIT_CUSTOM, 0, 1),
    Tag(50727, "AnalogBalance", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_RATIONAL, ArgCount16Float, FIELD_BIT_CUSTOM, 0, 1),
    Tag(50728, "AsShotNeutral", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_RATIONAL, ArgCount16Float, FIELD_BIT_CUSTOM, 0, 1),
    Tag(50729, "AsShotWhiteXY", 2, 2, TIFF_TYPE_RATIONAL, ArgFixedFloat, FIELD_BIT_CUSTOM, 0, 0),
    Tag(50730, "BaselineExposure", 1, 1, TIFF_TYPE_SRATIONAL, ArgDouble, FIELD_BIT_CUSTOM, 0, 0),
    Tag(50731, "BaselineNoise", 1, 1, TIFF_TYPE_RATIONAL, ArgDouble, FIELD_BIT_CUSTOM, 0, 0),
    Tag(50732, "BaselineSharpness", 1, 1, TIFF_TYPE_RATIONAL, ArgDouble, FIELD_BIT_CUSTOM, 0, 0),
    Tag(50733, "BayerGreenSplit", 1, 1, TIFF_TYPE_LONG, ArgUInt32, FIELD_BIT_CUSTOM, 0, 0),
    Tag(50734, "LinearResponseLimit", 1, 1, TIFF_TYPE_RATIONAL, ArgDouble, FIELD_BIT_CUSTOM, 0, 0),
    Tag(50735, "CameraSerialNumber", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_ASCII, ArgAscii, FIELD_BIT_CUSTOM, 1, 0),
    Tag(50736, "LensInfo", 4, 4, TIFF_TYPE_RATIONAL, ArgFixedFloat, FIELD_BIT_CUSTOM, 0, 0),
    Tag(50737, "ChromaBlurRadius", 1, 1, TIFF_TYPE_RATIONAL, ArgDouble, FIELD_BIT_CUSTOM, 0, 0),
    Tag(50738, "AntiAliasStrength", 1, 1, TIFF_TYPE_RATIONAL, ArgDouble, FIELD_BIT_CUSTOM, 0, 0),
    Tag(50739, "ShadowScale", 1, 1, TIFF_TYPE_RATIONAL, ArgDouble, FIELD_BIT_CUSTOM, 0, 0),
    Tag(50740, "DNGPrivateData", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_BYTE, ArgCount16UInt8, FIELD_BIT_CUSTOM, 0, 1),
    Tag(50741, "MakerNoteSafety", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_CUSTOM, 0, 0),
    Tag(50778, "CalibrationIlluminant1", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_CUSTOM, 0, 0),
    Tag(50779, "CalibrationIlluminant2", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_CUSTOM, 0, 0),
    Tag(50781, "RawDataUniqueID", 16, 16, TIFF_TYPE_BYTE, ArgFixedUInt8, FIELD_BIT_CUSTOM, 0, 0),
    Tag(50827, "OriginalRawFileName", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_BYTE, ArgCount16UInt8, FIELD_BIT_CUSTOM, 1, 1),
    Tag(50828, "OriginalRawFileData", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_UNDEFINED, ArgCount16UInt8, FIELD_BIT_CUSTOM, 0, 1),
    Tag(50829, "ActiveArea", 4, 4, TIFF_TYPE_LONG, ArgFixedUInt32, FIELD_BIT_CUSTOM, 0, 0),
    Tag(50830, "MaskedAreas", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_LONG, ArgCount16UInt32, FIELD_BIT_CUSTOM, 0, 1),
    Tag(50831, "AsShotICCProfile", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_UNDEFINED, ArgCount16UInt8, FIELD_BIT_CUSTOM, 0, 1),
    Tag(50832, "AsShotPreProfileMatrix", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_SRATIONAL, ArgCount16Float, FIELD_BIT_CUSTOM, 0, 1),
    Tag(50833, "CurrentICCProfile", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_UNDEFINED, ArgCount16UInt8, FIELD_BIT_CUSTOM, 0, 1),
    Tag(50834, "CurrentPreProfileMatrix", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_SRATIONAL, ArgCount16Float, FIELD_BIT_CUSTOM, 0, 1),
    Tag(TIFF_TAG_PER_SAMPLE, "PerSample", 0, 0, TIFF_TYPE_SHORT, ArgNone, FIELD_BIT_NONE, 1, 0)
        .OnSet(SetPerSample),
};

// These rows have no record slot, no set or get step and no read or write step; they carry just
// the public description, and all use the custom field bit. Where the pass-count column is 1, the
// argument kind is one of the ArgCount16 forms, so both must change together. Text of variable
// length has 0 there. The fixed text counts include the closing NUL: 20 for a date and time of 19
// characters, 33 for an identifier of 32. FindTagRow does not search this table, so looking up
// 33434, ExposureTime, gives null.
constexpr TagRow kExifRows[] = {
    Tag(33434, "ExposureTime", 1, 1, TIFF_TYPE_RATIONAL, ArgDouble, FIELD_BIT_CUSTOM, 1, 0),
    Tag(33437, "FNumber", 1, 1, TIFF_TYPE_RATIONAL, ArgDouble, FIELD_BIT_CUSTOM, 1, 0),
    Tag(34850, "ExposureProgram", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_CUSTOM, 1, 0),
    Tag(34852, "SpectralSensitivity", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_ASCII, ArgAscii, FIELD_BIT_CUSTOM, 1, 0),
    Tag(34855, "ISOSpeedRatings", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_SHORT, ArgCount16UInt16, FIELD_BIT_CUSTOM, 1, 1),
    Tag(34856, "OptoelectricConversionFactor", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_UNDEFINED, ArgCount16UInt8, FIELD_BIT_CUSTOM, 1, 1),
    Tag(36864, "ExifVersion", 4, 4, TIFF_TYPE_UNDEFINED, ArgFixedUInt8, FIELD_BIT_CUSTOM, 1, 0),
    Tag(36867, "DateTimeOriginal", 20, 20, TIFF_TYPE_ASCII, ArgAscii, FIELD_BIT_CUSTOM, 1, 0),
    Tag(36868, "DateTimeDigitized", 20, 20, TIFF_TYPE_ASCII, ArgAscii, FIELD_BIT_CUSTOM, 1, 0),
    Tag(37121, "ComponentsConfiguration", 4, 4, TIFF_TYPE_UNDEFINED, ArgFixedUInt8, FIELD_BIT_CUSTOM, 1, 0),
    Tag(37122, "CompressedBitsPerPixel", 1, 1, TIFF_TYPE_RATIONAL, ArgDouble, FIELD_BIT_CUSTOM, 1, 0),
    Tag(37377, "ShutterSpeedValue", 1, 1, TIFF_TYPE_SRATIONAL, ArgDouble, FIELD_BIT_CUSTOM, 1, 0),
    Tag(37378, "ApertureValue", 1, 1, TIFF_TYPE_RATIONAL, ArgDouble, FIELD_BIT_CUSTOM, 1, 0),
    Tag(37379, "BrightnessValue", 1, 1, TIFF_TYPE_SRATIONAL, ArgDouble, FIELD_BIT_CUSTOM, 1, 0),
    Tag(37380, "ExposureBiasValue", 1, 1, TIFF_TYPE_SRATIONAL, ArgDouble, FIELD_BIT_CUSTOM, 1, 0),
    Tag(37381, "MaxApertureValue", 1, 1, TIFF_TYPE_RATIONAL, ArgDouble, FIELD_BIT_CUSTOM, 1, 0),
    Tag(TIFF_TAG_SUBJECT_DISTANCE, "SubjectDistance", 1, 1, TIFF_TYPE_RATIONAL, ArgDouble, FIELD_BIT_CUSTOM, 1, 0),
    Tag(37383, "MeteringMode", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_CUSTOM, 1, 0),
    Tag(37384, "LightSource", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_CUSTOM, 1, 0),
    Tag(37385, "Flash", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_CUSTOM, 1, 0),
    Tag(37386, "FocalLength", 1, 1, TIFF_TYPE_RATIONAL, ArgDouble, FIELD_BIT_CUSTOM, 1, 0),
    Tag(37396, "SubjectArea", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_SHORT, ArgCount16UInt16, FIELD_BIT_CUSTOM, 1, 1),
    Tag(37500, "MakerNote", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_UNDEFINED, ArgCount16UInt8, FIELD_BIT_CUSTOM, 1, 1),
    Tag(37510, "UserComment", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_UNDEFINED, ArgCount16UInt8, FIELD_BIT_CUSTOM, 1, 1),
    Tag(37520, "SubSecTime", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_ASCII, ArgAscii, FIELD_BIT_CUSTOM, 1, 0),
    Tag(37521, "SubSecTimeOriginal", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_ASCII, ArgAscii, FIELD_BIT_CUSTOM, 1, 0),
    Tag(37522, "SubSecTimeDigitized", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_ASCII, ArgAscii, FIELD_BIT_CUSTOM, 1, 0),
    Tag(40960, "FlashpixVersion", 4, 4, TIFF_TYPE_UNDEFINED, ArgFixedUInt8, FIELD_BIT_CUSTOM, 1, 0),
    Tag(40961, "ColorSpace", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_CUSTOM, 1, 0),
    Tag(40962, "PixelXDimension", 1, 1, TIFF_TYPE_LONG, ArgUInt32, FIELD_BIT_CUSTOM, 1, 0),
    Tag(40963, "PixelYDimension", 1, 1, TIFF_TYPE_LONG, ArgUInt32, FIELD_BIT_CUSTOM, 1, 0),
    Tag(40964, "RelatedSoundFile", 13, 13, TIFF_TYPE_ASCII, ArgAscii, FIELD_BIT_CUSTOM, 1, 0),
    Tag(41483, "FlashEnergy", 1, 1, TIFF_TYPE_RATIONAL, ArgDouble, FIELD_BIT_CUSTOM, 1, 0),
    Tag(41484, "SpatialFrequencyResponse", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_UNDEFINED, ArgCount16UInt8, FIELD_BIT_CUSTOM, 1, 1),
    Tag(41486, "FocalPlaneXResolution", 1, 1, TIFF_TYPE_RATIONAL, ArgDouble, FIELD_BIT_CUSTOM, 1, 0),
    Tag(41487, "FocalPlaneYResolution", 1, 1, TIFF_TYPE_RATIONAL, ArgDouble, FIELD_BIT_CUSTOM, 1, 0),
    Tag(41488, "FocalPlaneResolutionUnit", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_CUSTOM, 1, 0),
    Tag(41492, "SubjectLocation", 2, 2, TIFF_TYPE_SHORT, ArgFixedUInt16, FIELD_BIT_CUSTOM, 1, 0),
    Tag(41493, "ExposureIndex", 1, 1, TIFF_TYPE_RATIONAL, ArgDouble, FIELD_BIT_CUSTOM, 1, 0),
    Tag(41495, "SensingMethod", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_CUSTOM, 1, 0),
    Tag(41728, "FileSource", 1, 1, TIFF_TYPE_UNDEFINED, ArgUInt8, FIELD_BIT_CUSTOM, 1, 0),
    Tag(41729, "SceneType", 1, 1, TIFF_TYPE_UNDEFINED, ArgUInt8, FIELD_BIT_CUSTOM, 1, 0),
    Tag(41730, "CFAPattern", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_UNDEFINED, ArgCount16UInt8, FIELD_BIT_CUSTOM, 1, 1),
    Tag(41985, "CustomRendered", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_CUSTOM, 1, 0),
    Tag(41986, "ExposureMode", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_CUSTOM, 1, 0),
    Tag(41987, "WhiteBalance", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_CUSTOM, 1, 0),
    Tag(41988, "DigitalZoomRatio", 1, 1, TIFF_TYPE_RATIONAL, ArgDouble, FIELD_BIT_CUSTOM, 1, 0),
    Tag(41989, "FocalLengthIn35mmFilm", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_CUSTOM, 1, 0),
    Tag(41990, "SceneCaptureType", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_CUSTOM, 1, 0),
    Tag(41991, "GainControl", 1, 1, TIFF_TYPE_RATIONAL, ArgDouble, FIELD_BIT_CUSTOM, 1, 0),
    Tag(41992, "Contrast", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_CUSTOM, 1, 0),
    Tag(41993, "Saturation", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_CUSTOM, 1, 0),
    Tag(41994, "Sharpness", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_CUSTOM, 1, 0),
    Tag(41995, "DeviceSettingDescription", COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_UNDEFINED, ArgCount16UInt8, FIELD_BIT_CUSTOM, 1, 1),
    Tag(41996, "SubjectDistanceRange", 1, 1, TIFF_TYPE_SHORT, ArgUInt16, FIELD_BIT_CUSTOM, 1, 0),
    Tag(42016, "ImageUniqueID", 33, 33, TIFF_TYPE_ASCII, ArgAscii, FIELD_BIT_CUSTOM, 1, 0),
};

#undef DIR

// Taking the array by reference lets the compiler deduce N, so the result has exactly one
// description for each row, at the same index. It runs at compile time, which means that the rows
// remain the single source and the two forms cannot drift apart.
template <size_t N>
constexpr std::array<TIFFFieldDesc, N> DescriptionsOf(const TagRow (&rows)[N]) {
  // The empty braces give each element a value before the loop, so no element is read or returned
  // uninitialised during constant evaluation.
  std::array<TIFFFieldDesc, N> out{};
  for (size_t i = 0; i < N; ++i) {
    const TagRow& r = rows[i];
    // The values are matched by position, so their order here must follow the members of
    // TIFFFieldDesc; reordering that structure without this line would put values under the wrong
    // names. The slot, the range and the set, get, read and write steps are not copied, so code
    // that needs them has to go back to the TagRow. The cast removes const because the public
    // member is a plain char pointer, but the names are string literals and must not be written
    // to.
    out[i] = TIFFFieldDesc{r.tag,        r.readCount, r.writeCount, r.type,     0,
                           r.setArgKind, r.getArgKind, r.fieldBit,  r.okToChange, r.passCount,
                           const_cast<char*>(r.name), r.subFields};
  }
  return out;
}

// Derived from the array itself, so the descriptions, the public table and the sorted index all
// follow when a row is added or removed.
constexpr size_t kTiffCount = sizeof(kTiffRows) / sizeof(kTiffRows[0]);
constexpr size_t kExifCount = sizeof(kExifRows) / sizeof(kExifRows[0]);
// Fixes the number of rows, so a row dropped or doubled by accident stops the build. Someone who
// adds a tag on purpose has to raise this number in the same change. The count includes both
// XClipPathUnits rows and the PerSample row.
static_assert(kTiffCount == 139);
// The same guard for the EXIF rows, which have their own count and are not part of the 139.
static_assert(kExifCount == 56);

// constinit makes the compiler prove that the array is filled before any code runs, so a static
// initialiser in another unit can use it without depending on initialisation order. It is not
// const, since the public table is given a plain pointer to its elements. There is one copy for
// the whole process, so a change made through that pointer would show in all handles that refer to
// it.
constinit std::array<TIFFFieldDesc, kTiffCount> kTiffFields = DescriptionsOf(kTiffRows);
// Built in the same way, from the EXIF rows alone, so the index of a description here is a
// position in kExifRows and not in kTiffRows.
constinit std::array<TIFFFieldDesc, kExifCount> kExifFields = DescriptionsOf(kExifRows);

// Ties the description array to its length for the public interface. The SubIFD row already holds
// the address of this object, so it has to remain the single definition of the name declared at
// the top. The table points at the descriptions and does not own a separate copy, so neither may
// be freed.
TIFFFieldTable kTiffFieldTable = {TIFF_FIELD_TABLE_TIFF, 0, kTiffCount, kTiffFields.data()};
// The definition behind the address stored in the EXIFIFDOffset row. The count and the pointer
// must come from the same array; pairing this pointer with kTiffCount would let a reader run far
// past the 56 entries.
TIFFFieldTable kExifFieldTable = {TIFF_FIELD_TABLE_EXIF, 0, kExifCount, kExifFields.data()};

// Row positions sorted by tag (equal tags in table order), for lookups.
constexpr std::array<uint16_t, kTiffCount> kByTag = [] {
  // Holds positions rather than rows, so the table itself keeps its written order. Sixteen bits
  // are ample for 139 positions.
  std::array<uint16_t, kTiffCount> idx{};
  // Starts with the table order, which the sort below then corrects. Each position is present
  // exactly once and the sort just moves them, so no row can get lost or appear twice.
  for (size_t i = 0; i < kTiffCount; ++i) idx[i] = static_cast<uint16_t>(i);
  // An insertion sort, evaluated by the compiler, so it costs nothing at run time. The rows are
  // already close to tag order, so most of them stay where they are. Before each pass, the entries
  // below i are sorted among themselves.
  for (size_t i = 1; i < kTiffCount; ++i) {
    // The position is saved first because the shifting below overwrites its place.
    const uint16_t v = idx[i];
    size_t j = i;
    // Moves larger tags up by one until the place for this row is free. The comparison is strict,
    // so equal tags stop the shift and keep their table order; with >= the SBYTE row of
    // XClipPathUnits would end up before the SLONG one. For a worked case, 50780 comes right after
    // 50718: when 50719 is handled, 50780 is greater and moves up one place. The same happens for
    // each later row up to 50779, and then 50781 stays behind it.
    for (; j > 0 && kTiffRows[idx[j - 1]].tag > kTiffRows[v].tag; --j) idx[j] = idx[j - 1];
    // When nothing was shifted, j still equals i and this writes the same value back.
    idx[j] = v;
  }
  return idx;
}();

// What the rest of the library relies on in the rows.
constexpr bool RowsAreConsistent() {
  // Checks each TIFF row against the rules below and gives false at the first one that breaks
  // them. Software passes because it uses the custom bit and has neither a slot nor a write step;
  // giving it a slot without also giving it its own bit would fail. TransferFunction passes with a
  // write step and no slot, since it has its own bit.
  for (const TagRow& r : kTiffRows) {
    // A tag kept in the record has a field bit of its own, never the custom
    // one. (Steps are not compared here: a function's address is not a
    // constant under every instrumentation.)
    if (r.slot != Slot::kNone && (r.fieldBit == FIELD_BIT_CUSTOM || r.fieldBit == FIELD_BIT_NONE)) return false;
    // The writer takes written values from the record.
    if (r.write != Write::kNone && r.fieldBit == FIELD_BIT_CUSTOM) return false;
    // A nonzero upper limit means that the row has a range, and ranges are allowed for 16-bit
    // slots only. Orientation, with 1 to 8, is such a row. SamplesPerPixel uses 1 to 65535, which
    // covers all 16-bit values except zero. Adding a range to a 32-bit row such as ImageWidth
    // would stop the build.
    if (r.hi != 0 && r.slot != Slot::kUInt16) return false;
  }
  // EXIF values have no bits of their own in the directory record, so a row with any other bit
  // would claim one that belongs to a TIFF tag or to none.
  for (const TagRow& r : kExifRows)
    if (r.fieldBit != FIELD_BIT_CUSTOM) return false;
  return true;
}
// Turns the check into a build error, so a bad row never reaches a running program. The message
// does not say which row failed, so look first at the rows changed last.
static_assert(RowsAreConsistent());

}  // namespace

// Gives the rows in table order, not in tag order, and includes both entries of a repeated tag.
// The span refers to static constant data, so it stays valid for the life of the program and
// callers may keep pointers to its rows.
std::span<const TagRow> TiffTagRows() { return {kTiffRows, kTiffCount}; }

// A binary search through the sorted positions, which finds the first row whose tag is not less
// than the one asked for and then tests whether it is equal. An unknown tag gives null, so callers
// have to check the result. For a repeated tag the row that comes first in the table is returned.
const TagRow* FindTagRow(uint32_t tag) {
  // The search range includes lo and excludes hi. Throughout the loop, the positions before lo
  // have smaller tags and those from hi onward have tags equal or greater. Starting hi at the
  // count leaves room for the answer that no such row exists.
  size_t lo = 0, hi = kTiffCount;
  while (lo < hi) {
    // Always below hi, so the index is valid and the range shrinks in each round; 139 rows need at
    // most eight rounds.
    const size_t mid = lo + (hi - lo) / 2;
    // The sorted array gives a position and that position gives the row; using mid on the rows
    // directly would search an order that is not sorted. The strict comparison sends an equal tag
    // to the other branch, so the search goes on toward the first of several equal rows.
    if (kTiffRows[kByTag[mid]].tag < tag) {
      // The row at mid is too small, so it can be left out.
      lo = mid + 1;
    } else {
      // The row at mid may be the answer, so it stays reachable as the new end of the range.
      hi = mid;
    }
  }
  // The bound is tested first because a tag above all others leaves lo at the count, where reading
  // kByTag would run past its end. The equality test rejects near misses: asking for 50782 stops
  // at 50827, OriginalRawFileName, and gives null.
  return lo < kTiffCount && kTiffRows[kByTag[lo]].tag == tag ? &kTiffRows[kByTag[lo]] : nullptr;
}

// For tags that are known to be in the TIFF rows. There is no test for null here, so a tag read
// from a file or passed in by a caller, or one found in the EXIF rows alone, has to go through
// FindTagRow instead.
const TagRow& TagRowOf(uint32_t tag) { return *FindTagRow(tag); }

}  // namespace brennic::detail

extern "C" {
// Returns the same static table on each call, so the caller must not free it and may compare its
// address. It has to be in this unit because the table's name is internal to it.
const TIFFFieldTable* _TIFFGetTiffFields(void) { return &brennic::detail::kTiffFieldTable; }
// Returns the very object that the EXIFIFDOffset row refers to, so a caller reaches the same
// descriptions by either way.
const TIFFFieldTable* _TIFFGetExifFields(void) { return &brennic::detail::kExifFieldTable; }
}
