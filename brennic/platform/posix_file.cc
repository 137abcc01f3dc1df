// Platform openers and file procedures on POSIX descriptors: chunked read and
// write, 64-bit seek, size from fstat and a read-only mapping of the whole file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/handle.h"

namespace {

constexpr size_t kMaxChunk = 0x80000000u;
// New files get these permission bits, narrowed by the process umask.
constexpr mode_t kCreateMode = 0666;

int FdOf(void* client_data) { return static_cast<int>(reinterpret_cast<intptr_t>(client_data)); }

// Moves `size` bytes in chunks the system accepts; a failing call ends the
// transfer, a short one too; the result is what was moved.
template <typename Op>
int32_t Transfer(void* client_data, void* buf, int32_t size, Op op) {
  if (size <= 0) return 0;
  auto* p = static_cast<char*>(buf);
  size_t left = static_cast<size_t>(size), done = 0;
  while (left > 0) {
    size_t chunk = left < kMaxChunk ? left : kMaxChunk;
    ssize_t n = op(FdOf(client_data), p + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    done += static_cast<size_t>(n);
    left -= static_cast<size_t>(n);
    if (static_cast<size_t>(n) < chunk) break;
  }
  return static_cast<int32_t>(done);
}

int32_t FileRead(void* client_data, void* buf, int32_t size) {
  return Transfer(client_data, buf, size, [](int fd, char* p, size_t n) { return ::read(fd, p, n); });
}

int32_t FileWrite(void* client_data, void* buf, int32_t size) {
  return Transfer(client_data, buf, size, [](int fd, char* p, size_t n) { return ::write(fd, p, n); });
}

uint64_t FileSeek(void* client_data, uint64_t offset, int whence) {
  int w = whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET;
  off_t r = ::lseek(FdOf(client_data), static_cast<off_t>(offset), w);
  return r < 0 ? 0 : static_cast<uint64_t>(r);
}

int FileClose(void* client_data) { return ::close(FdOf(client_data)) == 0 ? 0 : -1; }

uint64_t FileSize(void* client_data) {
  struct stat st;
  if (::fstat(FdOf(client_data), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

int FileMap(void* client_data, void** base, uint64_t* size) {
  uint64_t n = FileSize(client_data);
  if (n == 0 || n >= 0x80000000ull) return 0;
  void* p = ::mmap(nullptr, static_cast<size_t>(n), PROT_READ, MAP_PRIVATE, FdOf(client_data), 0);
  if (p == MAP_FAILED) return 0;
  *base = p;
  *size = n;
  return 1;
}

void FileUnmap(void*, void* base, uint64_t size) {
  if (base != nullptr) ::munmap(base, static_cast<size_t>(size));
}

int NoMap(void*, void**, uint64_t*) { return 0; }
void NoUnmap(void*, void*, uint64_t) {}

int OpenFlags(int mode_value) {
  int access = (mode_value & 3) == kModeReadOnly ? O_RDONLY : O_RDWR;
  int flags = access;
  // Read-write opens create the file when it is missing; "w" also truncates.
  if ((mode_value & 3) != kModeReadOnly) flags |= O_CREAT;
  if (mode_value & kModeTruncate) flags |= O_TRUNC;
  return flags | O_CLOEXEC;
}

}  // namespace

using namespace brennic::detail;

extern "C" {

TIFF* TIFFFdOpen(int fd, const char* name, const char* mode) {
  bool no_map = std::strchr(mode, 'u') != nullptr;
  TIFF* tif = TIFFClientOpen(name, mode, reinterpret_cast<void*>(static_cast<intptr_t>(fd)), FileRead,
                             FileWrite, FileSeek, FileClose, FileSize, no_map ? NoMap : FileMap,
                             no_map ? NoUnmap : FileUnmap);
  if (tif != nullptr) tif->fileDescriptor = fd;
  return tif;
}

TIFF* TIFFOpen(const char* name, const char* mode) {
  static const char kModule[] = "TIFFOpen";
  int mode_value = ParseModeForOpen(mode, kModule);
  if (mode_value < 0) return nullptr;
  int fd = ::open(name, OpenFlags(mode_value), kCreateMode);
  if (fd < 0) {
    TIFFErrorExt(nullptr, kModule, "%s: Cannot open", name);
    return nullptr;
  }
  TIFF* tif = TIFFFdOpen(fd, name, mode);
  if (tif == nullptr) ::close(fd);
  return tif;
}

TIFF* TIFFOpenW(const wchar_t* name, const char* mode) {
  static const char kModule[] = "TIFFOpenW";
  int mode_value = ParseModeForOpen(mode, kModule);
  if (mode_value < 0) return nullptr;
  // The wide name becomes a multibyte name in the locale's encoding; that is
  // both the name the system opens and the name the handle reports.
  size_t len = std::wcstombs(nullptr, name, 0);
  char* mbname = nullptr;
  if (len != static_cast<size_t>(-1) && len > 0) {
    mbname = static_cast<char*>(_TIFFmalloc(static_cast<int32_t>(len + 1)));
    if (mbname == nullptr) {
      TIFFErrorExt(nullptr, kModule, "Can't allocate space for filename conversion buffer");
      return nullptr;
    }
    std::wcstombs(mbname, name, len + 1);
  }
  int fd = mbname != nullptr ? ::open(mbname, OpenFlags(mode_value), kCreateMode) : -1;
  if (fd < 0) {
    TIFFErrorExt(nullptr, kModule, "%ls: Cannot open", name);
    _TIFFfree(mbname);
    return nullptr;
  }
  TIFF* tif = TIFFFdOpen(fd, mbname != nullptr ? mbname : "<unknown>", mode);
  _TIFFfree(mbname);
  if (tif == nullptr) ::close(fd);
  return tif;
}

}  // extern "C"
