// Compression parameters: defaults, colour spaces, quality-scaled
// quantization tables, the standard Huffman tables and progression scripts.
#include "core/common.h"
#include "encoder/parameters.h"
#include "encoder/standard_tables.h"

namespace corvel::detail {
namespace {

// Fills in the compression object's settings before a compression starts: quantization and Huffman
// tables, the component list of the coded colour space, and an optional scan script.
// jpeg_set_defaults has to come first, since it allocates the component array that
// jpeg_set_colorspace writes through SetComponent. jpeg_simple_progression reads the component
// count and coded space, so it belongs after the last colour space change. The setters insist on
// the ENCODER_START state, directly or through a function they call. Table and script storage is
// allocated on first need and reused by later calls.
void InstallHuffmanTable(compress_object* c, huff_table_record** slot, const StandardHuffmanTable& t) {
  if (!*slot) *slot = jpeg_alloc_huff_table(Common(c));
  int total = 0;
  for (int k = 1; k <= 16; ++k) {
    (*slot)->code_counts[k] = t.code_counts[k];
    total += t.code_counts[k];
  }
  (*slot)->code_counts[0] = 0;
  // The sum of the counts is the number of symbols, so it has to be within range before it serves
  // as a copy length. With 12 symbols, 12 bytes are copied and the other 244 are cleared.
  if (total < 1 || total > 256) Error(c, kMsgBadHuffmanTable);
  std::memcpy((*slot)->symbols, t.symbols, static_cast<size_t>(total));
  std::memset((*slot)->symbols + total, 0, static_cast<size_t>(256 - total));
  (*slot)->emitted = 0;
}

void SetComponent(compress_object* c, int index, int id, int h, int v, int table) {
  component_record* comp = &c->components[index];
  comp->id = id;
  comp->h_factor = h;
  comp->v_factor = v;
  comp->quant_selector = table;
  comp->dc_selector = table;
  comp->ac_selector = table;
}

// Writes one entry and moves the caller's pointer on, p being a reference, so a run of calls fills
// consecutive entries and the final p gives the count. With comps 3 and first 0 the indices are 0,
// 1, 2 and a zero in the unused fourth place.
void AddScan(scan_entry*& p, int comps, int first, int Ss, int Se, int Ah, int Al) {
  p->comps = comps;
  for (int i = 0; i < comps; ++i) p->comp_index[i] = first + i;
  for (int i = comps; i < 4; ++i) p->comp_index[i] = 0;
  p->Ss = Ss;
  p->Se = Se;
  p->Ah = Ah;
  p->Al = Al;
  ++p;
}

// DC coefficients of several components may share a scan, so one entry does when all n fit;
// otherwise each component gets its own. The storage count in jpeg_simple_progression mirrors this
// choice.
void AddDcScans(scan_entry*& p, int n, int Ah, int Al) {
  if (n <= kMaxScanComponents) {
    AddScan(p, n, 0, 0, 0, Ah, Al);
  } else {
    for (int i = 0; i < n; ++i) AddScan(p, 1, i, 0, 0, Ah, Al);
  }
}

}  // namespace

void RequireState(compress_object* c, int state) {
  if (c->state != state) Error(c, kMsgBadState, c->state);
}

}  // namespace corvel::detail

using namespace corvel::detail;

extern "C" {

int jpeg_quality_scaling(int quality) { return QualityToPercent(quality); }

void jpeg_add_quant_table(compress_object* c, int table_number, const unsigned* base, int scale_percent,
                          uint8_t limit_to_baseline) {
  RequireState(c, ENCODER_START);
  if (table_number < 0 || table_number > 3) Error(c, kMsgBadDqtIndex, table_number);
  quant_table_record*& table = c->quant_tables[table_number];
  if (!table) table = jpeg_alloc_quant_table(Common(c));
  for (int i = 0; i < 64; ++i) table->steps[i] = ScaleQuantStep(base[i], scale_percent, limit_to_baseline != 0);
  table->emitted = 0;
}

void jpeg_set_linear_quality(compress_object* c, int scale_percent, uint8_t limit_to_baseline) {
  jpeg_add_quant_table(c, 0, kBaseLuminanceQuant, scale_percent, limit_to_baseline);
  jpeg_add_quant_table(c, 1, kBaseChrominanceQuant, scale_percent, limit_to_baseline);
}

void jpeg_default_qtables(compress_object* c, uint8_t limit_to_baseline) {
  jpeg_add_quant_table(c, 0, kBaseLuminanceQuant, c->quality_percent[0], limit_to_baseline);
  jpeg_add_quant_table(c, 1, kBaseChrominanceQuant, c->quality_percent[1], limit_to_baseline);
}

void jpeg_set_quality(compress_object* c, int quality, uint8_t limit_to_baseline) {
  jpeg_set_linear_quality(c, QualityToPercent(quality), limit_to_baseline);
}

void jpeg_set_colorspace(compress_object* c, int space) {
  RequireState(c, ENCODER_START);
  c->coded_space = space;
  // Both marks are cleared first because a case sets at most one of them; COLOR_UNKNOWN leaves
  // both at 0.
  c->emit_jfif = 0;
  c->emit_adobe = 0;
  switch (space) {
    case COLOR_GRAY:
      c->emit_jfif = 1;
      c->component_count = 1;
      SetComponent(c, 0, 1, 1, 1, 0);
      break;
    case COLOR_RGB:
      c->emit_adobe = 1;
      c->component_count = 3;
      SetComponent(c, 0, 0x52, 1, 1, 0);
      SetComponent(c, 1, 0x47, 1, 1, 0);
      SetComponent(c, 2, 0x42, 1, 1, 0);
      break;
    case COLOR_YCC:
      c->emit_jfif = 1;
      c->component_count = 3;
      // Luma at 2x2 against chroma at 1x1 halves the chroma resolution in both directions. Chroma
      // takes table set 1, luma set 0.
      SetComponent(c, 0, 1, 2, 2, 0);
      SetComponent(c, 1, 2, 1, 1, 1);
      SetComponent(c, 2, 3, 1, 1, 1);
      break;
    case COLOR_CMYK:
      c->emit_adobe = 1;
      c->component_count = 4;
      SetComponent(c, 0, 0x43, 1, 1, 0);
      SetComponent(c, 1, 0x4D, 1, 1, 0);
      SetComponent(c, 2, 0x59, 1, 1, 0);
      SetComponent(c, 3, 0x4B, 1, 1, 0);
      break;
    case COLOR_YCCK:
      c->emit_adobe = 1;
      c->component_count = 4;
      SetComponent(c, 0, 1, 2, 2, 0);
      SetComponent(c, 1, 2, 1, 1, 1);
      SetComponent(c, 2, 3, 1, 1, 1);
      SetComponent(c, 3, 4, 2, 2, 0);
      break;
    case COLOR_UNKNOWN:
      c->component_count = c->input_channels;
      if (c->component_count < 1 || c->component_count > kMaxComponents)
        Error(c, kMsgTooManyComponents, c->component_count, kMaxComponents);
      for (int i = 0; i < c->component_count; ++i) SetComponent(c, i, i, 1, 1, 0);
      break;
    default:
      Error(c, kMsgBadJpegColorspace);
  }
}

void jpeg_default_colorspace(compress_object* c) {
  switch (c->input_space) {
    case COLOR_UNKNOWN: jpeg_set_colorspace(c, COLOR_UNKNOWN); break;
    case COLOR_GRAY: jpeg_set_colorspace(c, COLOR_GRAY); break;
    case COLOR_RGB:
    case COLOR_YCC: jpeg_set_colorspace(c, COLOR_YCC); break;
    case COLOR_CMYK: jpeg_set_colorspace(c, COLOR_CMYK); break;
    case COLOR_YCCK: jpeg_set_colorspace(c, COLOR_YCCK); break;
    default: Error(c, kMsgBadInputColorspace);
  }
}

void jpeg_set_defaults(compress_object* c) {
  RequireState(c, ENCODER_START);
  // Object lifetime keeps the array across images, and the null test lets repeated calls reuse it.
  if (!c->components) c->components = AllocSmall<component_record>(c, LIFETIME_OBJECT, kMaxComponents);
  c->scale_numerator = 1;
  c->scale_denominator = 1;
  c->precision = 8;
  jpeg_set_quality(c, 75, 1);
  InstallHuffmanTable(c, &c->dc_tables[0], kDcLuminanceTable);
  InstallHuffmanTable(c, &c->ac_tables[0], kAcLuminanceTable);
  InstallHuffmanTable(c, &c->dc_tables[1], kDcChrominanceTable);
  InstallHuffmanTable(c, &c->ac_tables[1], kAcChrominanceTable);
  for (int i = 0; i < 16; ++i) {
    c->arith_dc_low[i] = 0;
    c->arith_dc_high[i] = 1;
    c->arith_ac_split[i] = 5;
  }
  c->scan_count = 0;
  c->scan_script = nullptr;
  c->raw_input = 0;
  c->arithmetic = 0;
  // Precision was set to 8 above, so this yields 0; InitPassController may still turn it on for
  // progressive scripts or small blocks.
  c->optimize_tables = c->precision > 8 ? 1 : 0;
  c->ccir601 = 0;
  c->dct_scaled_chroma = 1;
  c->smoothing = 0;
  c->dct_kind = DCT_ACCURATE_INT;
  c->restart_mcus = 0;
  c->restart_rows = 0;
  c->jfif_major = 1;
  c->jfif_minor = 1;
  c->pixel_density_units = 0;
  c->density_x = 1;
  c->density_y = 1;
  // Picks the coded space from input_space, so the caller has to set that field before asking for
  // defaults.
  jpeg_default_colorspace(c);
}

void jpeg_simple_progression(compress_object* c) {
  RequireState(c, ENCODER_START);
  const int n = c->component_count;
  const bool ycc3 = n == 3 && c->coded_space == COLOR_YCC;
  // Two DC passes plus four AC scans per component: three RGB components need 2 + 4 * 3 = 14
  // entries. When the DC scans cannot be shared, each component takes two of its own, hence 6 * n.
  const int needed = ycc3 ? 10 : (n <= kMaxScanComponents ? 2 + 4 * n : 6 * n);
  if (!c->script_storage || c->script_storage_entries < needed) {
    // The minimum of 10 lets a later switch to three-component YCC fit without another allocation.
    const int entries = needed > 10 ? needed : 10;
    c->script_storage = AllocSmall<scan_entry>(c, LIFETIME_OBJECT, static_cast<size_t>(entries));
    c->script_storage_entries = entries;
  }
  scan_entry* p = c->script_storage;
  if (ycc3) {
    AddScan(p, 3, 0, 0, 0, 0, 1);
    AddScan(p, 1, 0, 1, 5, 0, 2);
    AddScan(p, 1, 2, 1, 63, 0, 1);
    AddScan(p, 1, 1, 1, 63, 0, 1);
    AddScan(p, 1, 0, 6, 63, 0, 2);
    // The scans above left luma AC at bit 2, so Ah 2 and Al 1 send the next bit, and the last scan
    // sends bit 0. ValidateScript demands this one-bit step.
    AddScan(p, 1, 0, 1, 63, 2, 1);
    AddScan(p, 3, 0, 0, 0, 1, 0);
    AddScan(p, 1, 2, 1, 63, 1, 0);
    AddScan(p, 1, 1, 1, 63, 1, 0);
    AddScan(p, 1, 0, 1, 63, 1, 0);
  } else {
    AddDcScans(p, n, 0, 1);
    for (int i = 0; i < n; ++i) AddScan(p, 1, i, 1, 5, 0, 2);
    for (int i = 0; i < n; ++i) AddScan(p, 1, i, 6, 63, 0, 2);
    for (int i = 0; i < n; ++i) AddScan(p, 1, i, 1, 63, 2, 1);
    AddDcScans(p, n, 1, 0);
    for (int i = 0; i < n; ++i) AddScan(p, 1, i, 1, 63, 1, 0);
  }
  c->scan_script = c->script_storage;
  c->scan_count = static_cast<int>(p - c->script_storage);
}

}  // extern "C"
