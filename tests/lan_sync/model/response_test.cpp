/*
 * Checks the JSON form of sync responses against one fully filled sample: written text is compared
 * byte for byte, then cut, extended or retyped and given to the reader. Four members are optional
 * to the reader, but the writer omits only three of them when absent and always gives `error`, as
 * null if need be. The bytes of a file reply travel as an attachment beside the JSON, which ties
 * the reading of that attachment to the reply and error members. Helpers build the unchanging end
 * of the object once, so the tests vary only what comes before it.
 */
#include "lan_sync/model/response.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "lan_sync/codes.h"
#include "lan_sync/model/request.h"

namespace tova::lan_sync {
namespace {

SyncScope response_paste_scope() {
  SyncScope scope;
  scope.paste = true;
  scope.paste_text = true;
  return scope;
}

SyncEvent response_paste_event() {
  SyncEvent event;
  event.sequence = 4;
  event.change.key = "paste:a1";
  event.change.record_kind = SyncRecordKind::PasteText;
  event.change.created = true;
  event.change.timestamp = 1700000000000;
  event.change.text = "hi";
  event.one_time = true;
  return event;
}

// Every member set (the file reply without data, so the JSON alone describes it).
Response response_busy_response() {
  Response r;
  r.live_cursor = 12;
  r.live_texts = {LiveText{9, "hello \"you\"", "p2", "Laptop"}};
  // Of the two receipts one has no error and one has, so both null and text are covered. The
  // second one is also what the table of objects reaches for.
  r.file_reply =
      FileReply{5, {{"p2", 100, true, std::nullopt}, {"p3", 0, false, "SYNC_FILE_INVALID"}}, true, false, {}};
  // Fine next to a file reply without data, but raw bytes are refused when an error is set; tests
  // that fill in data and read it back have to reset this first.
  r.error = "SYNC_INVALID_DATA";
  r.peer_id = "p1";
  r.coordinator_peer_id = "p0";
  r.cursor = 33;
  r.interval_seconds = 4294967295u;
  r.scope = response_paste_scope();
  r.peers = {{"p0", "Desk"}, {"p1", "Laptop"}};
  r.events = {response_paste_event()};
  return r;
}

// The writer hands out the text in pieces, which are joined here. The result is the whole entry,
// key included, so it can be set straight after a comma.
std::string response_events_entry(const std::vector<SyncEvent>& events) {
  std::string out;
  auto status = write_sync_events(
      [&](std::string_view s) {
        out += s;
        return ok_status();
      },
      events);
  EXPECT_TRUE(status);
  return out;
}

// The seven members the host always writes after `error`, as response_written for response_busy_response().
std::string response_busy_tail() {
  // Has no braces and no comma at either end; callers put these around it. Scope and events come
  // from their own encoders, so only the other members are pinned as literal text.
  return R"("peerId":"p1","coordinatorPeerId":"p0","cursor":33,"intervalSeconds":4294967295,"scope":)" +
         json::encode_text(response_paste_scope()) +
         R"(,"peers":[{"id":"p0","name":"Desk"},{"id":"p1","name":"Laptop"}],)" +
         response_events_entry({response_paste_event()});
}

std::string response_written(const Response& response) {
  auto text = write_sync_response_json(response);
  EXPECT_TRUE(text) << (text ? "" : text.error());
  return text ? text->json : std::string();
}

// No attachment at all, which is not the same as an empty one.
Result<Response> response_read_json(const std::string& text) { return read_sync_response_json(text, std::nullopt); }

void response_expect_refused(const std::string& text) {
  auto read = response_read_json(text);
  ASSERT_FALSE(read) << text;
  EXPECT_EQ(read.error(), kSyncInvalidMessage) << text;
}

TEST(ResponseWriting, KeysInDeclaredOrderByteExact) {
  EXPECT_EQ(response_written(response_busy_response()),
            R"({"liveCursor":12,"liveTexts":[{"version":9,"text":"hello \"you\"","sourcePeerId":"p2",)"
            R"("sourceName":"Laptop"}],"fileReply":{"offset":5,"receipts":[{"peerId":"p2","bytes":100,)"
            R"("complete":true,"error":null},{"peerId":"p3","bytes":0,"complete":false,)"
            R"("error":"SYNC_FILE_INVALID"}],"paused":true,"cancelled":false},"error":"SYNC_INVALID_DATA",)" +
                response_busy_tail() + "}");

  // Without the three optional members: eight keys, `error` first and null.
  Response plain = response_busy_response();
  // Clearing the list is how live texts are made absent: an empty list is left out instead of
  // being written as [].
  plain.live_cursor.reset();
  plain.live_texts.clear();
  plain.file_reply.reset();
  plain.error.reset();
  EXPECT_EQ(response_written(plain), R"({"error":null,)" + response_busy_tail() + "}");
  // A live cursor of 0 is present, not absent.
  plain.live_cursor = 0;
  EXPECT_EQ(response_written(plain), R"({"liveCursor":0,"error":null,)" + response_busy_tail() + "}");
}

TEST(ResponseWriting, EveryAbsentCombinationRoundTrips) {
  const std::vector<std::string> tail_keys = {
      "peerId", "coordinatorPeerId", "cursor", "intervalSeconds", "scope", "peers", "events"};
  // Each bit keeps one member: 1 the cursor, 2 the texts, 4 the file reply, 8 the error. Mask 5
  // keeps cursor and reply, so the keys are liveCursor, fileReply, error and then the seven fixed
  // ones, with error as null.
  for (int mask = 0; mask < 16; ++mask) {
    Response response = response_busy_response();
    if (!(mask & 1)) response.live_cursor.reset();
    if (!(mask & 2)) response.live_texts.clear();
    if (!(mask & 4)) response.file_reply.reset();
    if (!(mask & 8)) response.error.reset();
    std::vector<std::string> expected_keys;
    if (mask & 1) expected_keys.push_back("liveCursor");
    if (mask & 2) expected_keys.push_back("liveTexts");
    if (mask & 4) expected_keys.push_back("fileReply");
    // Not tied to its bit, because the key is there even when no error is set; the bit decides
    // only whether its value is null.
    expected_keys.push_back("error");
    expected_keys.insert(expected_keys.end(), tail_keys.begin(), tail_keys.end());

    auto text = write_sync_response_json(response);
    ASSERT_TRUE(text) << mask;
    EXPECT_FALSE(text->attachment) << "no data, no attachment";
    auto parsed = json::parse(text->json);
    ASSERT_TRUE(parsed);
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed->as_object()) keys.push_back(key);
    EXPECT_EQ(keys, expected_keys) << text->json;
    EXPECT_EQ(parsed->as_object().find("error")->is_null(), !(mask & 8));

    auto read = response_read_json(text->json);
    ASSERT_TRUE(read) << text->json;
    EXPECT_EQ(*read, response) << text->json;
    auto from_value = sync_response_from_content(*parsed);
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, response);
  }
}

TEST(ResponseWriting, FileReplyDataTravelsAsTheAttachment) {
  Response response = response_busy_response();
  // Needed for the read further down, which would refuse bytes together with an error.
  response.error.reset();
  response.file_reply->data = {0, 1, 2, 255};
  auto text = write_sync_response_json(response);
  ASSERT_TRUE(text);
  ASSERT_TRUE(text->attachment);
  // Same address, so the attachment is a view into the response, which must live as long as the
  // text is in use.
  EXPECT_EQ(text->attachment->data(), response.file_reply->data.data());
  EXPECT_EQ(text->attachment->size(), 4u);
  // The JSON must not depend on the data in any way; a copy with the data cleared gives the text
  // to compare with.
  EXPECT_EQ(text->json, response_written([&] {
              Response without = response;
              without.file_reply->data.clear();
              return without;
            }()));
  // The attachment is what puts the bytes back into the file reply, so here the comparison covers
  // the data as well.
  auto read = read_sync_response_json(text->json, *text->attachment);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, response);

  response.file_reply->data.assign(kMaxFrameAttachmentSize, 9);
  auto at_limit = write_sync_response_json(response);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->attachment->size(), kMaxFrameAttachmentSize);
  // One byte past the limit, which gives the file error rather than the one for a message that is
  // too large.
  response.file_reply->data.push_back(9);
  auto over = write_sync_response_json(response);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kSyncFileInvalid);
}

TEST(ResponseWriting, JsonBudgetLeavesRoomForTheAttachment) {
  Response response = response_busy_response();
  response.error.reset();
  response.file_reply->data.assign(kMaxFrameAttachmentSize, 1);
  const std::size_t budget = kSyncWriterJsonBudget - kMaxFrameAttachmentSize;
  // Emptied before measuring, so that the padding that follows adds exactly the bytes still
  // lacking, one for each c. The data stays in place while measuring but adds nothing to the JSON
  // size.
  response.coordinator_peer_id.clear();
  const std::size_t base = response_written(response).size();
  response.coordinator_peer_id.assign(budget - base, 'c');
  auto fit = write_sync_response_json(response);
  ASSERT_TRUE(fit);
  EXPECT_EQ(fit->json.size(), 74'973'095u);

  // A single byte past the budget is enough to be refused.
  response.coordinator_peer_id.push_back('c');
  auto over = write_sync_response_json(response);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kSyncMessageTooLarge);
}

// The required members only, in the host's order.
std::string response_required_only() { return "{" + response_busy_tail() + "}"; }

TEST(ResponseReading, RequiredMembersAloneAndNullOptionals) {
  // `liveTexts` differs from the other optional members: it may be left out or empty, but not
  // null. In the last case the interval is 2^32, one more than a u32 holds.
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {response_required_only(), true},
      {R"({"liveCursor":null,"fileReply":null,"error":null,)" + response_busy_tail() + "}", true},
      {R"({"liveTexts":[],)" + response_busy_tail() + "}", true},
      {R"({"liveTexts":null,)" + response_busy_tail() + "}", false},
      {R"({"intervalSeconds":4294967296,"peerId":"p1","coordinatorPeerId":"p0","cursor":33,"scope":)" +
           json::encode_text(response_paste_scope()) + R"(,"peers":[],"events":[]})",
       false},
  };
  // One expected value serves all accepted cases, since a missing member, a null and an empty list
  // of texts read the same.
  Response expected = response_busy_response();
  expected.live_cursor.reset();
  expected.live_texts.clear();
  expected.file_reply.reset();
  expected.error.reset();
  for (const auto& c : cases) {
    auto read = response_read_json(c.text);
    ASSERT_EQ(read.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*read, expected) << c.text;
    } else {
      EXPECT_EQ(read.error(), kSyncInvalidMessage);
    }
  }
}

// Every object of a busy response: how to reach it, and its optional keys.
struct ResponseObjectRow {
  const char* name;
  // Gives a pointer into the value passed in, so a test calls it on its own copy to change it, and
  // the pointer is good only while that copy lives.
  json::Object* (*reach)(json::Value&);
  std::set<std::string> optional_keys;
};

json::Object* response_nth_element_object(json::Value& root, const char* key, std::size_t n) {
  // Nothing is checked on the way: the key must exist and the list must have more than `n`
  // elements, which the written busy response provides.
  return &root.as_object().find(key)->as_array()[n].as_object();
}

const std::vector<ResponseObjectRow>& response_object_rows() {
  // The order matters, because EveryMemberOfEveryObjectIsChecked picks the file reply as row 2 and
  // the receipt as row 3.
  static const std::vector<ResponseObjectRow> rows = {
      {"Response", [](json::Value& v) { return &v.as_object(); }, {"liveCursor", "liveTexts", "fileReply", "error"}},
      {"LiveText", [](json::Value& v) { return response_nth_element_object(v, "liveTexts", 0); }, {}},
      {"FileReply",
       [](json::Value& v) { return &v.as_object().find("fileReply")->as_object(); },
       {"paused", "cancelled"}},
      {"FileReceipt",
       [](json::Value& v) {
         // Takes the second receipt, the one with an error, so leaving out that key really removes
         // a value.
         return &v.as_object().find("fileReply")->as_object().find("receipts")->as_array()[1].as_object();
       },
       {"error"}},
      {"PeerInfo", [](json::Value& v) { return response_nth_element_object(v, "peers", 1); }, {}},
  };
  return rows;
}

TEST(ResponseReading, EveryMemberOfEveryObjectIsChecked) {
  const std::string text = response_written(response_busy_response());
  auto root = json::parse(text);
  ASSERT_TRUE(root);
  for (const auto& row : response_object_rows()) {
    SCOPED_TRACE(row.name);
    {
      json::Value changed = *root;
      // Unknown keys are refused at every level in the table, not only at the top.
      row.reach(changed)->append("extra", json::Value(true));
      response_expect_refused(json::to_compact(changed));
    }
    const json::Object keys = *row.reach(*root);
    for (const auto& [key, value] : keys) {
      SCOPED_TRACE(key);
      json::Value missing = *root;
      row.reach(missing)->erase(key);
      auto read = response_read_json(json::to_compact(missing));
      // Leaving a key out may succeed only where the row lists it as optional, and then it has to.
      EXPECT_EQ(read.ok(), row.optional_keys.count(key) == 1);
      // The empty object is wrong even for `fileReply` and `scope`, which do hold objects: their
      // own required members are missing.
      for (const json::Value& wrong : {json::Value(-1), json::Value(1.5), json::Value(json::Object{})}) {
        json::Value changed = *root;
        row.reach(changed)->set(key, wrong);
        response_expect_refused(json::to_compact(changed));
      }
    }
  }
  // Optional flags and the receipt's error default when left out.
  json::Value defaults = *root;
  // In the sample `paused` is true and the second receipt has an error, so the false and the empty
  // error seen below can only be defaults.
  response_object_rows()[2].reach(defaults)->erase("paused");
  response_object_rows()[3].reach(defaults)->erase("error");
  auto read = response_read_json(json::to_compact(defaults));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->file_reply->paused);
  EXPECT_FALSE(read->file_reply->receipts[1].error);
}

TEST(ResponseReading, RepeatedKeysAtAnyLevel) {
  const std::string text = response_written(response_busy_response());
  // Each pair is a fragment of the written text and the same fragment with its first key repeated.
  // The brace or comma at the ends picks the intended place, as {"peerId":"p2", is found only in a
  // receipt. The error repeats with a different value and is refused just the same.
  const std::pair<const char*, const char*> repeats[] = {
      {R"("peerId":"p1",)", R"("peerId":"p1","peerId":"p1",)"},
      {R"("error":"SYNC_INVALID_DATA",)", R"("error":"SYNC_INVALID_DATA","error":null,)"},
      {R"({"id":"p0",)", R"({"id":"p0","id":"p0",)"},
      {R"("paused":true,)", R"("paused":true,"paused":true,)"},
      {R"({"version":9,)", R"({"version":9,"version":9,)"},
      {R"({"peerId":"p2",)", R"({"peerId":"p2","peerId":"p2",)"},
  };
  for (const auto& [once, twice] : repeats) {
    std::string changed = text;
    const auto at = changed.find(once);
    // Without this, a fragment that is no longer in the text would make the replacement
    // meaningless.
    ASSERT_NE(at, std::string::npos) << once;
    changed.replace(at, std::string(once).size(), twice);
    response_expect_refused(changed);
  }
}

TEST(ResponseReading, ArrayForms) {
  const Response busy = response_busy_response();
  auto value = json::parse(response_written(busy));
  ASSERT_TRUE(value);
  json::Array whole;
  for (const auto& [key, member] : value->as_object()) whole.push_back(member);
  // Three optional members, `error` and the seven that follow it. By position all eleven are
  // needed, so ten are refused below, and so are twelve.
  ASSERT_EQ(whole.size(), 11u);
  auto read = response_read_json(json::to_compact(json::Value(whole)));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, busy);

  json::Array short_one(whole.begin(), whole.end() - 1);
  response_expect_refused(json::to_compact(json::Value(short_one)));
  json::Array long_one = whole;
  long_one.push_back(json::Value(nullptr));
  response_expect_refused(json::to_compact(json::Value(long_one)));

  // Nested members by position: the file reply may leave off its two flags, the others nothing.
  const std::string base = response_required_only();
  // The first character of `base` is its opening brace, which is dropped because the new text
  // brings its own.
  const auto with_reply = [&](const std::string& reply) { return R"({"fileReply":)" + reply + "," + base.substr(1); };
  // A receipt's `error` is optional as a key but not as a place: three elements are too few and
  // null has to be given. In a file reply only places at the end can be left off, so `cancelled`
  // cannot be given without `paused`.
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {with_reply(R"([5,[]])"), true},
      {with_reply(R"([5,[],true])"), true},
      {with_reply(R"([5,[],true,true])"), true},
      {with_reply(R"([5])"), false},
      {with_reply(R"([5,[],true,true,1])"), false},
      {with_reply(R"([5,[["p2",3,true,null]]])"), true},
      {with_reply(R"([5,[["p2",3,true]]])"), false},
      {with_reply(R"([5,[["p2",3,true,null,1]]])"), false},
      {R"({"liveTexts":[[1,"t","p2","L"]],)" + base.substr(1), true},
      {R"({"liveTexts":[[1,"t","p2"]],)" + base.substr(1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(response_read_json(c.text).ok(), c.ok) << c.text;
  // A single flag fills `paused`, the first of the two, and leaves `cancelled` at false.
  auto flags = response_read_json(with_reply(R"([5,[["p2",3,true,"SYNC_X"]],true])"));
  ASSERT_TRUE(flags);
  EXPECT_EQ(*flags->file_reply, (FileReply{5, {{"p2", 3, true, "SYNC_X"}}, true, false, {}}));
  auto texts = response_read_json(R"({"liveTexts":[[1,"t","p2","L"]],)" + base.substr(1));
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->live_texts, (std::vector<LiveText>{{1, "t", "p2", "L"}}));
}

TEST(ResponseRekey, TravelsOnlyInTheObjectFormAfterEveryOtherKey) {
  Response answer = response_busy_response();
  answer.rekey = SyncRekey{"host-device", "0123456789abcdef01234567", "c2VhbGVk"};
  const std::string written = response_written(answer);
  const std::string tail = R"(,"rekey":{"device":"host-device","nonce":"0123456789abcdef01234567","sealed":"c2VhbGVk"}})";
  // Keeps the subtraction below from wrapping if the text were shorter than the expected end.
  ASSERT_GE(written.size(), tail.size());
  EXPECT_EQ(written.substr(written.size() - tail.size()), tail);
  auto read = response_read_json(written);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, answer);

  // The array form keeps its eleven places and never carries it.
  json::Array whole;
  auto value = json::parse(response_written(response_busy_response()));
  ASSERT_TRUE(value);
  for (const auto& [key, member] : value->as_object()) whole.push_back(member);
  json::Array with_rekey = whole;
  // The value is well formed, so it is the twelfth place itself that gets refused.
  with_rekey.push_back(json::parse(R"({"device":"d","nonce":"00","sealed":""})").value());
  response_expect_refused(json::to_compact(json::Value(with_rekey)));

  const std::string base = response_required_only();
  // A missing member, an unknown one, and a text where an object belongs.
  for (const char* bad : {R"({"device":"d","nonce":"00"})", R"({"device":"d","nonce":"00","sealed":"","x":1})",
                          R"("sealed")"})
    response_expect_refused(base.substr(0, base.size() - 1) + R"(,"rekey":)" + bad + "}");
}

TEST(ResponseReading, RawBytesNeedAFileReplyAndNoError) {
  const std::vector<std::uint8_t> bytes(100, 0xab);
  const std::string base = response_required_only().substr(1);
  // Bytes have a place only if the file reply is there and the error is absent or null. The first
  // two cases fail for want of a reply, the last because of its error.
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"fileReply":null,"error":null,)" + base, false},
      {"{" + base, false},
      {R"({"fileReply":{"offset":0,"receipts":[]},"error":null,)" + base, true},
      {R"({"fileReply":{"offset":0,"receipts":[]},)" + base, true},
      {R"({"fileReply":{"offset":0,"receipts":[]},"error":"SYNC_FILE_UNAVAILABLE",)" + base, false},
  };
  for (const auto& c : cases) {
    auto read = read_sync_response_json(c.text, std::span<const std::uint8_t>(bytes));
    ASSERT_EQ(read.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(read->file_reply->data, bytes);
    } else {
      EXPECT_EQ(read.error(), kSyncInvalidMessage);
    }
  }
  // An empty attachment is still an attachment; an oversized one has no place.
  const std::string reply = R"({"fileReply":{"offset":0,"receipts":[]},)" + base;
  // An empty view inside the optional still counts as given, so it needs a file reply like any
  // other; the reply then simply has no data.
  auto empty = read_sync_response_json(reply, std::span<const std::uint8_t>());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->file_reply->data.empty());
  const std::vector<std::uint8_t> too_many(kMaxFrameAttachmentSize + 1, 1);
  EXPECT_FALSE(read_sync_response_json(reply, std::span<const std::uint8_t>(too_many)));
}

TEST(ResponseReading, OneValueOnly) {
  const std::string text = response_required_only();
  // Two values in a row, stray characters after the value, nothing at all, and values that are no
  // complete response, such as an empty array or the whole text wrapped in quotes.
  const std::string refused[] = {
      text + text, text + "x", text + ",", "", "null", "[]", "\"" + text + "\"",
  };
  for (const auto& r : refused) response_expect_refused(r);
  // White space on either side is no second value and is accepted.
  EXPECT_TRUE(response_read_json(" \t\r\n" + text + " \t\r\n"));
}

}  // namespace
}  // namespace tova::lan_sync
