// corvel-decompress: decodes a JPEG file to PPM (colour), PGM (grey) or PAM
// (CMYK), or with --raw to the component planes as they come out of the
// inverse DCT, one after the other.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "corvel.h"
#include "fatal_trap.h"

namespace {


void Usage() {
  std::fprintf(stderr,
               "usage: corvel-decompress [options] input.jpg output\n"
               "  input and output may be '-' for standard input and output\n"
               "  --scale M/N          scale the image by M/N (rounded up to k/8)\n"
               "  --dct int|fast|float inverse DCT method (default int)\n"
               "  --grayscale          grey output\n"
               "  --nosmooth           plain replication of subsampled chroma\n"
               "  --raw                write the component planes (coded sampling) instead of pixels\n"
               "  --verbose            show trace messages (repeat for more)\n");
}

struct Options {
  unsigned scale_num = 1, scale_den = 1;
  int dct = DCT_ACCURATE_INT;
  bool gray = false, nosmooth = false, raw = false;
  int verbosity = 0;
  const char* input = nullptr;
  const char* output = nullptr;
};

bool ParseArgs(int argc, char** argv, Options* opt) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--scale") == 0 && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%u/%u", &opt->scale_num, &opt->scale_den) != 2 || !opt->scale_num ||
          !opt->scale_den) {
        std::fprintf(stderr, "corvel-decompress: bad scale '%s' (want M/N)\n", argv[i]);
        return false;
      }
    } else if (std::strcmp(a, "--dct") == 0 && i + 1 < argc) {
      const char* m = argv[++i];
      if (std::strcmp(m, "int") == 0) opt->dct = DCT_ACCURATE_INT;
      else if (std::strcmp(m, "fast") == 0) opt->dct = DCT_FAST_INT;
      else if (std::strcmp(m, "float") == 0) opt->dct = DCT_FLOAT;
      else {
        std::fprintf(stderr, "corvel-decompress: unknown DCT method '%s'\n", m);
        return false;
      }
    } else if (std::strcmp(a, "--grayscale") == 0) {
      opt->gray = true;
    } else if (std::strcmp(a, "--nosmooth") == 0) {
      opt->nosmooth = true;
    } else if (std::strcmp(a, "--raw") == 0) {
      opt->raw = true;
    } else if (std::strcmp(a, "--verbose") == 0) {
      ++opt->verbosity;
    } else if (a[0] == '-' && a[1] == '-') {
      std::fprintf(stderr, "corvel-decompress: unknown option '%s'\n", a);
      return false;
    } else if (!opt->input) {
      opt->input = a;
    } else if (!opt->output) {
      opt->output = a;
    } else {
      return false;
    }
  }
  return opt->input && opt->output;
}

// Decodes into `out` (header included); returns false after an error, whose
// message the error manager has printed. Holds no resources that a jump out
// of the library would leak: the vectors are the caller's.
bool Decode(decompress_object* o, corvel_support::FatalTrap* errors, FILE* in, const Options& opt, std::vector<uint8_t>* out,
            std::vector<uint8_t*>* rows) {
  if (setjmp(errors->jump)) return false;
  jpeg_stdio_src(o, in);
  jpeg_read_header(o, 1);
  o->scale_numerator = opt.scale_num;
  o->scale_denominator = opt.scale_den;
  o->dct_kind = opt.dct;
  if (opt.gray) o->output_space = COLOR_GRAY;
  // Raw planes come at their coded sampling: no enlargement inside the DCT.
  if (opt.nosmooth || opt.raw) o->smooth_upsampling = 0;
  o->raw_output = opt.raw ? 1 : 0;
  jpeg_start_decompress(o);

  if (!opt.raw) {
    const size_t stride = static_cast<size_t>(o->out_width) * static_cast<size_t>(o->out_color_count);
    char header[128];
    int n;
    if (o->out_color_count == 1)
      n = std::snprintf(header, sizeof header, "P5\n%u %u\n255\n", o->out_width, o->out_height);
    else if (o->out_color_count == 3)
      n = std::snprintf(header, sizeof header, "P6\n%u %u\n255\n", o->out_width, o->out_height);
    else
      n = std::snprintf(header, sizeof header, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n",
                        o->out_width, o->out_height, o->out_color_count,
                        o->out_color_count == 4 ? "CMYK" : "GRAYSCALE");
    out->assign(header, header + n);
    const size_t base = out->size();
    out->resize(base + stride * o->out_height);
    rows->resize(o->out_height);
    for (uint32_t y = 0; y < o->out_height; ++y) (*rows)[y] = out->data() + base + stride * y;
    while (o->rows_read < o->out_height) {
      uint32_t got = jpeg_read_scanlines(o, rows->data() + o->rows_read, o->out_height - o->rows_read);
      if (got == 0) break;  // a file source never suspends; stop rather than spin
    }
  } else {
    // One iMCU row of every component per call, kept until the whole plane is in.
    const int n = o->component_count;
    std::vector<std::vector<uint8_t>> planes(static_cast<size_t>(n));
    std::vector<std::vector<uint8_t*>> plane_rows(static_cast<size_t>(n));
    std::vector<uint8_t**> plane_ptrs(static_cast<size_t>(n));
    const uint32_t imcu_out_rows = static_cast<uint32_t>(o->max_v_factor * o->min_v_block_size);
    const uint32_t imcu_rows = (o->out_height + imcu_out_rows - 1) / imcu_out_rows;
    std::vector<uint32_t> strides(static_cast<size_t>(n)), heights(static_cast<size_t>(n));
    for (int c = 0; c < n; ++c) {
      const component_record& comp = o->components[c];
      strides[c] = comp.blocks_wide * static_cast<uint32_t>(comp.h_block_size) + 32;
      heights[c] = imcu_rows * static_cast<uint32_t>(comp.v_factor * comp.v_block_size);
      planes[c].resize(static_cast<size_t>(strides[c]) * heights[c]);
      plane_rows[c].resize(heights[c]);
      for (uint32_t y = 0; y < heights[c]; ++y) plane_rows[c][y] = planes[c].data() + static_cast<size_t>(y) * strides[c];
    }
    for (uint32_t r = 0; r < imcu_rows; ++r) {
      for (int c = 0; c < n; ++c)
        plane_ptrs[c] = plane_rows[c].data() + r * static_cast<uint32_t>(o->components[c].v_factor *
                                                                           o->components[c].v_block_size);
      if (jpeg_read_raw_data(o, plane_ptrs.data(), imcu_out_rows) == 0) break;
    }
    for (int c = 0; c < n; ++c) {
      const component_record& comp = o->components[c];
      for (uint32_t y = 0; y < comp.sampled_height && y < heights[c]; ++y)
        out->insert(out->end(), plane_rows[c][y], plane_rows[c][y] + comp.sampled_width);
    }
  }
  jpeg_finish_decompress(o);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!ParseArgs(argc, argv, &opt)) {
    Usage();
    return 2;
  }
  FILE* in = std::strcmp(opt.input, "-") == 0 ? stdin : std::fopen(opt.input, "rb");
  if (!in) {
    std::fprintf(stderr, "corvel-decompress: cannot open '%s'\n", opt.input);
    return 1;
  }
  corvel_support::FatalTrap errors;
  decompress_object o;
  o.error_handler = corvel_support::InstallFatalTrap(&errors, corvel_support::TrapEmit::kStandard, true);
  errors.err.verbosity = opt.verbosity;
  jpeg_CreateDecompress(&o, LIBRARY_VERSION, sizeof o);
  std::vector<uint8_t> out;
  std::vector<uint8_t*> rows;
  bool ok = Decode(&o, &errors, in, opt, &out, &rows);
  long warnings = errors.err.warning_count;
  jpeg_destroy_decompress(&o);
  if (in != stdin) std::fclose(in);
  if (!ok) {
    std::fprintf(stderr, "corvel-decompress: %s: not decoded\n", opt.input);
    return 1;
  }
  FILE* dst = std::strcmp(opt.output, "-") == 0 ? stdout : std::fopen(opt.output, "wb");
  if (!dst) {
    std::fprintf(stderr, "corvel-decompress: cannot create '%s'\n", opt.output);
    return 1;
  }
  bool written = std::fwrite(out.data(), 1, out.size(), dst) == out.size();
  if (dst != stdout) written = std::fclose(dst) == 0 && written;
  else written = std::fflush(dst) == 0 && written;
  if (!written) {
    std::fprintf(stderr, "corvel-decompress: error writing '%s'\n", opt.output);
    return 1;
  }
  if (warnings && opt.verbosity) std::fprintf(stderr, "corvel-decompress: %ld warning(s)\n", warnings);
  return 0;
}
