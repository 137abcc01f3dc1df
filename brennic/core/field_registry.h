// The tag registry: the handle's sorted table of field descriptions, with
// lookups by number and by name, merging of caller and codec descriptions and
// anonymous descriptions for unknown tags.
#ifndef BRENNIC_CORE_FIELD_REGISTRY_H_
#define BRENNIC_CORE_FIELD_REGISTRY_H_

#include "core/handle.h"

namespace brennic::detail {

// Element kind of a data type (index within an array group of TIFFArgKind),
// or -1 when the type has none.
int ElementKindOfType(int type);
// The single-value kind of a type (ArgUInt16 for SHORT ...), ArgNone if none.
TIFFArgKind SingleKindOfType(int type);
// Calls the process-wide tag extender, if one is installed.
void CallTagExtender(TIFF* tif);
// Frees the anonymous descriptions, the table and the compatibility tables.
void FreeFieldTables(TIFF* tif);
void FreeClientInfo(TIFF* tif);

}  // namespace brennic::detail

#endif  // BRENNIC_CORE_FIELD_REGISTRY_H_
