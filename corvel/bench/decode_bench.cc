// Decoding speed, single-threaded, to interleaved RGB (or grey) from memory,
// in megapixels of the source image per second (also for scaled decodes). The test images (about 2 and 12
// megapixels, 4:2:0, 4:2:2, 4:4:4 and grey, baseline) are made at start-up
// with ffmpeg's own encoder in a temporary folder, or taken from the folder
// named by CORVEL_BENCH_DIR (compare.sh uses this to time both decoders on
// the same files). Progressive twins of the 4:2:0 and 4:4:4 files are made
// by decoding them and encoding the pixels again, progressive at quality 90,
// with the library's own encoder; the 4:2:0 files also get twins coded both
// ways from the same pixels: _q90 (Huffman) and _q90_arith sequential,
// _prog and _prog_arith progressive.
//
// Whole-image buffers get a budget suited to the machine, as corvel-decompress
// gives them (JPEGMEM when set, else a quarter of the physical memory);
// decode_library_budget/ (progressive files) keeps the library's own budget,
// which sends their coefficients through a temporary file.
//
// Each benchmark decodes its image again and again with one decompression
// object, as ffmpeg's -loop does with its decoder; decode_new_object/ (4:2:0
// files) makes a new object for every image, which pays for fresh memory.
//
// Also reports the peak resident memory of a child process that decodes the
// largest 4:2:0 baseline file row by row (--peak_memory_only prints it
// alone; --make_images_only just completes the image folder).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "corvel.h"
#include "fatal_trap.h"
#include "tools/tool_support.h"

namespace {

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
  }
  return bytes;
}

struct Settings {
  unsigned scale_num = 8;
  bool smooth = true;
  int dct = DCT_ACCURATE_INT;
  bool library_budget = false;  // keep the library's own budget (or JPEGMEM's)
};

// One decompression object for a run of images, as an application decoding
// many pictures keeps it (and as ffmpeg's -loop keeps its decoder), so that
// whole-image buffers kept from one image serve the next.
struct Decoder {
  corvel_support::FatalTrap errors;
  decompress_object o;
  explicit Decoder(bool library_budget = false) {
    o.error_handler = corvel_support::InstallFatalTrap(&errors, corvel_support::TrapEmit::kStandard, true);
    jpeg_CreateDecompress(&o, LIBRARY_VERSION, sizeof o);
    // The library's budget for whole-image buffers (1 MB) sends the
    // coefficients of a large progressive image to temporary files. Like
    // corvel-decompress, the default rows give the decoder a budget suited
    // to the machine; the decode_library_budget/ rows (and every row when
    // CORVEL_BENCH_DEFAULT_BUDGET is set) keep the library's own.
    if (library_budget || std::getenv("CORVEL_BENCH_DEFAULT_BUDGET")) return;
    const long long budget = corvel_tool::DefaultMemoryBudget();
    if (budget >= 0) o.memory->memory_limit = budget > LONG_MAX ? LONG_MAX : static_cast<long>(budget);
  }
  ~Decoder() { jpeg_destroy_decompress(&o); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
};

// Decodes the whole image; `pixels` holds the output rows (reused between
// runs, so the timing is the library's). Returns the output pixel count, or 0
// after an error. `one_row` decodes through a single row buffer.
uint64_t Decode(Decoder& d, const std::vector<uint8_t>& jpeg, const Settings& s, std::vector<uint8_t>* pixels,
                std::vector<uint8_t*>* rows, bool one_row) {
  decompress_object& o = d.o;
  if (setjmp(d.errors.jump)) {
    jpeg_abort_decompress(&o);
    return 0;
  }
  jpeg_mem_src(&o, jpeg.data(), jpeg.size());
  jpeg_read_header(&o, 1);
  o.scale_numerator = s.scale_num;
  o.scale_denominator = 8;
  o.smooth_upsampling = s.smooth;
  o.dct_kind = s.dct;
  jpeg_start_decompress(&o);
  const size_t stride = static_cast<size_t>(o.out_width) * static_cast<size_t>(o.out_color_count);
  const uint32_t height = one_row ? 1 : o.out_height;
  if (pixels->size() < stride * height) pixels->resize(stride * height);
  rows->resize(height);
  for (uint32_t y = 0; y < height; ++y) (*rows)[y] = pixels->data() + stride * y;
  while (o.rows_read < o.out_height) {
    uint32_t got = one_row ? jpeg_read_scanlines(&o, rows->data(), 1)
                           : jpeg_read_scanlines(&o, rows->data() + o.rows_read, o.out_height - o.rows_read);
    if (!got) break;
  }
  // Source pixels, so that scaled decodes compare by time per image.
  const uint64_t result = static_cast<uint64_t>(o.width) * o.height;
  jpeg_finish_decompress(&o);
  return result;
}

struct Image {
  std::string name;
  std::vector<uint8_t> bytes;
};

std::string g_dir;
std::vector<Image> g_images;

bool Run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

struct Pixels {
  uint32_t width = 0, height = 0;
  int channels = 0;
  std::vector<uint8_t> samples;
  std::vector<uint8_t*> rows;
};

// Full decode to `p`; false after an error.
bool DecodeAll(const std::vector<uint8_t>& jpeg, Pixels* p) {
  corvel_support::FatalTrap errors;
  decompress_object d;
  d.error_handler = corvel_support::InstallFatalTrap(&errors, corvel_support::TrapEmit::kStandard, true);
  jpeg_CreateDecompress(&d, LIBRARY_VERSION, sizeof d);
  bool ok = false;
  if (!setjmp(errors.jump)) {
    jpeg_mem_src(&d, jpeg.data(), jpeg.size());
    jpeg_read_header(&d, 1);
    jpeg_start_decompress(&d);
    p->width = d.out_width;
    p->height = d.out_height;
    p->channels = d.out_color_count;
    p->samples.resize(static_cast<size_t>(p->width) * p->height * static_cast<size_t>(p->channels));
    p->rows.resize(p->height);
    for (uint32_t y = 0; y < p->height; ++y)
      p->rows[y] = p->samples.data() + static_cast<size_t>(y) * p->width * static_cast<size_t>(p->channels);
    while (d.rows_read < p->height)
      if (!jpeg_read_scanlines(&d, p->rows.data() + d.rows_read, p->height - d.rows_read)) break;
    jpeg_finish_decompress(&d);
    ok = true;
  }
  jpeg_destroy_decompress(&d);
  return ok;
}

// Pixels of `jpeg` encoded again at quality 90 with the same sampling
// (progressive, arithmetic-coded or both); empty after an error.
std::vector<uint8_t> Reencode(const std::vector<uint8_t>& jpeg, bool full_chroma, bool progressive, bool arithmetic) {
  Pixels px;
  std::vector<uint8_t> result;
  if (!DecodeAll(jpeg, &px)) return result;
  const uint32_t width = px.width, height = px.height;
  const int channels = px.channels;
  std::vector<uint8_t*>& rows = px.rows;
  corvel_support::FatalTrap cerr;
  compress_object c;
  c.error_handler = corvel_support::InstallFatalTrap(&cerr, corvel_support::TrapEmit::kStandard, true);
  jpeg_CreateCompress(&c, LIBRARY_VERSION, sizeof c);
  uint8_t* buffer = nullptr;
  unsigned long size = 0;
  if (!setjmp(cerr.jump)) {
    jpeg_mem_dest(&c, &buffer, &size);
    c.width = width;
    c.height = height;
    c.input_channels = channels;
    c.input_space = channels == 1 ? COLOR_GRAY : COLOR_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, 1);
    if (full_chroma) c.components[0].h_factor = c.components[0].v_factor = 1;
    if (progressive) jpeg_simple_progression(&c);
    c.arithmetic = arithmetic ? 1 : 0;
    jpeg_start_compress(&c, 1);
    while (c.next_row < height) jpeg_write_scanlines(&c, rows.data() + c.next_row, height - c.next_row);
    jpeg_finish_compress(&c);
    result.assign(buffer, buffer + size);
  }
  jpeg_destroy_compress(&c);
  std::free(buffer);
  return result;
}

// Photo-like content: a test pattern with fine grain, at about 2 bits per
// pixel (ffmpeg's -q:v 2, near quality 90).
void MakeImages() {
  const char* given = std::getenv("CORVEL_BENCH_DIR");
  if (given && *given) {
    g_dir = given;
  } else {
    char tmpl[] = "/tmp/corvel_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return;
    g_dir = tmpl;
    struct Size { const char* tag; const char* size; };
    struct Format { const char* tag; const char* pix_fmt; };
    for (Size sz : {Size{"2mp", "1920x1080"}, Size{"12mp", "4000x3000"}})
      for (Format f : {Format{"420", "yuvj420p"}, Format{"422", "yuvj422p"}, Format{"444", "yuvj444p"},
                       Format{"grey", "gray"}}) {
        std::string out = g_dir + "/" + sz.tag + "_" + f.tag + ".jpg";
        Run(std::string("ffmpeg -loglevel error -f lavfi -i testsrc2=s=") + sz.size +
            " -vf noise=alls=12:allf=u -frames:v 1 -pix_fmt " + f.pix_fmt + " -q:v 2 -y " + out);
      }
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(g_dir))
    if (e.path().extension() == ".jpg") names.push_back(e.path().stem().string());
  // Progressive twins, written next to their sources so that compare.sh
  // times ffmpeg on the very same files. The 4:2:0 files also get
  // arithmetic-coded twins, sequential (beside a Huffman-coded one of the
  // same coefficients) and progressive.
  struct Twin {
    const char* suffix;
    bool progressive, arithmetic, only420;
  };
  const Twin twins[] = {{"_prog", true, false, false},
                        {"_q90", false, false, true},
                        {"_q90_arith", false, true, true},
                        {"_prog_arith", true, true, true}};
  for (const auto& n : names) {
    bool is420 = n.find("_420") != std::string::npos, is444 = n.find("_444") != std::string::npos;
    // Twins are made of the sources alone: a folder reused from run to run
    // (compare.sh runs this program many times on one) would otherwise get
    // twins of twins every time.
    if ((!is420 && !is444) || n.find("_prog") != std::string::npos || n.find("_q90") != std::string::npos) continue;
    for (const Twin& t : twins) {
      if (t.only420 && !is420) continue;
      std::string twin = g_dir + "/" + n + t.suffix + ".jpg";
      if (std::filesystem::exists(twin)) continue;
      std::vector<uint8_t> bytes = Reencode(ReadFile(g_dir + "/" + n + ".jpg"), is444, t.progressive, t.arithmetic);
      if (FILE* f = bytes.empty() ? nullptr : std::fopen(twin.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
      }
    }
  }
  names.clear();
  for (const auto& e : std::filesystem::directory_iterator(g_dir))
    if (e.path().extension() == ".jpg") names.push_back(e.path().stem().string());
  std::sort(names.begin(), names.end());
  for (const auto& n : names) g_images.push_back({n, ReadFile(g_dir + "/" + n + ".jpg")});
}

// `fresh` makes a new decompression object for every image.
void BM_Decode(benchmark::State& state, const Image* image, Settings s, bool fresh) {
  std::vector<uint8_t> pixels;
  std::vector<uint8_t*> rows;
  uint64_t count = 0;
  Decoder kept(s.library_budget);
  for (auto _ : state) {
    if (fresh) {
      Decoder d(s.library_budget);
      count = Decode(d, image->bytes, s, &pixels, &rows, false);
    } else {
      count = Decode(kept, image->bytes, s, &pixels, &rows, false);
    }
    if (!count) {
      state.SkipWithError("decode failed");
      return;
    }
  }
  state.counters["MP/s"] = benchmark::Counter(static_cast<double>(count) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// Peak resident memory of a fresh process that decodes `image` row by row.
long PeakMemoryKiB(const Image& image) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    struct rusage before;
    getrusage(RUSAGE_SELF, &before);
    std::vector<uint8_t> pixels;
    std::vector<uint8_t*> rows;
    Decoder d;
    Decode(d, image.bytes, Settings{}, &pixels, &rows, true);
    struct rusage after;
    getrusage(RUSAGE_SELF, &after);
    long kib = after.ru_maxrss;
    ssize_t w = write(fds[1], &kib, sizeof kib);
    _exit(w == sizeof kib ? 0 : 1);
  }
  close(fds[1]);
  long kib = -1;
  if (read(fds[0], &kib, sizeof kib) != sizeof kib) kib = -1;
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  bool peak_only = false;
  bool make_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--peak_memory_only") == 0) peak_only = true;
    if (std::strcmp(argv[i], "--make_images_only") == 0) make_only = true;
  }
  MakeImages();
  if (g_images.empty()) {
    std::fprintf(stderr, "no benchmark images (is ffmpeg installed?)\n");
    return 1;
  }
  if (make_only) return 0;
  for (const Image& im : g_images) {
    if (im.name.find("_420_") != std::string::npos) std::printf("size of %s: %zu bytes\n", im.name.c_str(), im.bytes.size());
    if (im.name == "12mp_420") {
      std::printf("peak resident memory, %s decoded row by row: %.1f MiB (process total)\n", im.name.c_str(),
                  PeakMemoryKiB(im) / 1024.0);
    }
  }
  if (peak_only) return 0;
  for (const Image& im : g_images) {
    benchmark::RegisterBenchmark(("decode/" + im.name).c_str(), BM_Decode, &im, Settings{}, false)
        ->Unit(benchmark::kMillisecond);
    // What a first image costs: a new object faults in its buffers afresh.
    if (im.name.find("420") != std::string::npos)
      benchmark::RegisterBenchmark(("decode_new_object/" + im.name).c_str(), BM_Decode, &im, Settings{}, true)
          ->Unit(benchmark::kMillisecond);
    // What a caller that leaves the budget alone gets: progressive images
    // over about 1 MB of coefficients go through the temporary file.
    if (im.name.find("_prog") != std::string::npos) {
      Settings library;
      library.library_budget = true;
      benchmark::RegisterBenchmark(("decode_library_budget/" + im.name).c_str(), BM_Decode, &im, library, false)
          ->Unit(benchmark::kMillisecond);
    }
    if (im.name.find("grey") == std::string::npos)
      benchmark::RegisterBenchmark(("decode_nosmooth/" + im.name).c_str(), BM_Decode, &im,
                                   Settings{8, false, DCT_ACCURATE_INT}, false)
          ->Unit(benchmark::kMillisecond);
    for (unsigned k : {4u, 2u, 1u})
      benchmark::RegisterBenchmark(("decode_scale" + std::to_string(k) + "_8/" + im.name).c_str(), BM_Decode,
                                   &im, Settings{k, true, DCT_ACCURATE_INT}, false)
          ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!std::getenv("CORVEL_BENCH_DIR")) std::filesystem::remove_all(g_dir);
  return 0;
}
