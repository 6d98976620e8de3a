// The pure steps on one ledger row: stamping what changed here, taking the stamps of what a
// received change brought, and the version two devices compare.
#include "lan_sync/ledger/ledger.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "lan_sync/ledger/parts.h"

namespace tova::lan_sync {
namespace {

// Each id is 32 characters long, the length a device id has on the wire. Who plays which part
// changes by test: in the stamping tests A is the device making the change and B the one that
// stamped before it, while in the received-stamps test A holds the old stamps, B sent the change
// and C is the device taking it.
const std::string kStepsA(32, 'a');
const std::string kStepsB(32, 'b');
const std::string kStepsC(32, 'c');

// Every value at its default (content and image, which have none, at "c0" and "i0").
PartDigests steps_default_digests() {
  PartDigests d;
  // For content and image the default is an empty optional, so the two lines after the loop must
  // fill them. Tests that dereference every digest rely on no part being left empty here.
  for (SyncPart part : kSyncParts) d[part] = default_part_digest(part);
  d[SyncPart::Content] = "c0";
  d[SyncPart::Image] = "i0";
  return d;
}

LedgerPart steps_part(std::int64_t at, const std::string& device, std::string digest) {
  return LedgerPart{PartStamp{at, device}, std::move(digest)};
}

TEST(LedgerDefaults, OnlyContentAndImageHaveNoDefault) {
  for (SyncPart part : kSyncParts) {
    SCOPED_TRACE(sync_part_name(part));
    // Having no default is what makes a first content or image always count as set, so it gets a
    // stamp where a default favorite or note would not.
    const bool has_default = part != SyncPart::Content && part != SyncPart::Image;
    EXPECT_EQ(default_part_digest(part).has_value(), has_default);
  }
}

TEST(StampingChanges, ANewRowStampsWhatIsSetAndLeavesDefaultsUnstamped) {
  PartDigests digests = steps_default_digests();
  digests[SyncPart::Note] = "a note";
  digests.versions = "version-set";
  digests.collected = true;
  LedgerRow row;
  // The result is true when at least one part was stamped. Here that is content, image and note,
  // all at the clock's 3000 because the row had no earlier stamp to get past.
  EXPECT_TRUE(stamp_changed_parts(row, digests, kStepsA, 3000));
  for (SyncPart part : kSyncParts) {
    SCOPED_TRACE(sync_part_name(part));
    // A default value is still recorded in the row with its digest and an empty stamp. Being
    // unstamped is therefore not the same as being absent.
    ASSERT_TRUE(row[part]);
    EXPECT_EQ(row[part]->digest, *digests[part]);
    const bool set = part == SyncPart::Content || part == SyncPart::Image || part == SyncPart::Note;
    if (set)
      EXPECT_EQ(row[part]->stamp, (PartStamp{3000, kStepsA}));
    else
      EXPECT_TRUE(is_unstamped(row[part]->stamp));
  }
  EXPECT_EQ(row.versions, "version-set");
  EXPECT_TRUE(row.collected);
}

// Values that join the row at their default are no edit.
TEST(StampingChanges, DefaultsJoiningARowStampNothing) {
  const PartDigests digests = steps_default_digests();
  LedgerRow row;
  row[SyncPart::Content] = steps_part(5000, kStepsB, "c0");
  row[SyncPart::Image] = steps_part(5000, kStepsB, "i0");
  // Six parts join the row in this call, yet it returns false, because joining at the default is
  // not a change. The clock of 9000 lies past every stamp in the row, so a stamp made by mistake
  // would show up as 9000 from A.
  EXPECT_FALSE(stamp_changed_parts(row, digests, kStepsA, 9000));
  EXPECT_EQ(row[SyncPart::Content], steps_part(5000, kStepsB, "c0"));
  for (SyncPart part : {SyncPart::Annotation, SyncPart::Favorite, SyncPart::Note, SyncPart::Tags, SyncPart::Group,
                        SyncPart::Pins}) {
    ASSERT_TRUE(row[part]) << sync_part_name(part);
    EXPECT_TRUE(is_unstamped(row[part]->stamp)) << sync_part_name(part);
  }
}

TEST(StampingChanges, WhatTheKindLacksStaysAbsent) {
  PartDigests digests = steps_default_digests();
  // An empty digest means the record has no such part at all. The row then keeps an empty optional
  // for it, not a default value with an empty stamp.
  digests[SyncPart::Image].reset();
  digests[SyncPart::Annotation].reset();
  LedgerRow row;
  stamp_changed_parts(row, digests, kStepsA, 3000);
  EXPECT_FALSE(row[SyncPart::Image]);
  EXPECT_FALSE(row[SyncPart::Annotation]);
  ASSERT_TRUE(row[SyncPart::Content]);
}

TEST(StampingChanges, OnlyChangedValuesMoveAndAlwaysPastTheirLastStamp) {
  // The row as it stands: content stamped by B at 5000, the note by B at 1000, the rest unstamped.
  LedgerRow base;
  // Image has no default, so this call stamps it by B at 1000 along with the content. The next two
  // lines then put the content at 5000 and give the note a value and a stamp of its own.
  stamp_changed_parts(base, steps_default_digests(), kStepsB, 1000);
  base[SyncPart::Content] = steps_part(5000, kStepsB, "c0");
  base[SyncPart::Note] = steps_part(1000, kStepsB, "n0");
  // These digests match the base row value for value. Each case changes at most one of them, so
  // any stamp that moves can be traced to that one part.
  PartDigests held = steps_default_digests();
  held[SyncPart::Note] = "n0";

  struct Case {
    const char* name;
    SyncPart part;
    std::optional<std::string> digest;  // the new digest; none: nothing changes
    std::int64_t clock;
    std::optional<PartStamp> expected;  // its stamp afterwards
  };
  // The new time is the larger of the clock and the last stamp plus one. For content last stamped
  // at 5000, clocks of 3000 and 5000 both give 5001; for the note at 1000, a clock of 3000 gives
  // 3000. An unstamped part counts from 0, so a clock of 0 gives 1. Clearing a note to its default
  // is an edit like any other and is stamped, since the row held another value before.
  const Case cases[] = {
      {"nothing changed", SyncPart::Content, std::nullopt, 9000, PartStamp{5000, kStepsB}},
      {"clock ahead", SyncPart::Note, "n1", 3000, PartStamp{3000, kStepsA}},
      {"clock behind the last stamp", SyncPart::Content, "c1", 3000, PartStamp{5001, kStepsA}},
      {"clock at the last stamp", SyncPart::Content, "c1", 5000, PartStamp{5001, kStepsA}},
      {"an unstamped part set", SyncPart::Favorite, "1", 3000, PartStamp{3000, kStepsA}},
      {"an unstamped part set by a clock at zero", SyncPart::Pins, "100", 0, PartStamp{1, kStepsA}},
      {"a note cleared back to its default", SyncPart::Note, default_part_digest(SyncPart::Note), 3000,
       PartStamp{3000, kStepsA}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, because stamping changes the row in place and a later
    // case would otherwise build on an earlier one's stamps.
    LedgerRow row = base;
    PartDigests digests = held;
    if (c.digest) digests[c.part] = *c.digest;
    EXPECT_EQ(stamp_changed_parts(row, digests, kStepsA, c.clock), c.digest.has_value());
    ASSERT_TRUE(row[c.part]);
    EXPECT_EQ(row[c.part]->stamp, c.expected);
    EXPECT_EQ(row[c.part]->digest, *digests[c.part]);
    // Everything else keeps its stamp.
    for (SyncPart other : kSyncParts)
      if (other != c.part) EXPECT_EQ(row[other], base[other]) << sync_part_name(other);
  }
}

TEST(TakingReceivedStamps, TakenValuesTakeTheirStampAndTheRestKeepTheirs) {
  // The three parts cover the outcomes for what a row already holds: content is replaced by the
  // change, the note moves without being carried by it, and favorite stays as it was.
  LedgerRow row;
  row[SyncPart::Content] = steps_part(5000, kStepsA, "c-old");
  row[SyncPart::Note] = steps_part(1000, kStepsA, "n-old");
  row[SyncPart::Favorite] = LedgerPart{PartStamp{}, *default_part_digest(SyncPart::Favorite)};

  // Only the parts named here were taken from the change. The digests in stored are what the store
  // holds afterwards, and a difference between the two is how a local move is noticed.
  SyncStamps taken;
  taken.content = PartStamp{7000, kStepsB};
  taken.pins = PartStamp{8000, kStepsB};
  PartDigests stored;
  stored[SyncPart::Content] = "c-new";
  stored[SyncPart::Note] = "n-moved";
  stored[SyncPart::Favorite] = *default_part_digest(SyncPart::Favorite);
  stored[SyncPart::Tags] = "t-new";
  stored.versions = "grown";
  stored.collected = true;
  // The clock of 900 is behind the note's last stamp of 1000, so the note can't take the clock's
  // time and ends at 1001 under C. Taken parts ignore both the clock and C and keep the sender's
  // stamp.
  take_received_parts(row, taken, stored, kStepsC, 900);

  EXPECT_EQ(row[SyncPart::Content], steps_part(7000, kStepsB, "c-new"));
  // Moved here without being taken: this device's change, stamped above the stamp it had.
  EXPECT_EQ(row[SyncPart::Note], steps_part(1001, kStepsC, "n-moved"));
  EXPECT_EQ(row[SyncPart::Favorite], (LedgerPart{PartStamp{}, *default_part_digest(SyncPart::Favorite)}));
  // What the row lacked and the change did not carry is unstamped.
  EXPECT_EQ(row[SyncPart::Tags], (LedgerPart{PartStamp{}, "t-new"}));
  // Taken, though the store holds nothing for it.
  EXPECT_EQ(row[SyncPart::Pins], (LedgerPart{PartStamp{8000, kStepsB}, ""}));
  // The row had no image, the change brought no stamp for one and the store holds none, so nothing
  // is created for it.
  EXPECT_FALSE(row[SyncPart::Image]);
  EXPECT_EQ(row.versions, "grown");
  EXPECT_TRUE(row.collected);
  EXPECT_EQ(row.stamps().content, (PartStamp{7000, kStepsB}));
}

LedgerRow steps_stamped_row() {
  LedgerRow row;
  row.wire_key = "peer-a:1";
  row.kind = SyncRecordKind::PasteText;
  int i = 0;
  // The times run 1000, 1010, 1020 and so on to 1070 for the eighth part. With gaps of 10, moving
  // one stamp by a millisecond never makes it equal to another part's.
  for (SyncPart part : kSyncParts) row[part] = steps_part(1000 + 10 * i++, kStepsA, "d");
  row.versions = "v";
  return row;
}

TEST(LedgerRowVersion, SixteenHexDigitsOverStampsVersionsAndComparedValues) {
  const LedgerRow row = steps_stamped_row();
  const std::string version = ledger_row_version(row);
  ASSERT_EQ(version.size(), 16u);
  EXPECT_EQ(version.find_first_not_of("0123456789abcdef"), std::string::npos) << version;

  // None of these fields may enter the version: two devices can differ in them and still hold the
  // same record. If one counted, equal records would compare as different.
  LedgerRow other = row;
  other.state = LedgerState::Deleted;
  other.seq = 99;
  other.local_id = "elsewhere";
  other.collected = true;
  for (SyncPart part : kSyncParts)
    if (!part_value_compared(part)) other[part]->digest = "another digest";
  EXPECT_EQ(ledger_row_version(other), version);

  // The stamps stay as they were here, so the version can only change because the digest of these
  // parts is itself compared.
  for (SyncPart part : {SyncPart::Favorite, SyncPart::Note}) {
    SCOPED_TRACE(std::string(sync_part_name(part)));
    LedgerRow moved = row;
    moved[part]->digest = "another digest";
    EXPECT_NE(ledger_row_version(moved), version);
  }

  LedgerRow versions = row;
  versions.versions = "w";
  EXPECT_NE(ledger_row_version(versions), version);
}

TEST(LedgerRowVersion, UnstampedValuesDoNotCount) {
  LedgerRow bare;
  bare[SyncPart::Content] = steps_part(1000, kStepsA, "c");
  LedgerRow with_defaults = bare;
  for (SyncPart part : {SyncPart::Favorite, SyncPart::Note, SyncPart::Tags, SyncPart::Group, SyncPart::Pins})
    with_defaults[part] = LedgerPart{PartStamp{}, "default"};
  // A row holding unstamped defaults and a row lacking those parts give the same version, so
  // joining defaults to a row does not make it look changed to another device.
  EXPECT_EQ(ledger_row_version(with_defaults), ledger_row_version(bare));
}

TEST(LedgerRowVersion, EveryStampCounts) {
  const LedgerRow row = steps_stamped_row();
  // The set holds every version seen so far, and an insert fails if the version is already there.
  // Each altered row is thus compared with all the earlier ones, not just with the original.
  std::set<std::string> seen = {ledger_row_version(row)};
  for (SyncPart part : kSyncParts) {
    SCOPED_TRACE(sync_part_name(part));
    LedgerRow later = row;
    later[part]->stamp.at_ms += 1;
    EXPECT_TRUE(seen.insert(ledger_row_version(later)).second);
    LedgerRow by_other = row;
    by_other[part]->stamp.device = kStepsB;
    EXPECT_TRUE(seen.insert(ledger_row_version(by_other)).second);
    LedgerRow dropped = row;
    dropped[part].reset();
    EXPECT_TRUE(seen.insert(ledger_row_version(dropped)).second);
  }
  // One stamp on the content or on the note: two different states.
  LedgerRow content;
  // Stamp and digest are identical in both rows and only the part differs, so the version has to
  // depend on which part a stamp belongs to.
  content[SyncPart::Content] = steps_part(1000, kStepsA, "x");
  LedgerRow note;
  note[SyncPart::Note] = steps_part(1000, kStepsA, "x");
  EXPECT_NE(ledger_row_version(content), ledger_row_version(note));
}

}  // namespace
}  // namespace tova::lan_sync
