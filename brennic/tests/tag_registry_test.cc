// The tag registry: built-in tables, lookups, merging, anonymous fields,
// legacy records, the tag extender and client info.
#include <gtest/gtest.h>

#include <set>

#include "core/handle.h"
#include "test_support.h"

using brennic_test::MemFile;
using brennic_test::MessageLog;

namespace {

// Exercises how a handle's tag descriptions are registered and looked up: built-in tables, merged
// and anonymous entries, legacy records converted on merging, and an extender that adds its own.
// The tests open write-mode handles on a local MemFile through this helper, so merged descriptions
// stay with one handle and do not reach the next test. The MemFile has to outlive the handle,
// which keeps its address as client data. The extender is process-wide state, so its test has to
// put the former one back.
TIFF* NewHandle(MemFile& mem) { return brennic_test::OpenMem(mem, "w"); }

TEST(Registry, EveryBuiltInTagIsFoundByNumberAndName) {
  const TIFFFieldTable* tiff = _TIFFGetTiffFields();
  const TIFFFieldTable* exif = _TIFFGetExifFields();
  ASSERT_EQ(tiff->count, 139u);
  ASSERT_EQ(exif->count, 56u);
  MemFile mem;
  TIFF* tif = NewHandle(mem);
  ASSERT_NE(tif, nullptr);
  for (uint32_t i = 0; i < tiff->count; ++i) {
    const TIFFFieldDesc& row = tiff->fields[i];
    SCOPED_TRACE(row.name);
    const TIFFFieldDesc* by_tag = TIFFFindField(tif, row.tag, row.type);
    ASSERT_NE(by_tag, nullptr);
    // Pointer identity shows that the lookup hands out the table row itself, and that the type
    // picks the right row where a tag has two.
    EXPECT_EQ(by_tag, &row);
    const TIFFFieldDesc* by_name = TIFFFieldWithName(tif, row.name);
    ASSERT_NE(by_name, nullptr);
    // Only the tag is compared, since a name alone cannot tell apart two rows that describe the
    // same tag with different types.
    EXPECT_EQ(by_name->tag, row.tag);
  }
  // Spot checks of rows whose details matter elsewhere.
  const TIFFFieldDesc* c = TIFFFieldWithTag(tif, TIFF_TAG_COMPRESSION);
  EXPECT_EQ(c->readCount, COUNT_VARIABLE);
  EXPECT_EQ(c->writeCount, 1);
  EXPECT_EQ(c->type, TIFF_TYPE_SHORT);
  EXPECT_EQ(c->fieldBit, FIELD_BIT_COMPRESSION);
  const TIFFFieldDesc* sub = TIFFFieldWithName(tif, "SubIFD");
  EXPECT_EQ(sub->type, TIFF_TYPE_IFD8);
  EXPECT_EQ(sub->setArgKind, ArgCount16Ifd8);
  EXPECT_EQ(sub->passCount, 1);
  EXPECT_EQ(sub->subFields, tiff);
  EXPECT_EQ(TIFFFieldWithName(tif, "EXIFIFDOffset")->subFields, exif);
  EXPECT_EQ(TIFFFieldWithName(tif, "FaxDcs")->getArgKind, ArgAscii);
  EXPECT_EQ(TIFFFieldWithName(tif, "Make")->getArgKind, ArgNone);
  EXPECT_EQ(TIFFFieldWithName(tif, "RichTIFFIPTC")->readCount, COUNT_VARIABLE_LONG);
  EXPECT_EQ(TIFFFieldWithName(tif, "MinSampleValue")->readCount, COUNT_PER_SAMPLE);
  EXPECT_EQ(TIFFFieldWithTag(tif, TIFF_TAG_PER_SAMPLE)->fieldBit, FIELD_BIT_NONE);

  // XClipPathUnits has two descriptions; a typed lookup picks the right one.
  EXPECT_EQ(TIFFFindField(tif, TIFF_TAG_X_CLIP_PATH_UNITS, TIFF_TYPE_SBYTE)->type, TIFF_TYPE_SBYTE);
  EXPECT_EQ(TIFFFindField(tif, TIFF_TAG_X_CLIP_PATH_UNITS, TIFF_TYPE_SLONG)->type, TIFF_TYPE_SLONG);
  // Without a type either description will do; a type that neither row has gives null instead of a
  // near match.
  EXPECT_NE(TIFFFindField(tif, TIFF_TAG_X_CLIP_PATH_UNITS, TIFF_TYPE_NOTYPE), nullptr);
  EXPECT_EQ(TIFFFindField(tif, TIFF_TAG_X_CLIP_PATH_UNITS, TIFF_TYPE_DOUBLE), nullptr);

  // EXIF names are unique and carry the custom bit.
  std::set<std::string> names;
  for (uint32_t i = 0; i < exif->count; ++i) {
    names.insert(exif->fields[i].name);
    EXPECT_EQ(exif->fields[i].fieldBit, FIELD_BIT_CUSTOM);
  }
  EXPECT_EQ(names.size(), 56u);

  // The log must exist before the two failing lookups, because they report an error as well as
  // returning null. The tag is printed in hexadecimal: 60000 is 0xea60.
  MessageLog log;
  EXPECT_EQ(TIFFFieldWithTag(tif, 60000), nullptr);
  EXPECT_TRUE(log.HasError("TIFFFieldWithTag: Internal error, unknown tag 0xea60"));
  EXPECT_EQ(TIFFFieldWithName(tif, "NoSuchTag"), nullptr);
  EXPECT_TRUE(log.HasError("TIFFFieldWithName: Internal error, unknown tag NoSuchTag"));
  TIFFClose(tif);
}

TEST(Registry, MergingAddsNewTagsAndKeepsKnownOnes) {
  // Static storage matters: the registry refers to these entries in place, as the lookup that
  // returns &extra[0] shows, so they must live as long as the handle.
  static TIFFFieldDesc extra[] = {
      {65000, 1, 1, TIFF_TYPE_LONG, 0, ArgUInt32, ArgNone, FIELD_BIT_CUSTOM, 1, 0, const_cast<char*>("MyLong"), nullptr},
      {TIFF_TAG_MAKE, 1, 1, TIFF_TYPE_LONG, 0, ArgUInt32, ArgNone, FIELD_BIT_CUSTOM, 1, 0, const_cast<char*>("FakeMake"),
       nullptr},
  };
  MemFile mem;
  TIFF* tif = NewHandle(mem);
  // The result is 2 although the second entry changes nothing: TIFF_TAG_MAKE is already known, and
  // its built-in description wins over "FakeMake".
  ASSERT_EQ(_TIFFMergeFields(tif, extra, 2), 2);
  EXPECT_EQ(TIFFFindField(tif, 65000, TIFF_TYPE_NOTYPE), &extra[0]);
  EXPECT_STREQ(TIFFFindField(tif, TIFF_TAG_MAKE, TIFF_TYPE_NOTYPE)->name, "Make");
  ASSERT_TRUE(TIFFSetField(tif, 65000, 77u));
  uint32_t v = 0;
  ASSERT_TRUE(TIFFGetField(tif, 65000, &v));
  EXPECT_EQ(v, 77u);
  // Only the custom tag that was given a value is listed, not the merged descriptions. An index
  // outside the list, on either side, yields 0xFFFFFFFF.
  EXPECT_EQ(TIFFGetTagListCount(tif), 1);
  EXPECT_EQ(TIFFGetTagListEntry(tif, 0), 65000u);
  EXPECT_EQ(TIFFGetTagListEntry(tif, 1), 0xFFFFFFFFu);
  EXPECT_EQ(TIFFGetTagListEntry(tif, -1), 0xFFFFFFFFu);
  TIFFClose(tif);
}

TEST(Registry, AnonymousAndLegacyDescriptions) {
  MemFile mem;
  TIFF* tif = NewHandle(mem);
  TIFFFieldDesc* anon = TIFFCreateAnonField(tif, 40000, TIFF_TYPE_SSHORT);
  ASSERT_NE(anon, nullptr);
  EXPECT_STREQ(anon->name, "Tag 40000");
  EXPECT_EQ(anon->setArgKind, ArgCount32 + 4);
  EXPECT_EQ(anon->readCount, COUNT_VARIABLE_LONG);
  EXPECT_EQ(anon->passCount, 1);
  EXPECT_EQ(anon->okToChange, 1);
  // The description made above is registered by an explicit merge, which sets can then rely on.
  ASSERT_EQ(_TIFFMergeFields(tif, anon, 1), 1);
  int16_t values[3] = {-1, 2, -3};
  // Because passCount is 1, the caller passes a count before the array, and reading returns the
  // count and a pointer in the same order.
  ASSERT_TRUE(TIFFSetField(tif, 40000, 3u, values));
  uint32_t count = 0;
  int16_t* got = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, 40000, &count, &got));
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(got[2], -3);

  // Static because the converted descriptions keep pointing at these name strings until the handle
  // is closed.
  static TIFFLegacyFieldInfo legacy[] = {
      {65100, COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_ASCII, FIELD_BIT_CUSTOM, 1, 0, const_cast<char*>("L1")},
      {65101, 1, 1, TIFF_TYPE_SHORT, FIELD_BIT_CUSTOM, 1, 0, const_cast<char*>("L2")},
      {65102, 3, 3, TIFF_TYPE_RATIONAL, FIELD_BIT_CUSTOM, 1, 0, const_cast<char*>("L3")},
      {65103, COUNT_VARIABLE, COUNT_VARIABLE, TIFF_TYPE_LONG, FIELD_BIT_CUSTOM, 1, 1, const_cast<char*>("L4")},
      {65104, COUNT_VARIABLE_LONG, COUNT_VARIABLE_LONG, TIFF_TYPE_BYTE, FIELD_BIT_CUSTOM, 1, 1,
       const_cast<char*>("L5")},
      {65105, COUNT_PER_SAMPLE, COUNT_PER_SAMPLE, TIFF_TYPE_SHORT, FIELD_BIT_CUSTOM, 1, 0, const_cast<char*>("L6")},
  };
  // Success is 0 here, whereas _TIFFMergeFields returns the number of entries.
  ASSERT_EQ(TIFFMergeFieldInfo(tif, legacy, 6), 0);
  // The argument kind is derived from type, count and passCount. L4 (LONG, variable count, count
  // passed) takes a 16-bit count and a uint32 array, L5's COUNT_VARIABLE_LONG widens the count to
  // 32 bits, and L6's per-sample count maps to ArgNone.
  const TIFFArgKind expected[] = {ArgAscii, ArgUInt16, ArgFixedFloat, ArgCount16UInt32, ArgCount32UInt8, ArgNone};
  for (int i = 0; i < 6; ++i) {
    const TIFFFieldDesc* f = TIFFFindField(tif, 65100 + i, TIFF_TYPE_NOTYPE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->setArgKind, expected[i]) << i;
    EXPECT_EQ(f->name, legacy[i].name);  // the name is shared, not copied
  }
  // A new directory set-up drops the anonymous description (ASan checks the
  // free) but the legacy table stays available until cleanup.
  TIFFFreeDirectory(tif);
  TIFFDefaultDirectory(tif);
  EXPECT_EQ(TIFFFindField(tif, 40000, TIFF_TYPE_NOTYPE), nullptr);
  TIFFClose(tif);
}

TIFFExtendProc g_parent = nullptr;
int g_extender_calls = 0;
TIFFFieldDesc g_extended[] = {
    {65200, 1, 1, TIFF_TYPE_SHORT, 0, ArgUInt16, ArgNone, FIELD_BIT_CUSTOM, 1, 0, const_cast<char*>("Ext"), nullptr}};
// Calls the extender that was installed before, so that putting this one in front does not switch
// the earlier one off.
void Extender(TIFF* tif) {
  ++g_extender_calls;
  _TIFFMergeFields(tif, g_extended, 1);
  if (g_parent != nullptr) g_parent(tif);
}

TEST(Registry, ExtenderRunsAtEveryDirectorySetUpAndClientInfoIsKept) {
  // Has to come before the handle is opened, since opening sets up the first directory and that is
  // when the extender runs.
  g_parent = TIFFSetTagExtender(Extender);
  MemFile mem;
  TIFF* tif = NewHandle(mem);
  EXPECT_GE(g_extender_calls, 1);
  EXPECT_NE(TIFFFindField(tif, 65200, TIFF_TYPE_NOTYPE), nullptr);
  // Setting an extender returns the one it replaces, so this line both checks the installed one
  // and restores the former.
  EXPECT_EQ(TIFFSetTagExtender(g_parent), Extender);

  int a = 1, b = 2;
  EXPECT_EQ(TIFFGetClientInfo(tif, "k"), nullptr);
  TIFFSetClientInfo(tif, &a, "k");
  TIFFSetClientInfo(tif, &b, "other");
  // Setting "k" again replaces its pointer and leaves the entry for "other" alone.
  TIFFSetClientInfo(tif, &b, "k");
  EXPECT_EQ(TIFFGetClientInfo(tif, "k"), &b);
  EXPECT_EQ(TIFFGetClientInfo(tif, "other"), &b);
  EXPECT_EQ(TIFFAccessTagMethods(tif), &tif->tagMethods);
  TIFFClose(tif);

  // Indexed by type code from 0 to 19. Codes 14, 15 and 19 have no type and give 0, while code 0
  // (no type) still gives 1.
  const int widths[] = {1, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8, 0};
  for (int t = 0; t < 20; ++t) EXPECT_EQ(TIFFDataWidth(t), widths[t]) << t;
  // A rational takes 8 bytes in the file but is held in memory as a 4-byte float, so the two size
  // functions differ here.
  EXPECT_EQ(TIFFDataStoreSize(TIFF_TYPE_RATIONAL), 4);
  EXPECT_EQ(TIFFDataStoreSize(TIFF_TYPE_NOTYPE), 0);
}

}  // namespace
