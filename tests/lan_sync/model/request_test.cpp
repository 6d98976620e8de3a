/*
 * Pins the JSON form of sync requests in both directions: the exact text the writer gives, and
 * what the reader takes or refuses. One shared table sets each sample request beside its kind name
 * and expected text; the writing test compares against it, and the reading tests reshape its text
 * (keys reversed, dropped, doubled or mistyped, or the array form) before handing it to the
 * reader. File bytes travel outside the JSON as an attachment, so they are stripped before a
 * comparison. Further tests probe the edges of attachment size, JSON budget, number ranges and
 * nesting depth.
 */
#include "lan_sync/model/request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "lan_sync/codes.h"
#include "lan_sync/model/message_budget.h"

namespace tova::lan_sync {
namespace {

using R = Request;

// Nested objects are request_written by their own types' writers; these fixtures only need them to be
// distinct and to survive a round trip.
SyncChange request_paste_change(const std::string& key, const std::string& text) {
  // The timestamp is a constant, so two calls with the same arguments encode to the same text; the
  // expected strings in the rows rely on that.
  SyncChange change;
  change.key = key;
  change.record_kind = SyncRecordKind::PasteText;
  change.created = true;
  change.timestamp = 1700000000000;
  change.text = text;
  return change;
}

SelectionRule request_pins_rule() {
  SelectionRule rule;
  rule.pins = true;
  rule.tag_names = {"work"};
  return rule;
}

SyncScope request_images_scope() {
  SyncScope scope;
  scope.images = true;
  scope.file_tags = true;
  return scope;
}

ScopePatch request_images_patch() {
  ScopePatch patch;
  patch.images = false;
  patch.selection = request_pins_rule();
  return patch;
}

// Expected texts take nested objects from the nested type's own encoder. A changed layout of
// SyncChange therefore moves both sides of a comparison together, and the rows pin only the
// envelope around it: key names, key order and punctuation.
template <typename T>
std::string request_text_of(const T& value) {
  return json::encode_text(value);
}

// `json` is both the writer's target and the reader's input, so it has to be exact down to key
// order. It never holds attachment bytes.
struct RequestRow {
  std::string kind;
  Request request;
  std::string json;
};

// Every kind once, with the exact text the member writes for it.
const std::vector<RequestRow>& request_rows() {
  // Built on the first call and then shared through a const reference; a test that wants a
  // variation has to copy the request or the object first.
  static const std::vector<RequestRow> rows = [] {
    const SyncChange a = request_paste_change("paste:a1", "first");
    const SyncChange b = request_paste_change("paste:b2", "line\n\"two\"");
    const std::string ab = "[" + request_text_of(a) + "," + request_text_of(b) + "]";
    std::vector<RequestRow> r;
    r.push_back(
        {"set_sending_rule",
         {R::SetSendingRule{"p1", request_pins_rule()}},
         R"({"kind":"set_sending_rule","peer_id":"p1","selection":)" + request_text_of(request_pins_rule()) + "}"});
    r.push_back({"auto_file_reserve",
                 {R::AutoFileReserve{"p1", {a, b}}},
                 R"({"kind":"auto_file_reserve","peer_id":"p1","changes":)" + ab + "}"});
    r.push_back({"auto_file_ready",
                 {R::AutoFileReady{"p1", a}},
                 R"({"kind":"auto_file_ready","peer_id":"p1","change":)" + request_text_of(a) + "}"});
    r.push_back({"auto_file_failed",
                 {R::AutoFileFailed{"p1", "k1", 7}},
                 R"({"kind":"auto_file_failed","peer_id":"p1","key":"k1","selection_generation":7})"});
    r.push_back({"file_control",
                 {R::FileControl{"p1", "k1", true, false}},
                 R"({"kind":"file_control","peer_id":"p1","key":"k1","paused":true,"cancelled":false})"});
    r.push_back({"file_state", {R::FileState{"p1", "k1"}}, R"({"kind":"file_state","peer_id":"p1","key":"k1"})"});
    // The tab and the quotes must come out as the two-character escapes that the raw literal
    // spells out.
    r.push_back({"live_text_update",
                 {R::LiveTextUpdate{"p1", 3, {"t1", "t2"}, "tab\there \"q\""}},
                 R"({"kind":"live_text_update","peer_id":"p1","revision":3,"targets":["t1","t2"],)"
                 R"("text":"tab\there \"q\""})"});
    // 18446744073709551615 is 2^64 - 1, the largest u64. A detour through a double, with its 53
    // bits of precision, would change it.
    r.push_back({"live_text_poll",
                 {R::LiveTextPoll{"p1", 18446744073709551615ull}},
                 R"({"kind":"live_text_poll","peer_id":"p1","cursor":18446744073709551615})"});
    r.push_back({"heartbeat", {R::Heartbeat{"p1"}}, R"({"kind":"heartbeat","peer_id":"p1"})"});
    r.push_back(
        {"file_begin",
         {R::FileBegin{"p1", SyncFile{}, "tk"}},
         R"({"kind":"file_begin","peer_id":"p1","file":)" + request_text_of(SyncFile{}) + R"(,"transfer_key":"tk"})"});
    // The bytes 1, 2, 3 have no key in the expected text, because they leave through the
    // attachment.
    r.push_back({"file_write",
                 {R::FileWrite{"p1", "ab12", 524288, std::nullopt, {1, 2, 3}}},
                 R"({"kind":"file_write","peer_id":"p1","sha256":"ab12","offset":524288,"transfer_key":null})"});
    r.push_back(
        {"file_read", {R::FileRead{"p1", "k1", 0}}, R"({"kind":"file_read","peer_id":"p1","key":"k1","offset":0})"});
    r.push_back(
        {"file_received", {R::FileReceived{"p1", "k1"}}, R"({"kind":"file_received","peer_id":"p1","key":"k1"})"});
    r.push_back({"file_failed",
                 {R::FileFailed{"p1", "k1", "SYNC_FILE_INVALID"}},
                 R"({"kind":"file_failed","peer_id":"p1","key":"k1","error":"SYNC_FILE_INVALID"})"});
    r.push_back({"file_status", {R::FileStatus{"p1", "k1"}}, R"({"kind":"file_status","peer_id":"p1","key":"k1"})"});
    r.push_back({"join", {R::Join{"Büro Mac"}}, "{\"kind\":\"join\",\"name\":\"B\xC3\xBCro Mac\"}"});
    r.push_back({"resume_join",
                 {R::ResumeJoin{"Desk", "d1", "p1", {{"a1", SyncRecordKind::PasteText}, {"b2", SyncRecordKind::Ocr}}}},
                 R"({"kind":"resume_join","name":"Desk","device_id":"d1","peer_id":"p1",)"
                 R"("known":[["a1","paste_text"],["b2","ocr"]]})"});
    r.push_back({"join_approved",
                 {R::JoinApproved{"Desk", request_images_scope(), {{"p2", "Laptop"}, {"p3", "Tower"}}}},
                 R"({"kind":"join_approved","name":"Desk","scope":)" + request_text_of(request_images_scope()) +
                     R"(,"members":[{"id":"p2","name":"Laptop"},{"id":"p3","name":"Tower"}]})"});
    r.push_back({"exchange_partial",
                 {R::ExchangePartial{"p1", 4, 9, {b}}},
                 R"({"kind":"exchange_partial","peer_id":"p1","sequence":4,"cursor":9,"changes":[)" +
                     request_text_of(b) + "]}"});
    // Both optional fields are filled, the interval with 4294967295, the largest u32. The empty
    // list of changes must give [] and not null.
    r.push_back({"exchange",
                 {R::Exchange{"p1", 5, 10, {}, 4294967295u, request_images_patch()}},
                 R"({"kind":"exchange","peer_id":"p1","sequence":5,"cursor":10,"changes":[],)"
                 R"("interval_seconds":4294967295,"scope":)" +
                     request_text_of(request_images_patch()) + "}"});
    r.push_back({"transfer",
                 {R::Transfer{"p1", {"p2"}, a}},
                 R"({"kind":"transfer","peer_id":"p1","targets":["p2"],"change":)" + request_text_of(a) + "}"});
    r.push_back({"leave", {R::Leave{"p1"}}, R"({"kind":"leave","peer_id":"p1"})"});
    r.push_back({"ledger_read",
                 {R::LedgerRead{"p1", {LedgerReadMark{"e1", 7}}}},
                 R"({"kind":"ledger_read","peer_id":"p1","marks":[{"epoch":"e1","after":7}]})"});
    // The entry's last member is false and has no key in the expected text: only key, kind and
    // version are written.
    r.push_back({"ledger_offer",
                 {R::LedgerOffer{"p1", {LedgerEntry{"p1:r1", SyncRecordKind::PasteText, "0123456789abcdef", false}},
                                 {"p2:r2"}}},
                 R"({"kind":"ledger_offer","peer_id":"p1","offers":[{"key":"p1:r1","kind":"paste_text",)"
                 R"("version":"0123456789abcdef"}],"wants":["p2:r2"]})"});
    // This kind has two rows: here `lacking` is absent and written as null, in the next it holds
    // keys while the changes are empty.
    r.push_back({"ledger_records", {R::LedgerRecords{"p1", {a, b}}},
                 R"({"kind":"ledger_records","peer_id":"p1","changes":)" + ab + R"(,"lacking":null})"});
    r.push_back({"ledger_records", {R::LedgerRecords{"p1", {}, std::vector<std::string>{"p2:x", "p3:y"}}},
                 R"({"kind":"ledger_records","peer_id":"p1","changes":[],"lacking":["p2:x","p3:y"]})"});
    return r;
  }();
  return rows;
}

// What the reader gives for a request_written request: the file data comes from the frame, not the JSON.
Request request_without_data(Request request) {
  // Without this the file_write row could never compare equal, since reading the JSON alone leaves
  // the data empty. The request is taken by value, so the shared row keeps its bytes.
  if (auto* write = std::get_if<R::FileWrite>(&request.message)) write->data.clear();
  return request;
}

json::Object request_parsed_object(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? value->as_object() : json::Object{};
}

std::string request_object_text(const json::Object& object) { return json::to_compact(json::Value(object)); }

// A refused write is recorded as a failure and gives an empty string, so the caller goes on
// instead of stopping here.
std::string request_written(const Request& request) {
  auto text = write_sync_request_json(request);
  EXPECT_TRUE(text) << (text ? "" : text.error());
  return text ? text->json : std::string();
}

// One code stands for every reason to refuse a text, so it cannot show which rule was broken; a
// new refused text should break just one. ASSERT leaves only this helper, and a caller's loop goes
// on with its next text.
void request_expect_refused(const std::string& text) {
  auto read = read_sync_request(text);
  ASSERT_FALSE(read) << text;
  EXPECT_EQ(read.error(), kSyncInvalidMessage) << text;
}

TEST(RequestWriting, EveryKindByteExactWithItsAttachment) {
  std::set<std::string> kinds;
  for (const auto& row : request_rows()) {
    auto text = write_sync_request_json(row.request);
    ASSERT_TRUE(text) << row.kind;
    EXPECT_EQ(text->json, row.json);
    EXPECT_EQ(sync_request_kind(row.request), row.kind);
    kinds.insert(row.kind);
    if (row.kind == "file_write") {
      ASSERT_TRUE(text->attachment);
      // Held by reference because the next check compares addresses: the attachment must point
      // into this very vector. A request therefore has to outlive the text written from it.
      const auto& data = std::get<R::FileWrite>(row.request.message).data;
      EXPECT_EQ(text->attachment->data(), data.data()) << "the attachment views the request's own bytes";
      EXPECT_EQ(text->attachment->size(), data.size());
    } else {
      EXPECT_FALSE(text->attachment) << row.kind;
    }
  }
  // The tags come from the type's own JSON description, so a kind added there without a row fails
  // here. The 26 rows give 25 names because ledger_records appears twice.
  const auto tags = describe(json::Tag<Request>{}).tags();
  EXPECT_EQ(kinds, std::set<std::string>(tags.begin(), tags.end()));
  EXPECT_EQ(kinds.size(), 25u);
}

TEST(RequestWriting, AbsentOptionalsAreNullAndNeverLeftOut) {
  // A null `json` marks the one case whose expected text contains an encoded SyncFile and so is
  // put together in the loop.
  const struct {
    Request request;
    const char* json;
  } cases[] = {
      {{R::AutoFileFailed{"p1", "k1", std::nullopt}},
       R"({"kind":"auto_file_failed","peer_id":"p1","key":"k1","selection_generation":null})"},
      {{R::FileBegin{"p1", SyncFile{}, std::nullopt}}, nullptr},
      {{R::Exchange{"p1", 0, 0, {}, std::nullopt, std::nullopt}},
       R"({"kind":"exchange","peer_id":"p1","sequence":0,"cursor":0,"changes":[],"interval_seconds":null,"scope":null})"},
      {{R::FileWrite{"p1", "", 0, "tk", {}}},
       R"({"kind":"file_write","peer_id":"p1","sha256":"","offset":0,"transfer_key":"tk"})"},
  };
  for (const auto& c : cases) {
    const std::string text = request_written(c.request);
    if (c.json)
      EXPECT_EQ(text, c.json);
    else
      EXPECT_EQ(text, R"({"kind":"file_begin","peer_id":"p1","file":)" + request_text_of(SyncFile{}) +
                          R"(,"transfer_key":null})");
    // The written nulls must read back as absent optionals. The file_write case has no data, so it
    // compares equal as it is.
    auto read = read_sync_request(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, c.request);
  }
}

TEST(RequestWriting, HeartbeatWithAPeerIdOf32CharactersIs65Bytes) {
  auto text = write_sync_request_json({R::Heartbeat{"0123456789abcdef0123456789abcdef"}});
  ASSERT_TRUE(text);
  EXPECT_EQ(text->json, R"({"kind":"heartbeat","peer_id":"0123456789abcdef0123456789abcdef"})");
  // 31 bytes stand before the id and 2 after it; with 32 characters of id that makes 65.
  EXPECT_EQ(text->json.size(), 65u);
  EXPECT_FALSE(text->attachment);
}

TEST(RequestWriting, FileWriteAttachmentLimit) {
  R::FileWrite at_limit{"p1", "ab", 0, std::nullopt, std::vector<std::uint8_t>(kMaxFrameAttachmentSize, 7)};
  auto accepted = write_sync_request_json({at_limit});
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(accepted->attachment);
  // Only the size is checked: the view refers to the temporary Request made for the call, which no
  // longer exists here.
  EXPECT_EQ(accepted->attachment->size(), 524288u);

  // One byte more, 524289 in all, is refused with the file error, not with the code for a message
  // past the JSON budget.
  R::FileWrite over = at_limit;
  over.data.push_back(7);
  auto refused = write_sync_request_json({over});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kSyncFileInvalid);

  // An empty chunk still travels as an attachment (flag 1).
  auto empty = write_sync_request_json({R::FileWrite{"p1", "ab", 0, std::nullopt, {}}});
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->attachment);
  EXPECT_EQ(empty->attachment->size(), 0u);
}

// A request whose JSON is exactly `json_size` bytes, made by padding the peer id.
template <typename Kind>
Request request_of_json_size(Kind kind, std::size_t json_size) {
  // `kind.peer_id` must come in empty: the padding replaces the id, so a non-empty one would leave
  // the result short by its length. `json_size` must not be below the measured size, or the
  // unsigned subtraction wraps. Each p needs no escape and adds one byte: an empty heartbeat
  // measures 33, so a size of 65 gives an id of 32.
  const std::size_t base = request_written({kind}).size();
  kind.peer_id.assign(json_size - base, 'p');
  return {kind};
}

TEST(RequestWriting, JsonBudgetLeavesRoomForTheAttachment) {
  const R::FileWrite chunk{"", "ab", 0, std::nullopt, std::vector<std::uint8_t>(kMaxFrameAttachmentSize, 1)};
  // The literal pins the sizes themselves, 75,497,383 for the whole budget less 524,288 for a full
  // attachment. The check below fails if their difference changes.
  const std::size_t full_chunk_budget = 74'973'095;
  ASSERT_EQ(full_chunk_budget, kSyncWriterJsonBudget - kMaxFrameAttachmentSize);

  // The limit is inclusive: JSON of exactly `budget` bytes passes, and one byte more is refused.
  const auto check = [](const Request& fit, const Request& over, std::size_t budget) {
    auto accepted = write_sync_request_json(fit);
    ASSERT_TRUE(accepted) << budget;
    EXPECT_EQ(accepted->json.size(), budget);
    auto refused = write_sync_request_json(over);
    ASSERT_FALSE(refused) << budget;
    EXPECT_EQ(refused.error(), kSyncMessageTooLarge);
  };
  check(request_of_json_size(chunk, full_chunk_budget), request_of_json_size(chunk, full_chunk_budget + 1),
        full_chunk_budget);
  // A heartbeat has no attachment, so its JSON may use the whole budget.
  const R::Heartbeat beat{""};
  check(request_of_json_size(beat, kSyncWriterJsonBudget), request_of_json_size(beat, kSyncWriterJsonBudget + 1), kSyncWriterJsonBudget);
}

TEST(RequestWriting, ChangesPastTheBudgetAreRefused) {
  // Three changes of a third of the budget each: the list passes the budget at its third element.
  const std::string third(kSyncWriterJsonBudget / 3, 'x');
  // Integer division makes the three texts 75,497,382 bytes together, one less than the budget;
  // the keys and punctuation around them carry the message past it.
  auto refused = write_sync_request_json(
      {R::Exchange{"p1",
                   1,
                   1,
                   {request_paste_change("paste:a", third), request_paste_change("paste:b", third),
                    request_paste_change("paste:c", third)},
                   std::nullopt,
                   std::nullopt}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kSyncMessageTooLarge);
}

TEST(MessageBudget, ListsStopTakingElementsOnceTheBudgetIsPassed) {
  using Strings = message_budget::BudgetedList<std::string>;
  const std::vector<std::string> list = {"aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc", "dddddddddd"};
  std::string seen;
  // A budget of 20 bytes: "[" and the first element take 13, the second passes the budget.
  auto result = message_budget::write_budgeted_json(kSyncWriterJsonBudget - 20, [&](std::string& out) {
    // The first argument above counts as already used, which leaves 20 bytes. After the second
    // element the text has 26, so the last two are skipped, while the closing bracket is still
    // written and the list stays well formed.
    Strings::append(out, list);
    seen = out;
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kSyncMessageTooLarge);
  EXPECT_EQ(seen, R"(["aaaaaaaaaa","bbbbbbbbbb"])");

  // Outside a budgeted write every element is request_written, and the limit is back afterwards.
  std::string whole;
  Strings::append(whole, list);
  EXPECT_EQ(whole, R"(["aaaaaaaaaa","bbbbbbbbbb","cccccccccc","dddddddddd"])");
}

TEST(RequestReading, EveryKindReadsBackFromEveryForm) {
  for (const auto& row : request_rows()) {
    const Request expected = request_without_data(row.request);
    auto read = read_sync_request(row.json);
    ASSERT_TRUE(read) << row.json;
    EXPECT_EQ(*read, expected) << row.json;

    const json::Object object = request_parsed_object(row.json);
    auto from_value = sync_request_from_content(json::Value(object));
    ASSERT_TRUE(from_value) << row.json;
    EXPECT_EQ(*from_value, expected);

    // `kind` last, the other keys reversed.
    json::Object reversed;
    // Walking from the back puts `kind`, the first key written, last: the leave row becomes
    // {"peer_id":"p1","kind":"leave"}. The reader thus meets the fields before it can know which
    // kind they belong to.
    for (auto it = object.members().rbegin(); it != object.members().rend(); ++it)
      reversed.append(it->first, it->second);
    const std::string kind_last = request_object_text(reversed);
    ASSERT_TRUE(kind_last.ends_with(R"("kind":")" + row.kind + "\"}")) << kind_last;
    auto from_reversed = read_sync_request(kind_last);
    ASSERT_TRUE(from_reversed) << kind_last;
    EXPECT_EQ(*from_reversed, expected);

    // The array form: the kind, then every field in order; with white space around the value.
    json::Array array;
    // Dropping the keys is enough, because absent optionals are written as null and so keep their
    // place. The file_state row becomes ["file_state","p1","k1"].
    for (const auto& [key, value] : object) array.push_back(value);
    const std::string array_text = " \r\n\t" + json::to_compact(json::Value(array)) + "\r\n ";
    auto from_array = read_sync_request(array_text);
    ASSERT_TRUE(from_array) << array_text;
    EXPECT_EQ(*from_array, expected);
  }
}

// Optional fields per kind: the only ones a request may leave out.
bool request_is_optional_field(const std::string& kind, const std::string& key) {
  // `scope` counts only together with its kind, because join_approved has a required field of the
  // same name. The first three names are optional in every kind that has them.
  return key == "selection_generation" || key == "transfer_key" || key == "interval_seconds" ||
         (kind == "exchange" && key == "scope") || (kind == "ledger_records" && key == "lacking");
}

TEST(RequestReading, EveryFieldOfEveryKindIsChecked) {
  for (const auto& row : request_rows()) {
    const json::Object object = request_parsed_object(row.json);
    // A foreign key anywhere, and each of the kind's keys given twice.
    json::Object foreign = object;
    foreign.append("extra", json::Value(nullptr));
    request_expect_refused(request_object_text(foreign));
    for (const auto& [key, value] : object) {
      // The repeat is spliced into the text before the closing brace, giving for example
      // {"kind":"leave","peer_id":"p1","peer_id":"p1"}. Both values are the same, so it is the
      // repetition alone that gets refused.
      std::string twice = row.json;
      twice.insert(twice.size() - 1, ",\"" + key + "\":" + json::to_compact(value));
      request_expect_refused(twice);
      // Missing and mistyped kinds have their own test, TheKindDecidesFirst.
      if (key == "kind") continue;

      // Left out: only an optional field may be, and it then reads as none.
      json::Object missing = object;
      missing.erase(key);
      json::Object nulled = object;
      nulled.set(key, json::Value(nullptr));
      if (request_is_optional_field(row.kind, key)) {
        for (const auto& text : {request_object_text(missing), request_object_text(nulled)}) {
          auto read = read_sync_request(text);
          ASSERT_TRUE(read) << text;
          // Leaving the key out and giving null must mean the same, so both are written back with
          // an explicit null in the field's usual place.
          EXPECT_EQ(request_written(*read), request_object_text(nulled));
        }
      } else {
        request_expect_refused(request_object_text(missing));
        request_expect_refused(request_object_text(nulled));
      }
      // A value of no field's type.
      for (const json::Value& wrong : {json::Value(-1), json::Value(1.5)}) {
        json::Object changed = object;
        changed.set(key, wrong);
        request_expect_refused(request_object_text(changed));
      }
    }
  }
}

TEST(RequestReading, TheKindDecidesFirst) {
  // The kind is matched exactly, as the value of its key or as the first element of an array; an
  // empty array has none to offer.
  const char* refused[] = {
      R"({"peer_id":"p1"})",                     // no kind
      R"({"kind":"Heartbeat","peer_id":"p1"})",  // case matters
      R"({"kind":"error","peer_id":"p1"})",      // not a kind
      R"({"kind":1,"peer_id":"p1"})",            // not a string
      R"({"kind":null,"peer_id":"p1"})",
      R"(["Heartbeat","p1"])",
      R"([])",
      R"([7,"p1"])",
  };
  for (const char* text : refused) request_expect_refused(text);
}

TEST(RequestReading, ShapesAndValuesTheHostRefuses) {
  // Several numbers here sit one past a limit: 18446744073709551616 is 2^64 and 4294967296 is
  // 2^32. 1.0 and 1e2 are whole in value, but their written form is not that of an integer. An
  // exchange in array form needs seven places, so five or six are refused even though the last two
  // fields are optional by key.
  const char* refused[] = {
      // u64 and u32 ranges and forms
      R"({"kind":"file_read","peer_id":"p1","key":"k","offset":-1})",
      R"({"kind":"file_read","peer_id":"p1","key":"k","offset":1.0})",
      R"({"kind":"file_read","peer_id":"p1","key":"k","offset":"1"})",
      R"({"kind":"file_read","peer_id":"p1","key":"k","offset":1e2})",
      R"({"kind":"file_read","peer_id":"p1","key":"k","offset":18446744073709551616})",
      R"({"kind":"exchange","peer_id":"p1","sequence":1,"cursor":1,"changes":[],"interval_seconds":4294967296})",
      // required fields
      R"({"kind":"file_failed","peer_id":"p1","key":"k"})",
      R"({"kind":"join"})",
      // the data of a chunk is never a key
      R"({"kind":"file_write","peer_id":"p1","sha256":"ab","offset":0,"transfer_key":null,"data":"AQID"})",
      // array forms: every field given, none beyond the last
      R"(["exchange","p1",1,1,[]])",
      R"(["exchange","p1",1,1,[],null])",
      R"(["heartbeat"])",
      R"(["heartbeat","p1",null])",
      // known pairs: exactly a text and a record kind
      R"({"kind":"resume_join","name":"n","device_id":"d","peer_id":"p","known":[["a1","ocr","x"]]})",
      R"({"kind":"resume_join","name":"n","device_id":"d","peer_id":"p","known":[["a1"]]})",
      R"({"kind":"resume_join","name":"n","device_id":"d","peer_id":"p","known":[["a1","image"]]})",
      R"({"kind":"resume_join","name":"n","device_id":"d","peer_id":"p","known":[[1,"ocr"]]})",
      R"({"kind":"resume_join","name":"n","device_id":"d","peer_id":"p","known":[{"id":"a1","kind":"ocr"}]})",
      R"({"kind":"resume_join","name":"n","device_id":"d","peer_id":"p","known":["a1","ocr"]})",
      // lists of text hold text only
      R"({"kind":"live_text_update","peer_id":"p1","revision":1,"targets":["p2",3],"text":""})",
      R"({"kind":"live_text_update","peer_id":"p1","revision":1,"targets":null,"text":""})",
      // not one object or array
      "",
      " ",
      "null",
      "\"heartbeat\"",
      "42",
      // trailing bytes after the value
      R"({"kind":"heartbeat","peer_id":"p1"}x)",
      R"({"kind":"heartbeat","peer_id":"p1"}{"kind":"heartbeat","peer_id":"p1"})",
      R"({"kind":"heartbeat","peer_id":"p1"},)",
      // text that is not UTF-8
      "{\"kind\":\"heartbeat\",\"peer_id\":\"\xC3\x28\"}",
  };
  // In the last text, C3 opens a two-byte UTF-8 sequence and 28 is no continuation byte.
  for (const char* text : refused) request_expect_refused(text);

  // Members are checked one by one: an unknown key, a missing name, a repeated id, then pairs that
  // are too short and too long.
  const std::string scope = request_text_of(request_images_scope());
  const std::string members_base = R"({"kind":"join_approved","name":"n","scope":)" + scope + R"(,"members":)";
  request_expect_refused(members_base + R"([{"id":"p2","name":"L","role":"x"}]})");
  request_expect_refused(members_base + R"([{"id":"p2"}]})");
  request_expect_refused(members_base + R"([{"id":"p2","name":"L","id":"p3"}]})");
  request_expect_refused(members_base + R"([["p2"]]})");
  request_expect_refused(members_base + R"([["p2","L","x"]]})");
  // Both forms of a member may stand in one list, and in the object form the order of keys is
  // free.
  auto pairs = read_sync_request(members_base + R"([["p2","L"],{"name":"T","id":"p3"}]})");
  ASSERT_TRUE(pairs);
  EXPECT_EQ(std::get<R::JoinApproved>(pairs->message).members, (std::vector<PeerInfo>{{"p2", "L"}, {"p3", "T"}}));
}

TEST(RequestReading, OptionalFieldsMayBeLeftOutOrNull) {
  const struct {
    const char* text;
    Request expected;
  } cases[] = {
      {R"({"kind":"exchange","peer_id":"p1","sequence":1,"cursor":2,"changes":[]})",
       {R::Exchange{"p1", 1, 2, {}, std::nullopt, std::nullopt}}},
      {R"({"scope":null,"interval_seconds":null,"kind":"exchange","peer_id":"p1","sequence":1,"cursor":2,"changes":[]})",
       {R::Exchange{"p1", 1, 2, {}, std::nullopt, std::nullopt}}},
      {R"(["exchange","p1",1,2,[],null,null])", {R::Exchange{"p1", 1, 2, {}, std::nullopt, std::nullopt}}},
      {R"({"kind":"auto_file_failed","peer_id":"p1","key":"k"})", {R::AutoFileFailed{"p1", "k", std::nullopt}}},
      {R"({"kind":"resume_join","name":"n","device_id":"d","peer_id":"p","known":[["a1","ocr"]]})",
       {R::ResumeJoin{"n", "d", "p", {{"a1", SyncRecordKind::Ocr}}}}},
      {R"({"kind":"resume_join","name":"n","device_id":"d","peer_id":"p","known":[]})",
       {R::ResumeJoin{"n", "d", "p", {}}}},
      {R"({"kind":"set_sending_rule","peer_id":"p1","selection":{}})", {R::SetSendingRule{"p1", SelectionRule{}}}},
      {"{\"kind\":\"heartbeat\",\"peer_id\":\"p\\u00fc\"}", {R::Heartbeat{"p\xC3\xBC"}}},
  };
  for (const auto& c : cases) {
    auto read = read_sync_request(c.text);
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

// The deepest nesting of arrays and objects in a JSON text.
std::size_t request_json_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  // Brackets inside strings must not count, and an escaped quote must not end the string. The text
  // {"a":["]"]} has depth 2.
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// A change whose annotation document (any JSON value) is `levels` nested arrays.
Request annotated_request(std::size_t levels) {
  json::Value document = json::Array{};
  // Starts at 1 because the empty array above is already the first level: 3 levels give [[[]]].
  for (std::size_t i = 1; i < levels; ++i) document = json::Array{document};
  SyncChange change = request_paste_change("ocr:a1", "x");
  change.record_kind = SyncRecordKind::Ocr;
  // The paste helper fills in a text, which is taken out again so that the change carries only its
  // annotation.
  change.text.reset();
  change.annotation = AnnotationChange{SyncAnnotation{document, SyncImage{"ab", "AQ=="}, 1, 1, 1, 1}};
  return {R::AutoFileReady{"p1", change}};
}

TEST(RequestReading, NestingDeeperThan128LevelsIsRefused) {
  // With one level the document adds exactly 1 to the depth, so the rest is what the request wraps
  // around it. This holds as long as the document is the deepest part of the request.
  const std::size_t around = request_json_depth(request_written(annotated_request(1))) - 1;
  const Request deepest = annotated_request(128 - around);
  // Writing has no trouble with this depth or the next one; the limit of 128 is checked on the
  // reading side.
  const std::string at_limit = request_written(deepest);
  ASSERT_EQ(request_json_depth(at_limit), 128u);
  auto read = read_sync_request(at_limit);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, deepest);

  // One more level in the document makes 129 in total. The depth is measured before the refusal is
  // checked, so a changed wrapper shows up as a wrong setup.
  const std::string past = request_written(annotated_request(129 - around));
  ASSERT_EQ(request_json_depth(past), 129u);
  request_expect_refused(past);
}

}  // namespace
}  // namespace tova::lan_sync
