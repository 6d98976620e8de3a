#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "lan_sync/codes.h"
#include "lan_sync/model/change.h"

namespace tova::lan_sync {
namespace {

// One value of each nested part, every member of it set where it has one.
SyncOrganization change_sample_organization() {
  SyncOrganization o;
  o.selected = true;
  o.tags = std::vector<std::string>{"a"};
  o.note = "n";
  return o;
}
SyncContent change_sample_content() {
  SyncContent c;
  c.timestamp = 1700000000001;
  c.result = "recognised";
  c.versions.push_back(SyncVersion{"v1", "first", std::nullopt, std::nullopt, 1700000000000, "local", std::nullopt});
  return c;
}
SyncImage change_sample_image() {
  SyncImage i;
  i.sha256 = std::string(64, 'b');
  i.data = "aGk=";
  return i;
}
AnnotationChange change_sample_annotation(bool set) {
  AnnotationChange a;
  if (set) {
    SyncAnnotation annotation;
    annotation.document = json::Object{{"shapes", json::Array{}}};
    annotation.rendered = change_sample_image();
    annotation.source_width = 640;
    annotation.output_height = 480;
    a.set = annotation;
  }
  return a;
}
SyncFile change_sample_file() { return SyncFile{"a.txt", 12, std::string(64, 'c')}; }
TransferGroup change_sample_group(bool with_time) {
  TransferGroup g{"g1", "s1", "Trip", 0, 2, std::nullopt};
  if (with_time) g.created_at_ms = -1;
  return g;
}

SyncChange change_minimal(std::string key = "ocr:1", SyncRecordKind kind = SyncRecordKind::Ocr, bool created = false) {
  SyncChange c;
  c.key = std::move(key);
  c.record_kind = kind;
  c.created = created;
  return c;
}

// The reader's description of a refusal, or "" when the text reads.
template <typename T>
std::string change_decode_error(std::string_view text) {
  auto parsed = parse_lan_message_json(text);
  if (!parsed) return "unparsed";
  auto decoded = json::decode<T>(*parsed);
  return decoded ? "" : decoded.error();
}

// The keys of a written object, in the order they stand.
std::vector<std::string> change_written_keys(const std::string& text) {
  std::vector<std::string> keys;
  auto parsed = parse_lan_message_json(text);
  EXPECT_TRUE(parsed.ok() && parsed->is_object()) << text;
  if (parsed.ok() && parsed->is_object())
    for (const auto& [key, value] : parsed->as_object()) {
      keys.push_back(key);
      EXPECT_FALSE(value.is_null()) << key << " written as null in " << text;
    }
  return keys;
}

TEST(SyncChangeJson, EveryCombinationOfPartsRoundTripsWithOnlyThePresentKeys) {
  // Bit i sets part i; the favourite takes its three states on top.
  constexpr int kParts = 10;
  const SyncRecordKind kinds[] = {SyncRecordKind::Ocr, SyncRecordKind::PasteText, SyncRecordKind::PasteImage,
                                  SyncRecordKind::PathFile};
  const std::optional<bool> favorites[] = {std::nullopt, false, true};
  for (int mask = 0; mask < (1 << kParts); ++mask) {
    for (const auto& favorite : favorites) {
      auto has = [&](int part) { return (mask >> part & 1) != 0; };
      SyncChange c = change_minimal("k:" + std::to_string(mask), kinds[mask % 4], has(2));
      std::vector<std::string> keys;
      if (has(0)) c.collected = true, keys.push_back("collected");
      if (has(1)) c.organization = change_sample_organization(), keys.push_back("organization");
      keys.insert(keys.end(), {"key", "recordKind", "created"});
      if (has(3)) c.timestamp = -5 - mask, keys.push_back("timestamp");
      if (has(4)) c.content = change_sample_content(), keys.push_back("content");
      if (has(5)) c.text = mask % 3 ? "t\u00e9\"\n" : "", keys.push_back("text");
      if (has(6)) c.image = change_sample_image(), keys.push_back("image");
      if (favorite) c.favorite = favorite, keys.push_back("favorite");
      if (has(7)) c.annotation = change_sample_annotation(mask % 2 == 0), keys.push_back("annotation");
      if (has(8)) c.file = change_sample_file(), keys.push_back("file");
      if (has(9)) c.group = change_sample_group(mask % 3 == 0), keys.push_back("group");

      std::string written;
      write_sync_change(written, c);
      ASSERT_EQ(change_written_keys(written), keys) << written;
      auto read = read_sync_change_text(written);
      ASSERT_TRUE(read.ok()) << written << ": " << change_decode_error<SyncChange>(written);
      ASSERT_EQ(*read, c) << written;
    }
  }
}

TEST(SyncChangeJson, WritesCompactBytesInTableOrder) {
  SyncChange paste = change_minimal("paste:1", SyncRecordKind::PasteText, true);
  paste.collected = true;
  paste.timestamp = -5;
  paste.text = "hi \"x\"";
  paste.favorite = false;
  SyncChange organised = change_minimal("path:2", SyncRecordKind::PathFile);
  organised.organization = SyncOrganization{};
  organised.organization->selected = false;
  organised.favorite = true;
  SyncChange imaged = change_minimal("ocr:3", SyncRecordKind::Ocr, true);
  imaged.timestamp = 1700000000000;
  imaged.image = change_sample_image();
  struct Case {
    SyncChange change;
    std::string text;
  } cases[] = {
      {change_minimal(), R"({"key":"ocr:1","recordKind":"ocr","created":false})"},
      {paste,
       R"({"collected":true,"key":"paste:1","recordKind":"paste_text","created":true,"timestamp":-5,"text":"hi \"x\"","favorite":false})"},
      {organised, R"({"organization":{"selected":false},"key":"path:2","recordKind":"path_file","created":false,"favorite":true})"},
      {imaged, R"({"key":"ocr:3","recordKind":"ocr","created":true,"timestamp":1700000000000,"image":)" +
                   json::encode_text(change_sample_image()) + "}"},
  };
  for (const auto& c : cases) {
    std::string out = "[";  // appended to what is already written
    write_sync_change(out, c.change);
    EXPECT_EQ(out, "[" + c.text);
  }
}

TEST(SyncChangeJson, ReadsNullAsAbsenceForOptionalsOnly) {
  const SyncChange minimal = change_minimal();
  const std::string head = R"({"key":"ocr:1","recordKind":"ocr","created":false)";
  for (const char* key : {"organization", "timestamp", "content", "text", "image", "favorite", "annotation", "file",
                          "group"}) {
    const std::string text = head + ",\"" + key + "\":null}";
    auto read = read_sync_change_text(text);
    ASSERT_TRUE(read.ok()) << text;
    EXPECT_EQ(*read, minimal) << text;
  }
  auto keys_any_order = read_sync_change_text(R"({"created":false,"recordKind":"ocr","key":"ocr:1"})");
  ASSERT_TRUE(keys_any_order.ok());
  EXPECT_EQ(*keys_any_order, minimal);
  EXPECT_FALSE(keys_any_order->collected);
}

TEST(SyncChangeJson, RefusesEveryMalformedChange) {
  const std::string head = R"({"key":"ocr:1","recordKind":"ocr","created":false)";
  struct Case {
    std::string text;
    const char* reason;  // a part of the reader's description
  } cases[] = {
      {head + R"(,"collected":null})", "invalid type: null, expected a boolean"},
      {R"({"key":"ocr:1","recordKind":"ocr","created":null})", "invalid type: null, expected a boolean"},
      {head + R"(,"collected":"true"})", "expected a boolean"},
      {head + R"(,"favorite":1})", "expected a boolean"},
      {R"({"key":"ocr:1","recordKind":"ocr"})", "missing field `created`"},
      {R"({"recordKind":"ocr","created":false})", "missing field `key`"},
      {R"({"key":"ocr:1","created":false})", "missing field `recordKind`"},
      {R"({})", "missing field `key`"},  // the required keys are looked for in table order
      {R"({"key":null,"recordKind":"ocr","created":false})", "expected a string"},
      {R"({"key":"ocr:1","recordKind":"OCR","created":false})", "unknown variant `OCR`"},
      {R"({"key":"ocr:1","recordKind":"paste","created":false})", "unknown variant `paste`"},
      {R"({"key":"ocr:1","recordKind":"path_ref","created":false})", "unknown variant `path_ref`"},
      {R"({"key":"ocr:1","recordKind":1,"created":false})", "expected string or map"},
      {R"({"key":"ocr:1","recordKind":null,"created":false})", "expected string or map"},
      {head + R"(,"Key":"x"})", "unknown field `Key`"},
      {head + R"(,"sequence":1})", "unknown field `sequence`"},
      {head + R"(,"key":"ocr:2"})", "duplicate field `key`"},
      {head + R"(,"favorite":true,"favorite":null})", "duplicate field `favorite`"},
      {head + R"(,"timestamp":1.5})", "expected i64"},
      {head + R"(,"timestamp":1e12})", "expected i64"},
      {head + R"(,"timestamp":9223372036854775808})", "expected i64"},
      {head + R"(,"timestamp":-9223372036854775809})", "expected i64"},
      {head + R"(,"timestamp":"5"})", "expected i64"},
      {head + R"(,"text":5})", "expected a string"},
      {head + R"(,"image":"aGk="})", "invalid type: string"},
      {R"("ocr:1")", "invalid type: string"},
      {"null", "invalid type: null"},
      {"[true]", "invalid length 1"},
      {R"([false,null,"k","ocr"])", "invalid length 4"},
      {R"([null,null,"k","ocr",true])", "invalid type: null, expected a boolean"},
      {R"([false,null,"k","ocr",true,null,null,null,null,null,null,null,null,null])", "invalid length 14"},
  };
  for (const auto& c : cases) {
    auto read = read_sync_change_text(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error(), kSyncInvalidMessage) << c.text;
    const std::string reason = change_decode_error<SyncChange>(c.text);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.text << ": " << reason;
  }
  for (const char* text : {R"({"key":"ocr:1","recordKind":"ocr","created":false} x)",
                           R"({"key":"ocr:1","recordKind":"ocr","created":false)", ""}) {
    auto read = read_sync_change_text(text);
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.error(), kSyncInvalidMessage) << text;
  }
}

TEST(SyncChangeJson, IntegerEdgesAndThePositionalForm) {
  struct Case {
    std::string text;
    SyncChange expected;
  } cases[] = {
      {R"([false,null,"k","ocr",true])", change_minimal("k", SyncRecordKind::Ocr, true)},
      {R"([true,null,"k","path_file",false,null,null,null,null,null,null,null,null])", [] {
         SyncChange c = change_minimal("k", SyncRecordKind::PathFile);
         c.collected = true;
         return c;
       }()},
      {R"([false,null,"k","paste_text",false,-1,null,"t"])", [] {
         SyncChange c = change_minimal("k", SyncRecordKind::PasteText);
         c.timestamp = -1;
         c.text = "t";
         return c;
       }()},
      {R"({"key":"k","recordKind":"ocr","created":false,"timestamp":-9223372036854775808})", [] {
         SyncChange c = change_minimal("k");
         c.timestamp = std::numeric_limits<std::int64_t>::min();
         return c;
       }()},
      {R"({"key":"k","recordKind":"ocr","created":false,"timestamp":9223372036854775807})", [] {
         SyncChange c = change_minimal("k");
         c.timestamp = std::numeric_limits<std::int64_t>::max();
         return c;
       }()},
  };
  for (const auto& c : cases) {
    auto read = read_sync_change_text(c.text);
    ASSERT_TRUE(read.ok()) << c.text << ": " << change_decode_error<SyncChange>(c.text);
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

TEST(SyncChangeJson, RecordKindNamesAndTheOneKeyObject) {
  struct Named {
    SyncRecordKind kind;
    const char* name;
  } names[] = {{SyncRecordKind::Ocr, "ocr"},
               {SyncRecordKind::PasteText, "paste_text"},
               {SyncRecordKind::PasteImage, "paste_image"},
               {SyncRecordKind::PathFile, "path_file"}};
  for (const auto& n : names) {
    EXPECT_EQ(sync_record_kind_name(n.kind), n.name);
    EXPECT_EQ(json::encode_text(n.kind), "\"" + std::string(n.name) + "\"");
    for (const std::string& text :
         {"\"" + std::string(n.name) + "\"", "{\"" + std::string(n.name) + "\":null}",
          "{\"" + std::string(n.name) + "\":{}}"}) {
      auto read = read_sync_record_kind(*parse_lan_message_json(text));
      ASSERT_TRUE(read.ok()) << text;
      EXPECT_EQ(*read, n.kind) << text;
    }
  }
  // Inside a change too.
  auto in_change = read_sync_change_text(R"({"key":"k","recordKind":{"paste_image":{}},"created":false})");
  ASSERT_TRUE(in_change.ok());
  EXPECT_EQ(in_change->record_kind, SyncRecordKind::PasteImage);

  for (const char* text : {R"("Ocr")", R"("paste")", R"("")", "0", "null", "[]", "{}", R"({"ocr":null,"paste_text":null})",
                           R"({"ocr":null,"ocr":null})", R"({"ocr":{"a":1}})", R"({"ocr":true})", R"({"OCR":null})"})
    EXPECT_FALSE(read_sync_record_kind(*parse_lan_message_json(text)).ok()) << text;
}

TEST(SyncChangeJson, ListsKeepOrderAndFailWhole) {
  auto empty = read_sync_changes(*parse_lan_message_json("[]"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  std::string hundred = "[";
  for (int i = 0; i < 100; ++i)
    hundred += (i ? "," : "") + std::string(R"({"key":"k)") + std::to_string(i) + R"(","recordKind":"ocr","created":false})";
  auto listed = read_sync_changes(*parse_lan_message_json(hundred + "]"));
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 100u);
  EXPECT_EQ((*listed)[0].key, "k0");
  EXPECT_EQ((*listed)[99].key, "k99");

  const std::string one_bad = hundred + R"(,{"key":"x","recordKind":"ocr","created":null}])";
  for (const std::string& text : {one_bad, std::string("null"), std::string(R"({"key":"k"})")})
    EXPECT_FALSE(read_sync_changes(*parse_lan_message_json(text)).ok()) << text.substr(0, 40);
}

TEST(SyncEventJson, OneTimeAlwaysWrittenAndDefaultsToFalse) {
  const std::string change = R"({"key":"ocr:1","recordKind":"ocr","created":false})";
  const SyncEvent plain{7, change_minimal(), false};
  const SyncEvent once{std::numeric_limits<std::uint64_t>::max(), change_minimal(), true};
  EXPECT_EQ(json::encode_text(plain), R"({"sequence":7,"change":)" + change + R"(,"oneTime":false})");
  EXPECT_EQ(json::encode_text(once), R"({"sequence":18446744073709551615,"change":)" + change + R"(,"oneTime":true})");

  struct Case {
    std::string text;
    std::optional<SyncEvent> expected;  // none: refused
  } cases[] = {
      {R"({"sequence":7,"change":)" + change + "}", plain},
      {R"({"change":)" + change + R"(,"oneTime":false,"sequence":7})", plain},
      {R"({"sequence":18446744073709551615,"change":)" + change + R"(,"oneTime":true})", once},
      {"[7," + change + "]", plain},
      {"[18446744073709551615," + change + ",true]", once},
      {R"({"sequence":7,"change":)" + change + R"(,"oneTime":null})", std::nullopt},
      {R"({"sequence":-1,"change":)" + change + "}", std::nullopt},
      {R"({"sequence":1.5,"change":)" + change + "}", std::nullopt},
      {R"({"sequence":18446744073709551616,"change":)" + change + "}", std::nullopt},
      {R"({"sequence":null,"change":)" + change + "}", std::nullopt},
      {R"({"change":)" + change + "}", std::nullopt},
      {R"({"sequence":7})", std::nullopt},
      {R"({"sequence":7,"change":null})", std::nullopt},
      {R"({"sequence":7,"change":{"key":"k","recordKind":"ocr"}})", std::nullopt},
      {R"({"sequence":7,"sequence":8,"change":)" + change + "}", std::nullopt},
      {R"({"sequence":7,"change":)" + change + R"(,"once":true})", std::nullopt},
      {"[7]", std::nullopt},
      {"[7," + change + ",false,1]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = json::decode<SyncEvent>(*parse_lan_message_json(c.text));
    ASSERT_EQ(read.ok(), c.expected.has_value()) << c.text;
    if (c.expected) EXPECT_EQ(*read, *c.expected) << c.text;
  }
}

TEST(SyncEventJson, EventsEntryAndList) {
  std::string taken;
  auto collect = [&](std::string_view bytes) -> Status<> {
    taken.append(bytes);
    return ok_status();
  };
  ASSERT_TRUE(write_sync_events(collect, {}).ok());
  EXPECT_EQ(taken, R"("events":[])");

  SyncChange favourite = change_minimal("ocr:2");
  favourite.favorite = false;
  const std::vector<SyncEvent> events = {{1, change_minimal(), true}, {2, favourite, false}};
  taken.clear();
  ASSERT_TRUE(write_sync_events(collect, events).ok());
  EXPECT_EQ(taken, R"("events":[{"sequence":1,"change":{"key":"ocr:1","recordKind":"ocr","created":false},"oneTime":true},)"
                   R"({"sequence":2,"change":{"key":"ocr:2","recordKind":"ocr","created":false,"favorite":false},"oneTime":false}])");

  auto read = read_sync_events(*parse_lan_message_json(taken.substr(std::string_view(R"("events":)").size())));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, events);
  auto none = read_sync_events(*parse_lan_message_json("[]"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(read_sync_events(*parse_lan_message_json("null")).ok());
  EXPECT_FALSE(read_sync_events(*parse_lan_message_json("{}")).ok());

  auto full = [](std::string_view) -> Status<> { return err(std::string(kSyncMessageTooLarge)); };
  auto refused = write_sync_events(full, events);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kSyncMessageTooLarge);
}

}  // namespace
}  // namespace tova::lan_sync
