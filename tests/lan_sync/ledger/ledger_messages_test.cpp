// The messages of reconciliation: the ledger requests a member sends and the page and offer
// answer the host sends back, through the message writers and readers, foreign keys refused.
#include "lan_sync/model/ledger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "lan_sync/model/request.h"
#include "lan_sync/model/response.h"

namespace tova::lan_sync {
namespace {

// The page test splices this id unescaped into the JSON it expects, so it must hold no character
// that JSON would escape.
const std::string kMessagesDevice(32, 'd');

// Sends a request through the writer and then the reader. A failure of either is recorded with its
// message and a default Request comes back, so the caller goes on without touching an empty
// result.
Request messages_read_back(const Request& request) {
  auto written = write_sync_request_json(request);
  EXPECT_TRUE(written) << (written ? "" : written.error());
  if (!written) return Request{};
  auto read = read_sync_request(written->json);
  EXPECT_TRUE(read) << (read ? "" : read.error()) << written->json;
  return read ? *read : Request{};
}

std::string messages_written(const Request& request) {
  auto written = write_sync_request_json(request);
  EXPECT_TRUE(written) << (written ? "" : written.error());
  return written ? written->json : std::string();
}

// The least a response carries here: neither a ledger page nor an offer answer is set. Tests copy
// it and add the member they are about, so a difference in the text comes from that member.
Response messages_response() {
  Response r;
  r.peer_id = "p1";
  r.coordinator_peer_id = "p0";
  r.cursor = 3;
  r.interval_seconds = 10;
  return r;
}

// On a failed write the text is empty, so a caller that goes on to search or read it fails there
// too.
std::string messages_response_text(const Response& response) {
  auto written = write_sync_response_json(response);
  EXPECT_TRUE(written) << (written ? "" : written.error());
  return written ? written->json : std::string();
}

// `text` with `from` replaced once by `to`.
std::string messages_replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  // A pattern that no longer occurs is reported here by name. Without this check the text would
  // stay valid and the caller would later see just "not refused", with the cause hidden.
  EXPECT_NE(at, std::string::npos) << from << " in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(LedgerEntryJson, DeletedIsWrittenOnlyWhenSet) {
  const LedgerEntry live{"peer-a:1", SyncRecordKind::PasteImage, "0123456789abcdef", false};
  // The whole text is compared, which fixes the order of the members as well: key, kind, version,
  // and then "deleted" if it is set.
  EXPECT_EQ(json::encode_text(live), R"({"key":"peer-a:1","kind":"paste_image","version":"0123456789abcdef"})");
  LedgerEntry deleted = live;
  deleted.deleted = true;
  EXPECT_EQ(json::encode_text(deleted),
            R"({"key":"peer-a:1","kind":"paste_image","version":"0123456789abcdef","deleted":true})");
  // Reading both forms back shows that an absent "deleted" is read as false, not refused as a
  // missing field.
  for (const LedgerEntry& entry : {live, deleted}) {
    auto value = json::parse(json::encode_text(entry));
    ASSERT_TRUE(value);
    auto read = json::decode<LedgerEntry>(*value);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, entry);
  }
}

TEST(LedgerRequests, EachKindReadsBackWithWhatItCarries) {
  SyncChange change;
  change.key = "peer-a:1";
  change.record_kind = SyncRecordKind::PasteText;
  change.created = true;
  change.timestamp = 1000;
  change.text = "hello";
  change.stamps = SyncStamps{};
  change.stamps->content = PartStamp{1000, kMessagesDevice};
  // Each list appears both empty and filled, except the changes, which come filled. The mark at
  // 18446744073709551615 is the largest unsigned 64-bit value: it would change if the number
  // passed through a double or a signed integer on its way.
  const std::vector<Request> requests = {
      {Request::LedgerRead{"p1", {}}},
      {Request::LedgerRead{"p1", {LedgerReadMark{"e1", 0}, LedgerReadMark{"e2", 18446744073709551615u}}}},
      {Request::LedgerOffer{"p1", {}, {}}},
      {Request::LedgerOffer{"p1",
                            {LedgerEntry{"p1:a", SyncRecordKind::Ocr, "v1", false},
                             LedgerEntry{"p1:b", SyncRecordKind::PathFile, "v2", true}},
                            {"p2:c", "p2:d"}}},
      {Request::LedgerRecords{"p1", {change}}},
  };
  for (const Request& request : requests) {
    SCOPED_TRACE(messages_written(request));
    EXPECT_EQ(messages_read_back(request), request);
  }
  // The stamps of a whole record survive the request.
  const Request records = messages_read_back(requests.back());
  // The records request is the last of the list, hence back() above. The stamps are compared on
  // their own so that the check does not rest on what the equality of two changes covers.
  const auto* read = std::get_if<Request::LedgerRecords>(&records.message);
  ASSERT_NE(read, nullptr);
  ASSERT_EQ(read->changes.size(), 1u);
  EXPECT_EQ(read->changes[0].stamps, change.stamps);
}

TEST(LedgerRequests, AMarkMayTravelAsAPair) {
  // One array mixes both forms. In a pair the place decides the meaning: ["e1",7] is epoch "e1"
  // and after 7, the same as the object with those two members.
  auto read = read_sync_request(R"({"kind":"ledger_read","peer_id":"p1","marks":[["e1",7],{"epoch":"e2","after":9}]})");
  ASSERT_TRUE(read) << read.error();
  const auto* ledger_read = std::get_if<Request::LedgerRead>(&read->message);
  ASSERT_NE(ledger_read, nullptr);
  EXPECT_EQ(ledger_read->marks, (std::vector<LedgerReadMark>{{"e1", 7}, {"e2", 9}}));
}

TEST(LedgerRequests, ForeignKeysAndMissingFieldsAreRefused) {
  const std::string read_base = R"({"kind":"ledger_read","peer_id":"p1","marks":[{"epoch":"e1","after":7}]})";
  const std::string offer_base =
      R"({"kind":"ledger_offer","peer_id":"p1","offers":[{"key":"p1:a","kind":"ocr","version":"v"}],"wants":[]})";
  // Both base texts must be readable as they stand; otherwise the edited ones below could be
  // refused for some reason other than their edit.
  ASSERT_TRUE(read_sync_request(read_base));
  ASSERT_TRUE(read_sync_request(offer_base));
  // Each text differs from its base by one edit: a foreign key, a missing member, a pair of one or
  // three places, or a value of the wrong type or range. Lists must be present even when empty, so
  // dropping "wants":[] is refused. The pattern "kind":"ocr" includes its value so that it hits
  // the offered entry and not the request's own kind, which comes first.
  const std::vector<std::string> refused = {
      messages_replaced(read_base, R"("after":7)", R"("after":7,"extra":1)"),
      messages_replaced(read_base, R"({"epoch":"e1","after":7})", R"({"epoch":"e1"})"),
      messages_replaced(read_base, R"({"epoch":"e1","after":7})", R"(["e1"])"),
      messages_replaced(read_base, R"({"epoch":"e1","after":7})", R"(["e1",7,0])"),
      messages_replaced(read_base, R"("after":7)", R"("after":-1)"),
      messages_replaced(read_base, R"(,"marks":[{"epoch":"e1","after":7}])", ""),
      messages_replaced(read_base, R"("peer_id":"p1")", R"("peer_id":"p1","since":1)"),
      messages_replaced(offer_base, R"("version":"v")", R"("version":"v","seq":3)"),
      messages_replaced(offer_base, R"(,"version":"v")", ""),
      messages_replaced(offer_base, R"("kind":"ocr")", R"("kind":"note")"),
      messages_replaced(offer_base, R"("version":"v")", R"("version":"v","deleted":1)"),
      messages_replaced(offer_base, R"(,"wants":[])", ""),
      messages_replaced(offer_base, R"("wants":[])", R"("wants":[7])"),
      R"({"kind":"ledger_records","peer_id":"p1"})",
      R"({"kind":"ledger_records","peer_id":"p1","changes":[],"marks":[]})",
  };
  for (const std::string& text : refused) EXPECT_FALSE(read_sync_request(text)) << text;
}

TEST(LedgerResponses, ThePageAndTheAnswerTravelOnlyWhenSet) {
  const Response plain = messages_response();
  const std::string plain_text = messages_response_text(plain);
  // One search covers both members, since "ledgerAnswer" contains "ledger" too.
  EXPECT_EQ(plain_text.find("ledger"), std::string::npos) << plain_text;

  Response answered = plain;
  // The numbers 40 and 42 differ, so a writer or reader that swapped seq and next would be
  // noticed.
  answered.ledger = LedgerPage{kMessagesDevice, "epoch-1", 40, 42,
                               {LedgerEntry{"p0:1", SyncRecordKind::PasteText, "v1", false},
                                LedgerEntry{"p0:2", SyncRecordKind::Ocr, "v2", true}}};
  answered.ledger_answer = LedgerOfferAnswer{{"p1:a"}, 3, {"p0:gone"}};
  const std::string text = messages_response_text(answered);
  // The two members close the response, so the test compares the end of the text and leaves the
  // form of the earlier members open.
  const std::string tail =
      R"(,"ledger":{"device":")" + kMessagesDevice +
      R"(","epoch":"epoch-1","seq":40,"next":42,"entries":[{"key":"p0:1","kind":"paste_text","version":"v1"},)"
      R"({"key":"p0:2","kind":"ocr","version":"v2","deleted":true}]},)"
      R"("ledgerAnswer":{"wants":["p1:a"],"queued":3,"unavailable":["p0:gone"]}})";
  // Stops the test if the text is shorter than the tail: the unsigned subtraction below would wrap
  // around and substr would throw.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  auto read = read_sync_response_json(text, std::nullopt);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, answered);

  // An empty page is still a page.
  Response empty = plain;
  // No entries and zero numbers, yet the optional is set. It must be written and read back as set,
  // distinct from a response without a page.
  empty.ledger = LedgerPage{kMessagesDevice, "epoch-1", 0, 0, {}};
  auto empty_read = read_sync_response_json(messages_response_text(empty), std::nullopt);
  ASSERT_TRUE(empty_read) << empty_read.error();
  EXPECT_EQ(*empty_read, empty);
}

TEST(LedgerResponses, ForeignKeysMissingFieldsAndTheArrayFormAreRefused) {
  Response answered = messages_response();
  answered.ledger = LedgerPage{kMessagesDevice, "epoch-1", 1, 2, {LedgerEntry{"p0:1", SyncRecordKind::Ocr, "v", false}}};
  // The empty lists and the zero are still written out, which gives the replacements below
  // something to match.
  answered.ledger_answer = LedgerOfferAnswer{{}, 0, {}};
  const std::string text = messages_response_text(answered);
  ASSERT_TRUE(read_sync_response_json(text, std::nullopt));
  const std::vector<std::string> refused = {
      messages_replaced(text, R"("next":2)", R"("next":2,"more":true)"),
      messages_replaced(text, R"(,"next":2)", ""),
      messages_replaced(text, R"("epoch":"epoch-1",)", ""),
      messages_replaced(text, R"("version":"v")", R"("version":"v","at":1)"),
      messages_replaced(text, R"("queued":0)", R"("queued":0,"refused":[])"),
      messages_replaced(text, R"(,"unavailable":[])", ""),
      messages_replaced(text, R"("ledgerAnswer")", R"("ledger_answer")"),
  };
  for (const std::string& bad : refused) EXPECT_FALSE(read_sync_response_json(bad, std::nullopt)) << bad;

  // The array form keeps its places (every member given): a page after them is refused.
  Response whole = messages_response();
  // Fills the optional members that come before the ledger. One left out would be missing from the
  // written object, and each later value would move up one place in the array built from it.
  whole.live_cursor = 1;
  whole.live_texts = {LiveText{1, "t", "p2", "Laptop"}};
  whole.file_reply = FileReply{0, {}, false, false, {}};
  auto value = json::parse(messages_response_text(whole));
  ASSERT_TRUE(value);
  json::Array places;
  for (const auto& [key, member] : value->as_object()) places.push_back(member);
  // The array is accepted before the page is added, so the refusal below can come from the extra
  // last place alone.
  ASSERT_TRUE(read_sync_response_json(json::to_compact(json::Value(places)), std::nullopt));
  places.push_back(json::encode(*answered.ledger));
  EXPECT_FALSE(read_sync_response_json(json::to_compact(json::Value(places)), std::nullopt));
}

}  // namespace
}  // namespace tova::lan_sync
