// Stamps: their order (time, then device), their wire form [at_ms, "device"] with only
// 32 lower-case hex device ids, the stamps of a change keyed by the name of what they stamp, and a change carrying
// them only in its object form.
#include "lan_sync/model/stamps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "lan_sync/model/change.h"

namespace tova::lan_sync {
namespace {

// Ids compare as text and '1' sorts before 'e', so the low id loses to the high one whenever two
// times are equal.
const std::string kStampsLow(32, '1');
const std::string kStampsHigh(32, 'e');

// Text that is not JSON and JSON of the wrong shape both come back as an empty optional, so
// callers learn that a text was refused but not at which step.
std::optional<SyncStamps> stamps_read(const std::string& text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  auto read = json::decode<SyncStamps>(*value);
  if (!read) return std::nullopt;
  return *read;
}

std::optional<PartStamp> stamp_read(const std::string& text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  auto read = json::decode<PartStamp>(*value);
  if (!read) return std::nullopt;
  return *read;
}

SyncChange stamps_paste_change() {
  SyncChange c;
  c.key = "peer-a:item-1";
  c.record_kind = SyncRecordKind::PasteText;
  c.created = true;
  c.timestamp = 1000;
  c.text = "hello";
  return c;
}

TEST(StampOrder, TimeDecidesFirstAndTheDeviceOnlyBetweenEqualTimes) {
  // The earlier stamp has the higher device id on purpose: an order that looked at the device
  // first would put these two the wrong way round.
  const PartStamp early_high{100, kStampsHigh};
  const PartStamp late_low{101, kStampsLow};
  const PartStamp same_time_low{100, kStampsLow};
  EXPECT_LT(early_high, late_low);
  EXPECT_GT(late_low, early_high);
  EXPECT_LT(same_time_low, early_high);
  EXPECT_EQ(early_high, (PartStamp{100, kStampsHigh}));
  EXPECT_NE(early_high, same_time_low);
  // A stamp never set sorts before every stamp of a device.
  EXPECT_LT(PartStamp{}, (PartStamp{0, kStampsLow}));
  // Times are signed, so one below zero sorts before zero even with the higher device id.
  EXPECT_LT((PartStamp{-5, kStampsHigh}), (PartStamp{0, kStampsLow}));
}

TEST(StampJson, WrittenAsTimeAndDeviceAndReadBack) {
  // This time does not fit in 32 bits, so it also shows that the full 64-bit value is written and
  // read back as a plain integer.
  const PartStamp stamp{1'768'464'309'042, kStampsHigh};
  EXPECT_EQ(json::encode_text(stamp), "[1768464309042,\"" + kStampsHigh + "\"]");
  // There are two ways to write a stamp, straight to text and through a JSON value, and both must
  // give the same bytes.
  EXPECT_EQ(json::to_compact(json::encode(stamp)), json::encode_text(stamp));
  EXPECT_EQ(stamp_read(json::encode_text(stamp)), stamp);
  EXPECT_EQ(stamp_read("[-1,\"" + kStampsLow + "\"]"), (PartStamp{-1, kStampsLow}));
}

TEST(StampJson, RefusesEveryOtherShape) {
  const std::string ok_device = "0123456789abcdef0123456789abcdef";
  // The valid form has to be accepted first. Most of the texts below differ from it in one
  // respect, so a refusal can be put down to that difference.
  ASSERT_TRUE(stamp_read("[5,\"" + ok_device + "\"]"));
  const std::vector<std::string> refused = {
      "[5,\"0123456789ABCDEF0123456789abcdef\"]",   // upper case
      "[5,\"0123456789abcdef0123456789abcde\"]",    // 31 digits
      "[5,\"0123456789abcdef0123456789abcdef0\"]",  // 33 digits
      "[5,\"0123456789abcdef0123456789abcdeg\"]",   // not hexadecimal
      "[5,\"\"]",                                    // the unstamped device never travels
      "[5,7]",
      "[5]",
      "[5,\"" + ok_device + "\",1]",
      "[\"5\",\"" + ok_device + "\"]",
      "[1.5,\"" + ok_device + "\"]",
      "{\"at\":5,\"device\":\"" + ok_device + "\"}",
      "\"" + ok_device + "\"",
      "null",
  };
  for (const std::string& text : refused) EXPECT_FALSE(stamp_read(text)) << text;
}

TEST(SyncStampsJson, EachStampTravelsUnderItsOwnName) {
  // This list is the wire contract: both the spelling and the order must match kSyncParts, since
  // the loop pairs them by index.
  const std::vector<std::string> names = {"content", "image", "annotation", "favorite",
                                          "note",    "tags",  "group",      "pins"};
  // Stopping here on a size mismatch keeps the loop from indexing past the end of the names.
  ASSERT_EQ(kSyncParts.size(), names.size());
  for (std::size_t i = 0; i < kSyncParts.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(sync_part_name(kSyncParts[i]), names[i]);
    SyncStamps stamps;
    // The time is the index plus one, so each part gets its own: content at index 0 is written as
    // 1 and pins at index 7 as 8.
    stamps[kSyncParts[i]] = PartStamp{static_cast<std::int64_t>(i + 1), kStampsLow};
    EXPECT_FALSE(stamps.empty());
    const std::string text = json::encode_text(stamps);
    EXPECT_EQ(text, "{\"" + names[i] + "\":[" + std::to_string(i + 1) + ",\"" + kStampsLow + "\"]}");
    EXPECT_EQ(stamps_read(text), stamps);
    // Nothing else is set.
    for (SyncPart other : kSyncParts)
      if (other != kSyncParts[i]) EXPECT_FALSE(stamps[other]) << sync_part_name(other);
  }
}

TEST(SyncStampsJson, OnlyTheStampsSetAreWrittenInTheirOrder) {
  SyncStamps stamps;
  EXPECT_TRUE(stamps.empty());
  EXPECT_EQ(json::encode_text(stamps), "{}");
  // Pins are set before content, yet content is written first. The order of the text follows the
  // order of the parts, not the order of assignment.
  stamps.pins = PartStamp{9, kStampsHigh};
  stamps.content = PartStamp{3, kStampsLow};
  EXPECT_EQ(json::encode_text(stamps),
            "{\"content\":[3,\"" + kStampsLow + "\"],\"pins\":[9,\"" + kStampsHigh + "\"]}");
  EXPECT_EQ(stamps_read(json::encode_text(stamps)), stamps);
  EXPECT_EQ(stamps_read("{}"), SyncStamps{});
}

TEST(SyncStampsJson, RefusesUnknownRepeatedAndBadStamps) {
  const std::string stamp = "[1,\"" + kStampsLow + "\"]";
  // In turn: a name that is no part, a part name in the wrong case, a device id in upper case, a
  // stamp with no device, and an array where an object belongs.
  const std::vector<std::string> refused = {
      "{\"title\":" + stamp + "}",
      "{\"Content\":" + stamp + "}",
      "{\"content\":[1,\"" + std::string(32, 'A') + "\"]}",
      "{\"content\":[1]}",
      "[" + stamp + "]",
  };
  for (const std::string& text : refused) EXPECT_FALSE(stamps_read(text)) << text;
  // A repeated key is refused by the message reader.
  SyncChange change = stamps_paste_change();
  // Empty stamps leave a fixed piece of text in the message, which is then swapped for one with
  // the note key twice. The writer itself could not produce such a repeat.
  change.stamps = SyncStamps{};
  std::string wire;
  write_sync_change(wire, change);
  const std::string empty = "\"stamps\":{}";
  const auto at = wire.find(empty);
  // The replace below needs a real position; given npos it would throw instead of failing the test
  // cleanly.
  ASSERT_NE(at, std::string::npos) << wire;
  wire.replace(at, empty.size(), "\"stamps\":{\"note\":" + stamp + ",\"note\":" + stamp + "}");
  EXPECT_FALSE(read_sync_change_text(wire)) << wire;
}

TEST(SyncChangeStamps, TravelInTheObjectFormAndAreAbsentWhenNotSet) {
  SyncChange plain = stamps_paste_change();
  std::string plain_wire;
  write_sync_change(plain_wire, plain);
  // Searching for the bare word works because neither the key nor the text of the sample change
  // contains it.
  EXPECT_EQ(plain_wire.find("stamps"), std::string::npos) << plain_wire;
  auto plain_read = read_sync_change_text(plain_wire);
  ASSERT_TRUE(plain_read) << plain_read.error();
  EXPECT_FALSE(plain_read->stamps);

  SyncChange stamped = plain;
  stamped.stamps = SyncStamps{};
  stamped.stamps->content = PartStamp{1'700'000'000'000, kStampsHigh};
  stamped.stamps->favorite = PartStamp{1'700'000'000'001, kStampsLow};
  std::string wire;
  write_sync_change(wire, stamped);
  // The closing characters end the favorite stamp, the stamps object and the change itself, so
  // this also pins stamps as the last member of the object form.
  const std::string tail = ",\"stamps\":{\"content\":[1700000000000,\"" + kStampsHigh +
                           "\"],\"favorite\":[1700000000001,\"" + kStampsLow + "\"]}}";
  // Without this check a shorter message would make the unsigned subtraction below wrap around.
  ASSERT_GE(wire.size(), tail.size());
  EXPECT_EQ(wire.substr(wire.size() - tail.size()), tail);
  auto read = read_sync_change_text(wire);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, stamped);
}

// A change whose carried values are all unstamped still says it is decided by stamps.
TEST(SyncChangeStamps, SetButEmptyStampsStaySet) {
  SyncChange change = stamps_paste_change();
  change.stamps = SyncStamps{};
  std::string wire;
  write_sync_change(wire, change);
  EXPECT_NE(wire.find("\"stamps\":{}"), std::string::npos) << wire;
  auto read = read_sync_change_text(wire);
  ASSERT_TRUE(read) << read.error();
  // An empty set of stamps and no stamps at all are two different states, and the round trip must
  // not turn the first into the second.
  ASSERT_TRUE(read->stamps);
  EXPECT_TRUE(read->stamps->empty());
}

TEST(SyncChangeStamps, ThePositionalFormHasNoPlaceForThem) {
  const std::string stamps = "{\"content\":[1,\"" + kStampsLow + "\"]}";
  // Every place of the positional form, then the stamps.
  const std::string full = R"([false,null,"k","paste_text",true,1000,null,"t",null,null,null,null,null)";
  auto read = read_sync_change_text(full + "]");
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->stamps);
  EXPECT_FALSE(read_sync_change_text(full + "," + stamps + "]"));
}

}  // namespace
}  // namespace tova::lan_sync
