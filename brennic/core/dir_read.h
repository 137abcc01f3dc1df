// Raw directory entries as read from the file, shared by the reader, the
// navigation calls and the writer.
#ifndef BRENNIC_CORE_DIR_READ_H_
#define BRENNIC_CORE_DIR_READ_H_

#include "core/handle.h"

struct TIFFEntryRecord {
  uint16_t tag;  // 0 marks an entry to ignore
  uint16_t type;
  uint64_t count;
  uint8_t value[8];  // the value-or-offset field as read, in file byte order
};

enum TIFFEntryReadStatus {
  kEntryOk = 0,
  kEntryCount = 1,
  kEntryType = 2,
  kEntryIo = 3,
  kEntryRange = 4,
  kEntryPerSample = 5,
  kEntrySizeSanity = 6,
  kEntryOutOfMemory = 7,
};

#endif  // BRENNIC_CORE_DIR_READ_H_
