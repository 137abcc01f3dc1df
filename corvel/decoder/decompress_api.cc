// Creation of the decompression object, header reading, input absorption
// and the end of an image.
#include "core/common.h"
#include "core/objects.h"
#include "decoder/decoder_master.h"
#include "decoder/decompress_api.h"
#include "decoder/input_controller.h"
#include "decoder/marker_reader.h"

namespace corvel::detail {

// Takes a decompression object from creation through header reading to the end of an image, with
// o->state deciding which calls are legal. jpeg_consume_input is the central step: it starts the
// source once, reads up to the first scan header and there fills in the default parameters.
// Settings for an image therefore belong between jpeg_read_header and the start of decompression.
// jpeg_finish_decompress absorbs whatever input is left and resets the object for another image.
constexpr int kIdY = 1, kIdCb = 2, kIdCr = 3;
constexpr int kIdR = 'R', kIdG = 'G', kIdB = 'B';

void DefaultDecompressParameters(decompress_object* o) {
  switch (o->component_count) {
    case 1:
      o->coded_space = COLOR_GRAY;
      o->output_space = COLOR_GRAY;
      break;
    case 3: {
      const component_record* c = o->components;
      // Evidence is taken in order of rank: a JFIF marker settles YCC even if an Adobe marker says
      // otherwise, and component ids are consulted only when both are absent.
      if (o->has_jfif) {
        o->coded_space = COLOR_YCC;
      } else if (o->has_adobe) {
        if (o->adobe_transform == 0) {
          o->coded_space = COLOR_RGB;
        } else {
          if (o->adobe_transform != 1) Warn(o, kMsgUnknownAdobeTransform, o->adobe_transform);
          o->coded_space = COLOR_YCC;
        }
      } else if (c[0].id == kIdY && c[1].id == kIdCb && c[2].id == kIdCr) {
        o->coded_space = COLOR_YCC;
      } else if (c[0].id == kIdR && c[1].id == kIdG && c[2].id == kIdB) {
        o->coded_space = COLOR_RGB;
      } else {
        Trace(o, 1, kMsgUnrecognizedIds, c[0].id, c[1].id, c[2].id);
        o->coded_space = COLOR_YCC;
      }
      o->output_space = COLOR_RGB;
      break;
    }
    case 4:
      // Without an Adobe marker, four components are taken as plain CMYK. Any nonzero transform
      // means YCCK, with a warning unless it is 2.
      if (o->has_adobe && o->adobe_transform != 0) {
        if (o->adobe_transform != 2) Warn(o, kMsgUnknownAdobeTransform, o->adobe_transform);
        o->coded_space = COLOR_YCCK;
      } else {
        o->coded_space = COLOR_CMYK;
      }
      o->output_space = COLOR_CMYK;
      break;
    default:
      o->coded_space = COLOR_UNKNOWN;
      o->output_space = COLOR_UNKNOWN;
      break;
  }
  // Equal terms mean full size. Using dct_size for both lets an application change the numerator
  // alone: 4 over 8 gives half size.
  o->scale_numerator = static_cast<uint32_t>(o->dct_size);
  o->scale_denominator = static_cast<uint32_t>(o->dct_size);
  o->gamma = 1.0;
  o->buffered_mode = 0;
  o->raw_output = 0;
  o->dct_kind = DCT_ACCURATE_INT;
  o->smooth_upsampling = 1;
  o->block_smoothing = 1;
  o->quantize = 0;
  o->dither = 2;
  o->two_pass = 1;
  o->colors_wanted = 256;
  o->palette = nullptr;
  o->enable_one_pass = 0;
  o->enable_external_palette = 0;
  o->enable_two_pass = 0;
}

}  // namespace corvel::detail

using namespace corvel::detail;

extern "C" {

void jpeg_CreateDecompress(decompress_object* o, int version, size_t size) {
  CreateCommon(Common(o), sizeof(decompress_object), version, size, true);
  o->source = nullptr;
  for (int i = 0; i < 4; ++i) {
    o->quant_tables[i] = nullptr;
    o->dc_tables[i] = nullptr;
    o->ac_tables[i] = nullptr;
  }
  o->saved_markers = nullptr;
  o->gamma = 1.0;
  o->dct_size = kDctBlockSize;
  o->coef_order = natural_order_8;
  o->max_coef_index = 63;
  InitMarkerReader(o);
  InitInputController(o);
  // Set last, once the marker reader and the input controller exist, because the interface calls
  // test the state before using them.
  o->state = DECODER_START;
}

int jpeg_consume_input(decompress_object* o) {
  int result = SUSPENDED;
  switch (o->state) {
    case DECODER_START:
      if (!o->source) Error(o, kMsgEmptyInput);  // no source installed
      o->input_control->reset_input(o);
      o->source->start(o);
      // Changed before any marker is read, so a call repeated after suspension continues the
      // header without restarting the source.
      o->state = DECODER_IN_HEADER;
      [[fallthrough]];
    case DECODER_IN_HEADER:
      result = o->input_control->consume_input(o);
      // Defaults are applied once, at the first scan header. The next state then holds the input
      // there: further calls just report REACHED_SOS until decompression starts.
      if (result == REACHED_SOS) {
        DefaultDecompressParameters(o);
        o->state = DECODER_HEADER_READY;
      }
      break;
    case DECODER_HEADER_READY:
      result = REACHED_SOS;
      break;
    case DECODER_PRELOADING:
    case DECODER_PREPARING_OUTPUT:
    case DECODER_SCANLINES:
    case DECODER_RAW:
    case DECODER_BUFFERED_IMAGE:
    case DECODER_OUTPUT_PASS_DONE:
    case DECODER_STOPPING:
      result = o->input_control->consume_input(o);
      break;
    default:
      Error(o, kMsgBadState, o->state);
  }
  return result;
}

int jpeg_read_header(decompress_object* o, uint8_t require_image) {
  if (o->state != DECODER_START && o->state != DECODER_IN_HEADER) Error(o, kMsgBadState, o->state);
  switch (jpeg_consume_input(o)) {
    case REACHED_SOS:
      return HEADER_OK;
    // The stream ended without a scan, which is an error only if the caller insists on an image.
    case REACHED_EOI:
      if (require_image) Error(o, kMsgNoImage);
      jpeg_abort(Common(o));  // tables only: keep them for the next stream
      return HEADER_TABLES_ONLY;
    default:
      return SUSPENDED;
  }
}

uint8_t jpeg_input_complete(decompress_object* o) {
  // The test relies on the numeric order of the state constants, so a new state must be placed
  // with care.
  if (o->state < DECODER_START || o->state > DECODER_STOPPING) Error(o, kMsgBadState, o->state);
  return o->input_control->eoi_reached;
}

uint8_t jpeg_has_multiple_scans(decompress_object* o) {
  if (o->state < DECODER_HEADER_READY || o->state > DECODER_STOPPING) Error(o, kMsgBadState, o->state);
  return o->input_control->has_multiple_scans;
}

uint8_t jpeg_finish_decompress(decompress_object* o) {
  // In buffered-image mode jpeg_finish_output has already closed the pass, so the branch for
  // DECODER_BUFFERED_IMAGE does not call the master.
  if ((o->state == DECODER_SCANLINES || o->state == DECODER_RAW) && !o->buffered_mode) {
    if (o->rows_read < o->out_height) Error(o, kMsgTooFewScanlines);
    o->master->finish_output_pass(o);
    // Moving on before the loop keeps a retry after suspension from finishing the pass again.
    // jpeg_read_coefficients also ends in this state, and since it creates no master, it must not
    // reach the call above.
    o->state = DECODER_STOPPING;
  } else if (o->state == DECODER_BUFFERED_IMAGE) {
    o->state = DECODER_STOPPING;
  } else if (o->state != DECODER_STOPPING) {
    Error(o, kMsgBadState, o->state);
  }
  // Reads through to EOI even when no more output is wanted, so the source's finish routine runs
  // after the whole image has been consumed.
  while (!o->input_control->eoi_reached) {
    if (o->input_control->consume_input(o) == SUSPENDED) return 0;
  }
  o->source->finish(o);
  jpeg_abort(Common(o));
  return 1;
}

}  // extern "C"
