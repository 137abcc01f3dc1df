// The marker writer: every byte of the stream outside entropy-coded data.
// Marker output never suspends.
#include <initializer_list>

#include "core/common.h"
#include "encoder/marker_writer.h"

namespace corvel::detail {
namespace {

// Writes the marker segments of a compressed stream byte by byte through the destination buffer.
// InitMarkerWriter installs the functions that callers reach through c->marker_writer; for a full
// stream they run as stream header, frame header, a scan header before each scan's coded data,
// then trailer. Quantization tables go out with the frame header and Huffman tables with the scan
// that first needs them. An emitted flag in each table, shared by all these paths, keeps it from
// being written twice, while last_restart_written does the same for the restart interval.
constexpr int kMarkerSoi = 0xD8, kMarkerEoi = 0xD9, kMarkerSos = 0xDA, kMarkerDqt = 0xDB, kMarkerDht = 0xC4,
              kMarkerDac = 0xCC, kMarkerDri = 0xDD, kMarkerApp0 = 0xE0, kMarkerApp14 = 0xEE;
constexpr int kSofBaseline = 0xC0, kSofExtended = 0xC1, kSofProgressive = 0xC2, kSofArith = 0xC9,
              kSofArithProgressive = 0xCA;
// A segment's 16-bit length counts its own two bytes, so 65535 - 2 bytes remain for data.
constexpr uint32_t kMaxMarkerData = 65533;

// pub must stay the first member, because State casts the public marker_writer pointer back to
// this struct.
struct WriterState {
  marker_writer pub;
  uint32_t last_restart_written;
};

WriterState* State(compress_object* c) { return reinterpret_cast<WriterState*>(c->marker_writer); }

void Byte(compress_object* c, int value) {
  destination_record* d = c->destination;
  *d->next_output++ = static_cast<uint8_t>(value);
  // Flushing as soon as the buffer fills leaves room for the next byte, so the store above needs
  // no check of its own. A destination that refuses to flush is an error, since a half-written
  // marker could not be resumed.
  if (--d->space_left == 0 && !d->flush_output(c)) Error(c, kMsgCannotSuspend);
}

void Word(compress_object* c, uint32_t value) {
  Byte(c, static_cast<int>((value >> 8) & 0xFF));
  Byte(c, static_cast<int>(value & 0xFF));
}

void Marker(compress_object* c, int code) {
  Byte(c, 0xFF);
  Byte(c, code);
}

// Writes table t unless already sent; returns whether it needs 16-bit steps.
bool PutDqt(compress_object* c, int t) {
  quant_table_record* table = t >= 0 && t < 4 ? c->quant_tables[t] : nullptr;
  if (!table) Error(c, kMsgQuantTableUndefined, t);
  const int last = c->max_coef_index;
  bool wide = false;
  // The width is worked out even for a table already sent, because PutFrameHeader needs it to
  // choose the frame type. One step above 255 makes the whole table 16-bit.
  for (int k = 0; k <= last; ++k) wide |= table->steps[c->coef_order[k]] > 255;
  if (!table->emitted) {
    Marker(c, kMarkerDqt);
    // Length covers itself (2), the precision and index byte (1) and the steps: with last = 63, 67
    // bytes for 8-bit steps or 131 for 16-bit.
    Word(c, static_cast<uint32_t>((last + 1) * (wide ? 2 : 1) + 3));
    Byte(c, (wide ? 16 : 0) + t);
    for (int k = 0; k <= last; ++k) {
      const unsigned step = table->steps[c->coef_order[k]];
      if (wide) Byte(c, static_cast<int>(step >> 8));
      Byte(c, static_cast<int>(step & 0xFF));
    }
    table->emitted = 1;
  }
  return wide;
}

void PutDht(compress_object* c, int t, bool ac) {
  huff_table_record* table = t >= 0 && t < 4 ? (ac ? c->ac_tables[t] : c->dc_tables[t]) : nullptr;
  // The table class sits in the high four bits, so AC table 1 is written as 17 and DC table 1 as
  // 1.
  const int index = ac ? t + 16 : t;
  if (!table) Error(c, kMsgHuffmanTableUndefined, index);
  if (table->emitted) return;
  int count = 0;
  for (int k = 1; k <= 16; ++k) count += table->code_counts[k];
  Marker(c, kMarkerDht);
  // 19 is the length field (2), the index byte (1) and the 16 code counts; a table of 12 symbols
  // gives 31.
  Word(c, static_cast<uint32_t>(count + 19));
  Byte(c, index);
  for (int k = 1; k <= 16; ++k) Byte(c, table->code_counts[k]);
  for (int i = 0; i < count; ++i) Byte(c, table->symbols[i]);
  table->emitted = 1;
}

// Collects the conditioning slots the scan uses, counting a slot shared by several components
// once, because the segment length must be known before the first entry. DC slots matter only in a
// first DC pass, AC slots only when the scan reaches past coefficient 0.
void PutDac(compress_object* c) {
  bool dc_used[16] = {}, ac_used[16] = {};
  int used = 0;
  for (int i = 0; i < c->scan_component_count; ++i) {
    const component_record* comp = c->scan_components[i];
    if (c->scan_Ss == 0 && c->scan_Ah == 0 && comp->dc_selector >= 0 && comp->dc_selector < 16 &&
        !dc_used[comp->dc_selector]) {
      dc_used[comp->dc_selector] = true;
      ++used;
    }
    if (c->scan_Se != 0 && comp->ac_selector >= 0 && comp->ac_selector < 16 && !ac_used[comp->ac_selector]) {
      ac_used[comp->ac_selector] = true;
      ++used;
    }
  }
  if (!used) return;
  Marker(c, kMarkerDac);
  Word(c, static_cast<uint32_t>(2 + 2 * used));
  for (int i = 0; i < 16; ++i) {
    if (dc_used[i]) {
      Byte(c, i);
      Byte(c, c->arith_dc_low[i] + (c->arith_dc_high[i] << 4));
    }
    if (ac_used[i]) {
      Byte(c, i + 16);
      Byte(c, c->arith_ac_split[i]);
    }
  }
}

void PutStreamHeader(compress_object* c) {
  // A new stream starts with no restart interval, so the value remembered from an earlier stream
  // must not suppress its DRI.
  State(c)->last_restart_written = 0;
  Marker(c, kMarkerSoi);
  if (c->emit_jfif) {
    Marker(c, kMarkerApp0);
    Word(c, 16);
    for (int b : {0x4A, 0x46, 0x49, 0x46, 0x00}) Byte(c, b);
    Byte(c, c->jfif_major);
    Byte(c, c->jfif_minor);
    Byte(c, c->pixel_density_units);
    Word(c, c->density_x);
    Word(c, c->density_y);
    Byte(c, 0);
    Byte(c, 0);
  }
  if (c->emit_adobe) {
    Marker(c, kMarkerApp14);
    Word(c, 14);
    for (int b : {0x41, 0x64, 0x6F, 0x62, 0x65}) Byte(c, b);
    Word(c, 100);
    Word(c, 0);
    Word(c, 0);
    Byte(c, c->coded_space == COLOR_YCC ? 1 : c->coded_space == COLOR_YCCK ? 2 : 0);
  }
}

void PutFrameHeader(compress_object* c) {
  bool wide = false;
  bool written[4] = {};
  for (int ci = 0; ci < c->component_count; ++ci) {
    const int t = c->components[ci].quant_selector;
    // An out-of-range selector is never skipped here, so it reaches PutDqt and raises the error
    // there.
    if (t >= 0 && t < 4 && written[t]) continue;
    wide |= PutDqt(c, t);
    if (t >= 0 && t < 4) written[t] = true;
  }
  // Baseline needs sequential Huffman coding, 8-bit samples, 8x8 blocks, table selectors 0 or 1
  // and, checked below, 8-bit quantization steps. Failing any of these, a sequential Huffman frame
  // is marked extended.
  bool baseline = !c->arithmetic && !c->progressive && c->precision == 8 && c->dct_size == 8;
  for (int ci = 0; ci < c->component_count && baseline; ++ci) {
    const component_record& comp = c->components[ci];
    if (comp.dc_selector > 1 || comp.ac_selector > 1) baseline = false;
  }
  if (baseline && wide) {
    baseline = false;
    Trace(c, 0, kMsgCoarseQuantTables);
  }
  int code = kSofExtended;
  if (c->arithmetic) {
    code = c->progressive ? kSofArithProgressive : kSofArith;
  } else if (c->progressive) {
    code = kSofProgressive;
  } else if (baseline) {
    code = kSofBaseline;
  }
  if (c->coded_height > 65535 || c->coded_width > 65535) Error(c, kMsgImageTooBig, 65535);
  Marker(c, code);
  // Eight fixed bytes plus three per component: 17 for three components.
  Word(c, static_cast<uint32_t>(8 + 3 * c->component_count));
  Byte(c, c->precision);
  Word(c, c->coded_height);
  Word(c, c->coded_width);
  Byte(c, c->component_count);
  for (int ci = 0; ci < c->component_count; ++ci) {
    const component_record& comp = c->components[ci];
    Byte(c, comp.id);
    Byte(c, (comp.h_factor << 4) + comp.v_factor);
    Byte(c, comp.quant_selector);
  }
  if (c->progressive && c->dct_size != 8) {
    // A pseudo scan header that carries the block size for readers.
    Marker(c, kMarkerSos);
    Word(c, 6);
    Byte(c, 0);
    Byte(c, 0);
    // The last coefficient index implies the block size: 15 for 4x4, 255 for 16x16, the largest
    // that fits the byte.
    Byte(c, c->dct_size * c->dct_size - 1);
    Byte(c, 0);
  }
}

void PutScanHeader(compress_object* c) {
  WriterState* st = State(c);
  if (c->arithmetic) {
    PutDac(c);
  } else {
    for (int i = 0; i < c->scan_component_count; ++i) {
      const component_record* comp = c->scan_components[i];
      // A DC refinement pass (scan_Ah not 0) sends raw bits and needs no DC table; a scan ending
      // at coefficient 0 needs no AC table.
      if (c->scan_Ss == 0 && c->scan_Ah == 0) PutDht(c, comp->dc_selector, false);
      if (c->scan_Se != 0) PutDht(c, comp->ac_selector, true);
    }
  }
  // Written only on change, so an interval of 0 from the start costs nothing, but going from
  // nonzero back to 0 still writes a DRI to switch restarts off.
  if (c->restart_mcus != st->last_restart_written) {
    Marker(c, kMarkerDri);
    Word(c, 4);
    Word(c, c->restart_mcus);
    st->last_restart_written = c->restart_mcus;
  }
  Marker(c, kMarkerSos);
  Word(c, static_cast<uint32_t>(6 + 2 * c->scan_component_count));
  Byte(c, c->scan_component_count);
  for (int i = 0; i < c->scan_component_count; ++i) {
    const component_record* comp = c->scan_components[i];
    // Selectors for tables this scan does not use are written as 0, under the same conditions that
    // decided which tables to send.
    const int td = c->scan_Ss == 0 && c->scan_Ah == 0 ? comp->dc_selector : 0;
    const int ta = c->scan_Se != 0 ? comp->ac_selector : 0;
    Byte(c, comp->id);
    Byte(c, (td << 4) + ta);
  }
  Byte(c, c->scan_Ss);
  Byte(c, c->scan_Se);
  Byte(c, (c->scan_Ah << 4) + c->scan_Al);
}

void PutStreamTrailer(compress_object* c) { Marker(c, kMarkerEoi); }

// Sends each defined table between SOI and EOI. This sets their emitted flags, so a later frame or
// scan header leaves them out unless the flags are cleared.
void PutTablesOnly(compress_object* c) {
  Marker(c, kMarkerSoi);
  for (int t = 0; t < 4; ++t) {
    if (c->quant_tables[t]) PutDqt(c, t);
  }
  if (!c->arithmetic) {
    for (int t = 0; t < 4; ++t) {
      if (c->dc_tables[t]) PutDht(c, t, false);
      if (c->ac_tables[t]) PutDht(c, t, true);
    }
  }
  Marker(c, kMarkerEoi);
}

// Starts a segment whose data the caller supplies: exactly length bytes must follow through
// PutMarkerByte, since nothing here counts them.
void PutMarkerHeader(compress_object* c, int code, uint32_t length) {
  if (length > kMaxMarkerData) Error(c, kMsgBadMarkerLength);
  Marker(c, code);
  Word(c, length + 2);
}

void PutMarkerByte(compress_object* c, int value) { Byte(c, value); }

}  // namespace

void InitMarkerWriter(compress_object* c) {
  auto* st = AllocSmall<WriterState>(c, LIFETIME_IMAGE);
  c->marker_writer = &st->pub;
  st->pub.put_stream_header = PutStreamHeader;
  st->pub.put_frame_header = PutFrameHeader;
  st->pub.put_scan_header = PutScanHeader;
  st->pub.put_stream_trailer = PutStreamTrailer;
  st->pub.put_tables_only = PutTablesOnly;
  st->pub.put_marker_header = PutMarkerHeader;
  st->pub.put_marker_byte = PutMarkerByte;
  st->last_restart_written = 0;
}

}  // namespace corvel::detail
