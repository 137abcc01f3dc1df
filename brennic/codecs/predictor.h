// The Predictor tag layer that a compressing codec wraps around its own row,
// strip and tile routines: horizontal differencing of integer samples (2) and
// the floating-point byte-plane predictor (3). Encoding replaces each row by
// differences before the codec sees it; decoding accumulates the codec's
// output rows back.
//
// A codec that uses it puts PredictorState first in its own state block and
// calls TIFFPredictorInit after installing its hooks, TIFFPredictorRelease
// from its cleanup.
#ifndef BRENNIC_CODECS_PREDICTOR_H_
#define BRENNIC_CODECS_PREDICTOR_H_

#include <cstddef>
#include <cstdint>

#include "core/handle.h"

namespace brennic::detail {

// One row transform; false when it could not run (the read or write fails).
using PredictorRowMethod = bool (*)(TIFF* tif, uint8_t* row, size_t n);

struct PredictorState {
  int predictorValue;  // the Predictor tag; stays first (read through codecState)
  size_t sampleStep;   // samples per pixel when interleaved, else 1
  size_t bytesPerRow;  // tile row size when tiled, else scanline size
  TIFFCodeMethod codecEncodeRow;
  TIFFCodeMethod codecEncodeStrip;
  TIFFCodeMethod codecEncodeTile;
  PredictorRowMethod differencer;
  TIFFCodeMethod codecDecodeRow;
  TIFFCodeMethod codecDecodeStrip;
  TIFFCodeMethod codecDecodeTile;
  PredictorRowMethod accumulator;
  TIFFVSetMethod parentSetField;
  TIFFVGetMethod parentGetField;
  TIFFPrintMethod parentPrintDir;
  TIFFBoolMethod codecSetupDecode;
  TIFFBoolMethod codecSetupEncode;
  // Scratch row of the floating-point transforms, grown on demand and owned
  // here; freed by TIFFPredictorRelease.
  uint8_t* scratch;
  size_t scratchSize;
};

// Merges the Predictor tag, chains the tag methods and the codec's two setup
// hooks; 1, or 0 after reporting.
int TIFFPredictorInit(TIFF* tif);
// Puts back what TIFFPredictorInit replaced and frees the scratch row.
int TIFFPredictorRelease(TIFF* tif);

}  // namespace brennic::detail

#endif  // BRENNIC_CODECS_PREDICTOR_H_
