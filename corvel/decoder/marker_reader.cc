// The marker reader: parses marker segments up to each scan header or the end
// of the image, keeps chosen APPn/COM segments, and finds restart markers.
//
// Every handler reads through a local copy of the source position and writes
// it back only after a whole unit; a source that suspends makes the handler
// return false, and the same handler starts again at the last written-back
// point once more data is there.
#include <cstring>

#include "core/common.h"
#include "decoder/marker_reader.h"
#include "decoder/markers.h"

namespace corvel::detail {
namespace {

// Turns marker segments into fields of the decompress object. ReadMarkers finds a marker, keeps
// its code in pending_marker and dispatches to a handler; the code is cleared only when the
// handler has finished, so a suspended call comes back to the same segment. APPn and COM segments
// go through replaceable handlers that skip, examine or save them. ReadRestart compares restart
// markers with a counter modulo 8, and jpeg_resync_to_restart chooses a recovery when the wrong
// one turns up. State that must outlive a call, such as a half-saved segment, lives in
// marker_reader.
constexpr unsigned kApp0DataKept = 14;   // the JFIF fields
constexpr unsigned kApp14DataKept = 12;  // the Adobe fields

// A private read position over the source buffer. Returning without Sync abandons whatever was
// read since the last one, which is how handlers rewind when the source suspends. Two live cursors
// on one source would not see each other's progress.
struct Cursor {
  decompress_object* o;
  source_record* src;
  const uint8_t* next;
  size_t left;

  explicit Cursor(decompress_object* object)
      : o(object), src(object->source), next(object->source->next_byte), left(object->source->bytes_available) {}

  void Sync() {
    src->next_byte = next;
    src->bytes_available = left;
  }
  bool Ensure() {
    if (left == 0) {
      // fill runs while the source still shows the last synced position, not the local one. Both
      // local values are reloaded afterwards because fill may have supplied a different buffer.
      if (!src->fill(o)) return false;
      next = src->next_byte;
      left = src->bytes_available;
    }
    return true;
  }
  bool Byte(int* v) {
    if (!Ensure()) return false;
    --left;
    *v = *next++;
    return true;
  }
  // Reads a big-endian 16-bit value: bytes 0x01 0x2C give 300. If only the second byte is missing,
  // the first has already been taken from the cursor, so the caller must return without Sync.
  bool Word(long* v) {
    int hi, lo;
    if (!Byte(&hi) || !Byte(&lo)) return false;
    *v = (static_cast<long>(hi) << 8) | lo;
    return true;
  }
};

marker_reader* Reader(decompress_object* o) { return o->marker; }

// ---- Finding markers ---------------------------------------------------------

bool FirstMarker(decompress_object* o) {
  Cursor in(o);
  int c, c2;
  if (!in.Byte(&c) || !in.Byte(&c2)) return false;
  // No search takes place at the start of the stream: the first two bytes must be exactly FF D8.
  if (c != 0xFF || c2 != kMarkerSoi) Error(o, kMsgNotJpeg, c, c2);
  o->pending_marker = c2;
  in.Sync();
  return true;
}

}  // namespace

// Scans to the next marker and stores its code in pending_marker; returns false if the source
// suspends first. For the bytes 12 FF 00 FF D9 it counts 1 + 2 discarded bytes, warns with 3 and
// stores D9.
bool NextMarker(decompress_object* o) {
  marker_reader* m = Reader(o);
  Cursor in(o);
  int c;
  for (;;) {
    if (!in.Byte(&c)) return false;
    // Garbage before the marker: counted once, even across a suspension.
    while (c != 0xFF) {
      m->discarded++;
      // Syncing after each counted byte keeps a resumed call from reading and counting it again.
      in.Sync();
      if (!in.Byte(&c)) return false;
    }
    // A marker may be preceded by any number of FF fill bytes; they are passed over without being
    // counted.
    do {
      if (!in.Byte(&c)) return false;
    } while (c == 0xFF);
    if (c != 0) break;
    // A stuffed zero: entropy-coded data, not a marker.
    m->discarded += 2;
    in.Sync();
  }
  if (m->discarded != 0) {
    Warn(o, kMsgExtraneousBytes, m->discarded, c);
    // Cleared only once the warning is out, so the count covers one search even if that took
    // several calls.
    m->discarded = 0;
  }
  o->pending_marker = c;
  in.Sync();
  return true;
}

namespace {

// ---- Segment handlers --------------------------------------------------------

void GetSoi(decompress_object* o) {
  Trace(o, 1, kMsgStartOfImage);
  if (Reader(o)->saw_soi) Error(o, kMsgTwoSoi);
  // These are the standard's default arithmetic conditioning values, in force until a DAC segment
  // changes them. Huffman and quantization tables are not touched here, so tables read from an
  // earlier stream stay defined.
  for (int i = 0; i < 16; ++i) {
    o->arith_dc_low[i] = 0;
    o->arith_dc_high[i] = 1;
    o->arith_ac_split[i] = 5;
  }
  // Zero means no restart markers, so an interval from an earlier image does not carry over.
  o->restart_mcus = 0;
  o->coded_space = COLOR_UNKNOWN;
  o->ccir601 = 0;
  o->has_jfif = 0;
  o->jfif_major = 1;
  o->jfif_minor = 1;
  o->pixel_density_units = 0;
  o->density_x = 1;
  o->density_y = 1;
  o->has_adobe = 0;
  o->adobe_transform = 0;
  Reader(o)->saw_soi = 1;
}

// Parses the frame header; the three flags come from the marker code chosen in ReadMarkers.
// Nothing is synced until the last component is read, so a suspension repeats the whole segment
// and stores the same values again.
bool GetSof(decompress_object* o, bool baseline, bool progressive, bool arithmetic) {
  Cursor in(o);
  o->is_baseline = baseline;
  o->is_progressive = progressive;
  o->is_arithmetic = arithmetic;
  long length, height, width;
  int precision, count;
  if (!in.Word(&length) || !in.Byte(&precision) || !in.Word(&height) || !in.Word(&width) || !in.Byte(&count))
    return false;
  length -= 2;
  Trace(o, 1, kMsgStartOfFrame, o->pending_marker, width, height, count);
  // saw_sof is set only at the end of this routine, so rereading after a suspension is not
  // mistaken for a second frame header.
  if (Reader(o)->saw_sof) Error(o, kMsgTwoSof);
  // A zero height is refused, since a later DNL segment is skipped and could not supply it.
  if (height <= 0 || width <= 0 || count <= 0) Error(o, kMsgEmptyImage);
  // Six bytes of fixed fields and three per component: for 3 components the stored length is 17,
  // which is 15 after the subtraction.
  if (length != count * 3 + 6) Error(o, kMsgBadMarkerLength);
  o->precision = precision;
  o->height = static_cast<uint32_t>(height);
  o->width = static_cast<uint32_t>(width);
  o->component_count = count;
  // Kept across a suspension: the segment is read again from its start.
  if (!o->components) o->components = AllocSmall<component_record>(o, LIFETIME_IMAGE, count);
  for (int ci = 0; ci < count; ++ci) {
    component_record* comp = &o->components[ci];
    int id, factors, quant;
    if (!in.Byte(&id) || !in.Byte(&factors) || !in.Byte(&quant)) return false;
    std::memset(comp, 0, sizeof(*comp));
    comp->index = ci;
    comp->id = id;
    // The byte holds two nibbles, so 0x21 means 2 horizontally and 1 vertically. Their range is
    // tested later, in InitialSetup.
    comp->h_factor = (factors >> 4) & 15;
    comp->v_factor = factors & 15;
    comp->quant_selector = quant;
    Trace(o, 1, kMsgFrameComponent, comp->id, comp->h_factor, comp->v_factor, comp->quant_selector);
  }
  Reader(o)->saw_sof = 1;
  in.Sync();
  return true;
}

bool GetSos(decompress_object* o) {
  Cursor in(o);
  if (!Reader(o)->saw_sof) Error(o, kMsgSosBeforeSof);
  long length;
  int count;
  if (!in.Word(&length) || !in.Byte(&count)) return false;
  Trace(o, 1, kMsgStartOfScan, count);
  // Here length still includes its own two bytes, unlike in GetSof: 3 components need 3 * 2 + 6 =
  // 12. A scan without components is accepted only in a progressive frame, and ConsumeMarkers then
  // reads on.
  if (length != count * 2 + 6 || count > kMaxScanComponents || (count == 0 && !o->is_progressive))
    Error(o, kMsgBadMarkerLength);
  o->scan_component_count = count;
  for (int i = 0; i < count; ++i) {
    int id, tables;
    if (!in.Byte(&id) || !in.Byte(&tables)) return false;
    component_record* comp = nullptr;
    for (int ci = 0; ci < o->component_count; ++ci) {
      if (o->components[ci].id == id) {
        comp = &o->components[ci];
        break;
      }
    }
    // A component named twice in one scan would be decoded twice into the
    // same blocks; treat it like an unknown identifier.
    for (int j = 0; comp && j < i; ++j)
      if (o->scan_components[j] == comp) comp = nullptr;
    // Also reached for a repeated component, because the loop above sets comp back to null.
    if (!comp) Error(o, kMsgBadComponentId, id);
    o->scan_components[i] = comp;
    comp->dc_selector = (tables >> 4) & 15;
    comp->ac_selector = tables & 15;
    Trace(o, 1, kMsgScanComponent, id, comp->dc_selector, comp->ac_selector);
  }
  int ss, se, a;
  if (!in.Byte(&ss) || !in.Byte(&se) || !in.Byte(&a)) return false;
  o->scan_Ss = ss;
  o->scan_Se = se;
  o->scan_Ah = (a >> 4) & 15;
  o->scan_Al = a & 15;
  Trace(o, 1, kMsgScanParameters, o->scan_Ss, o->scan_Se, o->scan_Ah, o->scan_Al);
  // Restart markers are numbered from 0 again in each scan.
  Reader(o)->next_restart = 0;
  // Incremented after the last read that can suspend, so a reread header is not counted twice.
  // Empty scans do not count.
  if (count) o->input_scan++;
  in.Sync();
  return true;
}

bool GetDac(decompress_object* o) {
  Cursor in(o);
  long length;
  if (!in.Word(&length)) return false;
  length -= 2;
  // Entries are two bytes each, so an odd payload ends at -1 and fails the test after the loop: 3
  // goes to 1, then to -1.
  while (length > 0) {
    int index, value;
    if (!in.Byte(&index) || !in.Byte(&value)) return false;
    length -= 2;
    Trace(o, 1, kMsgDefineArith, index, value);
    if (index < 0 || index >= 32) Error(o, kMsgBadDacIndex, index);
    // Indexes 0 to 15 name DC tables and 16 to 31 AC tables. A DC value packs two bounds: 0x51
    // gives low 1 and high 5, and low may not exceed high.
    if (index >= 16) {
      o->arith_ac_split[index - 16] = static_cast<uint8_t>(value);
    } else {
      o->arith_dc_low[index] = static_cast<uint8_t>(value & 15);
      o->arith_dc_high[index] = static_cast<uint8_t>(value >> 4);
      if (o->arith_dc_low[index] > o->arith_dc_high[index]) Error(o, kMsgBadDacValue, value);
    }
  }
  if (length != 0) Error(o, kMsgBadMarkerLength);
  in.Sync();
  return true;
}

bool GetDht(decompress_object* o) {
  Cursor in(o);
  long length;
  if (!in.Word(&length)) return false;
  length -= 2;
  // A table needs at least 17 bytes, one for the index and 16 for the counts. A shorter remainder
  // ends the loop and is reported as a bad length.
  while (length > 16) {
    int index;
    if (!in.Byte(&index)) return false;
    Trace(o, 1, kMsgDefineHuffman, index);
    uint8_t counts[17];
    // counts is indexed by code length, which starts at 1, so entry 0 is just a filler.
    counts[0] = 0;
    long total = 0;
    for (int i = 1; i <= 16; ++i) {
      int c;
      if (!in.Byte(&c)) return false;
      counts[i] = static_cast<uint8_t>(c);
      total += c;
    }
    length -= 17;
    Trace(o, 2, kMsgHuffmanCounts, counts[1], counts[2], counts[3], counts[4], counts[5], counts[6], counts[7],
          counts[8]);
    Trace(o, 2, kMsgHuffmanCounts, counts[9], counts[10], counts[11], counts[12], counts[13], counts[14],
          counts[15], counts[16]);
    // Protects both the symbols array and the segment's end. Whether the counts form a usable code
    // is left to the building of the decode table.
    if (total > 256 || total > length) Error(o, kMsgBadHuffmanTable);
    uint8_t symbols[256];
    for (long i = 0; i < total; ++i) {
      int s;
      if (!in.Byte(&s)) return false;
      symbols[i] = static_cast<uint8_t>(s);
    }
    length -= total;
    huff_table_record** slot;
    // Bit 4 selects the AC set: 0x11 is AC table 1 and 0x01 is DC table 1. Other high bits stay in
    // index and fail the range test, as 0x21 does.
    if (index & 0x10) {
      index -= 0x10;
      if (index < 0 || index >= 4) Error(o, kMsgBadDhtIndex, index);
      slot = &o->ac_tables[index];
    } else {
      if (index < 0 || index >= 4) Error(o, kMsgBadDhtIndex, index);
      slot = &o->dc_tables[index];
    }
    // A slot is allocated once and then reused, so a redefinition overwrites the table in place.
    // That happens only after the table has been read completely.
    if (!*slot) *slot = jpeg_alloc_huff_table(Common(o));
    std::memcpy((*slot)->code_counts, counts, sizeof(counts));
    std::memcpy((*slot)->symbols, symbols, static_cast<size_t>(total));
  }
  if (length != 0) Error(o, kMsgBadMarkerLength);
  in.Sync();
  return true;
}

bool GetDqt(decompress_object* o) {
  Cursor in(o);
  long length;
  if (!in.Word(&length)) return false;
  length -= 2;
  while (length > 0) {
    int n;
    if (!in.Byte(&n)) return false;
    --length;
    // A nonzero high nibble means two bytes per step, otherwise one.
    int precision = n >> 4;
    n &= 15;
    Trace(o, 1, kMsgDefineQuant, n, precision);
    if (n >= 4) Error(o, kMsgBadDqtIndex, n);
    quant_table_record*& table = o->quant_tables[n];
    if (!table) table = jpeg_alloc_quant_table(Common(o));
    long count;
    // A segment may carry fewer than 64 steps. With 50 payload bytes left, a one-byte table has 50
    // steps and a two-byte table 25.
    if (precision)
      count = length < 128 ? length / 2 : 64;
    else
      count = length < 64 ? length : 64;
    // Steps that a short table does not give become 1, so nothing remains from an earlier
    // definition.
    if (count < 64)
      for (uint16_t& step : table->steps) step = 1;
    const int* order;
    // A count that is a small square is taken as the table of that block size and uses its zigzag:
    // 16 steps follow natural_order_4. Other counts use the 8x8 order.
    switch (count) {
      case 4: order = natural_order_2; break;
      case 9: order = natural_order_3; break;
      case 16: order = natural_order_4; break;
      case 25: order = natural_order_5; break;
      case 36: order = natural_order_6; break;
      case 49: order = natural_order_7; break;
      default: order = natural_order_8; break;
    }
    for (long i = 0; i < count; ++i) {
      long value;
      if (precision) {
        if (!in.Word(&value)) return false;
      } else {
        int v;
        if (!in.Byte(&v)) return false;
        value = v;
      }
      // Steps arrive in zigzag order and are stored in natural order. They go straight into the
      // live table, so a suspension can leave it partly filled until the segment is read again.
      table->steps[order[i]] = static_cast<uint16_t>(value);
    }
    if (o->error_handler->verbosity >= 2) {
      for (int r = 0; r < 64; r += 8) {
        const uint16_t* s = table->steps + r;
        Trace(o, 2, kMsgQuantSteps, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
      }
    }
    length -= count * (precision ? 2 : 1);
  }
  if (length != 0) Error(o, kMsgBadMarkerLength);
  in.Sync();
  return true;
}

bool GetDri(decompress_object* o) {
  Cursor in(o);
  long length, interval;
  if (!in.Word(&length)) return false;
  // The length counts itself and the two-byte interval, so only 4 is possible.
  if (length != 4) Error(o, kMsgBadMarkerLength);
  if (!in.Word(&interval)) return false;
  Trace(o, 1, kMsgDefineRestart, interval);
  o->restart_mcus = static_cast<uint32_t>(interval);
  in.Sync();
  return true;
}

// ---- APP0 and APP14 -----------------------------------------------------------

void ExamineApp0(decompress_object* o, const uint8_t* d, unsigned read, long remaining) {
  long total = static_cast<long>(read) + remaining;
  // The length test comes first because everything up to d[13] is read below.
  if (read >= kApp0DataKept && d[0] == 'J' && d[1] == 'F' && d[2] == 'I' && d[3] == 'F' && d[4] == 0) {
    o->has_jfif = 1;
    o->jfif_major = d[5];
    o->jfif_minor = d[6];
    o->pixel_density_units = d[7];
    o->density_x = static_cast<uint16_t>((d[8] << 8) | d[9]);
    o->density_y = static_cast<uint16_t>((d[10] << 8) | d[11]);
    // An unfamiliar major version only warns; the fields already stored stay in use.
    if (o->jfif_major != 1) Warn(o, kMsgUnknownJfifRevision, o->jfif_major, o->jfif_minor);
    Trace(o, 1, kMsgJfifMarker, o->jfif_major, o->jfif_minor, o->density_x, o->density_y, o->pixel_density_units);
    if (d[12] | d[13]) Trace(o, 1, kMsgJfifThumbnail, d[12], d[13]);
    total -= kApp0DataKept;
    // A thumbnail takes three bytes per pixel, so 10 by 10 needs 300 bytes after the fixed fields.
    // A mismatch is only traced.
    if (total != static_cast<long>(d[12]) * d[13] * 3) Trace(o, 1, kMsgJfifThumbnailMismatch, total);
  } else if (read >= 6 && d[0] == 'J' && d[1] == 'F' && d[2] == 'X' && d[3] == 'X' && d[4] == 0) {
    switch (d[5]) {
      case 0x10: Trace(o, 1, kMsgJfifJpegThumbnail, total); break;
      case 0x11: Trace(o, 1, kMsgJfifPaletteThumbnail, total); break;
      case 0x13: Trace(o, 1, kMsgJfifRgbThumbnail, total); break;
      default: Trace(o, 1, kMsgJfifExtension, d[5], total); break;
    }
  } else {
    Trace(o, 1, kMsgUnknownApp0, total);
  }
}

void ExamineApp14(decompress_object* o, const uint8_t* d, unsigned read, long remaining) {
  // Twelve bytes are needed because the transform code is in d[11].
  if (read >= kApp14DataKept && d[0] == 'A' && d[1] == 'd' && d[2] == 'o' && d[3] == 'b' && d[4] == 'e') {
    int version = (d[5] << 8) | d[6];
    int flags0 = (d[7] << 8) | d[8];
    int flags1 = (d[9] << 8) | d[10];
    int transform = d[11];
    Trace(o, 1, kMsgAdobeMarker, version, flags0, flags1, transform);
    o->has_adobe = 1;
    o->adobe_transform = static_cast<uint8_t>(transform);
  } else {
    Trace(o, 1, kMsgUnknownApp14, static_cast<long>(read) + remaining);
  }
}

// Depends on pending_marker still naming the segment being handled, which holds because
// ReadMarkers clears it only after the handler returns.
void Examine(decompress_object* o, const uint8_t* data, unsigned read, long remaining) {
  if (o->pending_marker == kMarkerApp0)
    ExamineApp0(o, data, read, remaining);
  else if (o->pending_marker == kMarkerApp0 + 14)
    ExamineApp14(o, data, read, remaining);
  else
    Error(o, kMsgUnsupportedMarker, o->pending_marker);
}

uint8_t ExamineAppSegment(decompress_object* o) {
  Cursor in(o);
  long length;
  if (!in.Word(&length)) return 0;
  length -= 2;
  // Fourteen bytes are enough for both APP0 and APP14. A length field below 2 turns negative after
  // the subtraction and reads nothing.
  unsigned to_read = length >= static_cast<long>(kApp0DataKept) ? kApp0DataKept
                     : length > 0                              ? static_cast<unsigned>(length)
                                                               : 0;
  uint8_t data[kApp0DataKept] = {};
  for (unsigned i = 0; i < to_read; ++i) {
    int v;
    if (!in.Byte(&v)) return 0;
    data[i] = static_cast<uint8_t>(v);
  }
  length -= to_read;
  Examine(o, data, to_read, length > 0 ? length : 0);
  // The source must be synced before skip, which works from the source's own position and not from
  // the cursor's. The cursor is stale after that call.
  in.Sync();
  if (length > 0) o->source->skip(o, length);
  return 1;
}

uint8_t SkipSegment(decompress_object* o) {
  Cursor in(o);
  long length;
  if (!in.Word(&length)) return 0;
  length -= 2;
  Trace(o, 1, kMsgMiscMarker, o->pending_marker, length);
  in.Sync();
  if (length > 0) o->source->skip(o, length);
  return 1;
}

// Copies a segment into a saved_marker and can resume in the middle of it. A null current_saved
// means a new segment whose length is still to be read; otherwise the call continues the copy
// already begun.
uint8_t SaveSegment(decompress_object* o) {
  marker_reader* m = Reader(o);
  Cursor in(o);
  saved_marker* cur = m->current_saved;
  unsigned done, left;
  long length;
  if (!cur) {
    if (!in.Word(&length)) return 0;
    length -= 2;
    if (length >= 0) {
      unsigned limit = o->pending_marker == kMarkerCom ? m->com_limit : m->app_limits[o->pending_marker - kMarkerApp0];
      unsigned keep = static_cast<unsigned long>(length) < limit ? static_cast<unsigned>(length) : limit;
      // The record and its bytes share one allocation, with data pointing just past the record, so
      // they live and are released together with the image.
      cur = static_cast<saved_marker*>(o->memory->get_large(Common(o), LIFETIME_IMAGE, sizeof(saved_marker) + keep));
      cur->next = nullptr;
      cur->marker = static_cast<uint8_t>(o->pending_marker);
      cur->stream_length = static_cast<unsigned>(length);
      cur->saved_length = keep;
      cur->data = reinterpret_cast<uint8_t*>(cur + 1);
      m->current_saved = cur;
      m->saved_so_far = 0;
      left = keep;
    } else {
      left = 0;  // a bogus length keeps nothing
    }
    done = 0;
    // The length is consumed for good here. A resumed call finds it in stream_length.
    in.Sync();
  } else {
    done = m->saved_so_far;
    left = cur->saved_length - done;
    length = cur->stream_length;
  }
  // Progress is recorded and synced before each refill, so bytes already copied are never
  // requested again. With 1000 bytes to keep and 600 available, the first call copies 600 and
  // suspends; the next starts with done at 600 and left at 400.
  while (left > 0) {
    m->saved_so_far = done;
    in.Sync();
    if (!in.Ensure()) return 0;
    size_t n = in.left < left ? in.left : left;
    std::memcpy(cur->data + done, in.next, n);
    in.next += n;
    in.left -= n;
    done += static_cast<unsigned>(n);
    left -= static_cast<unsigned>(n);
  }
  in.Sync();
  const uint8_t* data = nullptr;
  if (cur) {
    // The record is linked in only when complete, and at the tail, so the list follows stream
    // order and does not show half-filled data.
    saved_marker** tail = &o->saved_markers;
    while (*tail) tail = &(*tail)->next;
    *tail = cur;
    m->current_saved = nullptr;
    data = cur->data;
  }
  // Bytes beyond the limit still have to be passed over: a length of 5000 with 1000 kept leaves
  // 4000 to skip.
  long remaining = length > static_cast<long>(done) ? length - done : 0;
  int marker = o->pending_marker;
  // Saving replaces the examining handler, so these two are examined here as well; otherwise
  // has_jfif and has_adobe would stay unset. With a bogus length data is null, but done is 0 and
  // the size tests stop any access.
  if (marker == kMarkerApp0 || marker == kMarkerApp0 + 14)
    Examine(o, data, done, remaining);
  else
    Trace(o, 1, kMsgMiscMarker, marker, length > 0 ? length : 0);
  if (remaining > 0) o->source->skip(o, remaining);
  return 1;
}

// ---- The reader's routines -------------------------------------------------------

int ReadMarkers(decompress_object* o) {
  marker_reader* m = Reader(o);
  for (;;) {
    // A nonzero code means an earlier call suspended inside a handler, or a marker was left
    // pending, so the search is skipped.
    if (o->pending_marker == 0) {
      if (!m->saw_soi) {
        if (!FirstMarker(o)) return SUSPENDED;
      } else if (!NextMarker(o)) {
        return SUSPENDED;
      }
    }
    int marker = o->pending_marker;
    bool ok = true;
    switch (marker) {
      case kMarkerSoi: GetSoi(o); break;
      case 0xC0: ok = GetSof(o, true, false, false); break;
      case 0xC1: ok = GetSof(o, false, false, false); break;
      case 0xC2: ok = GetSof(o, false, true, false); break;
      case 0xC9: ok = GetSof(o, false, false, true); break;
      case 0xCA: ok = GetSof(o, false, true, true); break;
      case 0xC3: case 0xC5: case 0xC6: case 0xC7: case 0xC8: case 0xCB: case 0xCD: case 0xCE: case 0xCF:
        Error(o, kMsgUnsupportedSof, marker);
      case kMarkerSos:
        // pending_marker stays set on suspension. On success it is cleared and the source stands
        // at the first byte of the scan's data.
        if (!GetSos(o)) return SUSPENDED;
        o->pending_marker = 0;
        return REACHED_SOS;
      case kMarkerEoi:
        Trace(o, 1, kMsgEndOfImage);
        o->pending_marker = 0;
        return REACHED_EOI;
      case 0xCC: ok = GetDac(o); break;
      case 0xC4: ok = GetDht(o); break;
      case 0xDB: ok = GetDqt(o); break;
      case 0xDD: ok = GetDri(o); break;
      case kMarkerCom: ok = m->com_handler(o); break;
      case 0xDC: ok = SkipSegment(o); break;  // DNL
      case 0x01:  // TEM
      // These markers have no length or payload, so there is nothing to skip after them.
      case 0xD0: case 0xD1: case 0xD2: case 0xD3: case 0xD4: case 0xD5: case 0xD6: case 0xD7:
        Trace(o, 1, kMsgUnexpectedMarker, marker);
        break;
      default:
        if (marker >= kMarkerApp0 && marker <= kMarkerApp0 + 15) {
          ok = m->app_handlers[marker - kMarkerApp0](o);
          break;
        }
        Error(o, kMsgUnsupportedMarker, marker);
    }
    // Returning before the clear below makes the next call run the same handler again.
    if (!ok) return SUSPENDED;
    o->pending_marker = 0;
  }
}

// Consumes the restart marker that is due. On suspension it returns 0 and leaves the counter
// alone, so the call can simply be repeated.
uint8_t ReadRestart(decompress_object* o) {
  marker_reader* m = Reader(o);
  // A marker may already be pending, for instance one that jpeg_resync_to_restart left in place.
  if (o->pending_marker == 0 && !NextMarker(o)) return 0;
  if (o->pending_marker == kMarkerRst0 + m->next_restart) {
    Trace(o, 3, kMsgRestartMarker, m->next_restart);
    o->pending_marker = 0;
  } else if (!o->source->resync(o, m->next_restart)) {
    return 0;
  }
  // The counter advances even when recovery left the marker pending. If 2 was due and RST3
  // appeared, the next call expects 3 and matches it.
  m->next_restart = (m->next_restart + 1) & 7;
  return 1;
}

// Prepares for a new image but leaves the handlers and their limits alone, so an application's
// choices last from image to image. The component array is image memory, so its pointer is dropped
// without a release, and GetSof allocates a new one.
void ResetMarkerReader(decompress_object* o) {
  marker_reader* m = Reader(o);
  o->components = nullptr;
  o->input_scan = 0;
  o->pending_marker = 0;
  m->saw_soi = 0;
  m->saw_sof = 0;
  m->discarded = 0;
  m->current_saved = nullptr;
}

bool IsAppOrCom(int code) { return code == kMarkerCom || (code >= kMarkerApp0 && code <= kMarkerApp0 + 15); }

}  // namespace

void InitMarkerReader(decompress_object* o) {
  auto* m = AllocSmall<marker_reader>(o, LIFETIME_OBJECT);
  std::memset(m, 0, sizeof(*m));
  o->marker = m;
  m->reset = ResetMarkerReader;
  m->read_markers = ReadMarkers;
  m->read_restart = ReadRestart;
  m->com_handler = SkipSegment;
  for (int i = 0; i < 16; ++i) m->app_handlers[i] = SkipSegment;
  m->app_handlers[0] = ExamineAppSegment;
  m->app_handlers[14] = ExamineAppSegment;
  // Must follow the assignment to o->marker, since the reset finds the reader through it.
  ResetMarkerReader(o);
}

}  // namespace corvel::detail

using namespace corvel::detail;

extern "C" {

void jpeg_save_markers(decompress_object* o, int marker_code, unsigned length_limit) {
  marker_reader* m = o->marker;
  // A saved segment is a single allocation of record plus data, so the limit leaves room for the
  // record within max_chunk.
  unsigned long most = static_cast<unsigned long>(o->memory->max_chunk) - sizeof(saved_marker);
  if (length_limit > most) length_limit = static_cast<unsigned>(most);
  marker_handler handler;
  // A limit of zero turns saving off and restores the handler that InitMarkerReader installs for
  // that marker.
  if (length_limit) {
    handler = SaveSegment;
    // Raised to the fixed fields' size, because SaveSegment can examine only the bytes it has
    // kept.
    if (marker_code == kMarkerApp0 && length_limit < kApp0DataKept) length_limit = kApp0DataKept;
    if (marker_code == kMarkerApp0 + 14 && length_limit < kApp14DataKept) length_limit = kApp14DataKept;
  } else {
    handler = SkipSegment;
    if (marker_code == kMarkerApp0 || marker_code == kMarkerApp0 + 14) handler = ExamineAppSegment;
  }
  // Must come before the code is used to index the arrays below.
  if (!IsAppOrCom(marker_code)) Error(o, kMsgUnsupportedMarker, marker_code);
  if (marker_code == kMarkerCom) {
    m->com_handler = handler;
    m->com_limit = length_limit;
  } else {
    m->app_handlers[marker_code - kMarkerApp0] = handler;
    m->app_limits[marker_code - kMarkerApp0] = length_limit;
  }
}

// ReadMarkers calls the handler with the source just past the marker code, so it has to read the
// length itself. Returning 0 means suspended, and the handler is called again for the same marker.
void jpeg_set_marker_processor(decompress_object* o, int marker_code, marker_handler handler) {
  if (!IsAppOrCom(marker_code)) Error(o, kMsgUnsupportedMarker, marker_code);
  if (marker_code == kMarkerCom)
    o->marker->com_handler = handler;
  else
    o->marker->app_handlers[marker_code - kMarkerApp0] = handler;
}

// Called for a pending marker that is not the desired restart marker. Returns 1 once decoding can
// go on, or 0 if the source suspends during the search for another marker.
uint8_t jpeg_resync_to_restart(decompress_object* o, int desired) {
  int marker = o->pending_marker;
  Warn(o, kMsgWrongRestartMarker, marker, desired);
  for (;;) {
    int action;
    if (marker < 0xC0) {
      action = 2;  // not a valid marker: look further
    } else if (marker < kMarkerRst0 || marker > kMarkerRst0 + 7) {
      // The distance is taken modulo 8. When 6 is desired, 7 and 0 count as ahead and 5 and 4 as
      // behind, which leaves 6, 1, 2 and 3 for the last branch.
      action = 3;  // a valid non-restart marker: leave it for later
    } else if (marker == kMarkerRst0 + ((desired + 1) & 7) || marker == kMarkerRst0 + ((desired + 2) & 7)) {
      action = 3;  // one or two ahead: the data before it is missing
    } else if (marker == kMarkerRst0 + ((desired - 1) & 7) || marker == kMarkerRst0 + ((desired - 2) & 7)) {
      action = 2;  // one or two behind: an earlier marker, look further
    } else {
      action = 1;  // the desired one, or too far off to tell
    }
    Trace(o, 4, kMsgRecoveryAction, marker, action);
    switch (action) {
      case 1:
        // The marker is taken as the desired one and dropped, so the data after it is read as the
        // next interval.
        o->pending_marker = 0;
        return 1;
      case 2:
        if (!NextMarker(o)) return 0;
        marker = o->pending_marker;
        break;
      default:
        // The marker stays pending and the source does not move past it, so a later ReadRestart or
        // ReadMarkers call meets it again.
        return 1;
    }
  }
}

}  // extern "C"
