#include "lan_sync/model/response.h"

#include "core/json_record.h"
#include "lan_sync/codes.h"
#include "lan_sync/model/message_budget.h"
#include "lan_sync/model/request.h"

namespace tova::lan_sync {

const json::Record<PeerInfo>& describe(json::Tag<PeerInfo>) {
  static const auto& r = json::describe_record<PeerInfo>("PeerInfo", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse).whole_array();
    r.field("id", &PeerInfo::id).required();
    r.field("name", &PeerInfo::name).required();
  });
  return r;
}

const json::Record<LiveText>& describe(json::Tag<LiveText>) {
  static const auto& r = json::describe_record<LiveText>("LiveText", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse).whole_array();
    r.field("version", &LiveText::version).required();
    r.field("text", &LiveText::text).required();
    r.field("sourcePeerId", &LiveText::source_peer_id).required();
    r.field("sourceName", &LiveText::source_name).required();
  });
  return r;
}

const json::Record<FileReceipt>& describe(json::Tag<FileReceipt>) {
  static const auto& r = json::describe_record<FileReceipt>("FileReceipt", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse).whole_array();
    r.field("peerId", &FileReceipt::peer_id).required();
    r.field("bytes", &FileReceipt::bytes).required();
    r.field("complete", &FileReceipt::complete).required();
    r.field("error", &FileReceipt::error);
  });
  return r;
}

// `data` travels as the attachment; the array form may leave off the two trailing flags.
const json::Record<FileReply>& describe(json::Tag<FileReply>) {
  static const auto& r = json::describe_record<FileReply>("FileReply", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("offset", &FileReply::offset).required();
    r.field("receipts", &FileReply::receipts).required().template codec<message_budget::BudgetedList<FileReceipt>>();
    r.field("paused", &FileReply::paused);
    r.field("cancelled", &FileReply::cancelled);
  });
  return r;
}

const json::Record<SyncRekey>& describe(json::Tag<SyncRekey>) {
  static const auto& r = json::describe_record<SyncRekey>("SyncRekey", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse).whole_array();
    r.field("device", &SyncRekey::device).required();
    r.field("nonce", &SyncRekey::nonce).required();
    r.field("sealed", &SyncRekey::sealed).required();
  });
  return r;
}

const json::Record<Response>& describe(json::Tag<Response>) {
  static const auto& r = json::describe_record<Response>("Response", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse).whole_array();
    r.field("liveCursor", &Response::live_cursor).omit_empty();
    r.field("liveTexts", &Response::live_texts).omit_empty().template codec<message_budget::BudgetedList<LiveText>>();
    r.field("fileReply", &Response::file_reply).omit_empty();
    r.field("error", &Response::error);
    r.field("peerId", &Response::peer_id).required();
    r.field("coordinatorPeerId", &Response::coordinator_peer_id).required();
    r.field("cursor", &Response::cursor).required();
    r.field("intervalSeconds", &Response::interval_seconds).required();
    r.field("scope", &Response::scope).required();
    r.field("peers", &Response::peers).required().template codec<message_budget::BudgetedList<PeerInfo>>();
    r.field("events", &Response::events).required().template codec<message_budget::BudgetedList<SyncEvent>>();
    // Added after the array form was fixed: peers that speak that form never send it.
    r.field("rekey", &Response::rekey).omit_empty().keyed_only();
    r.field("ledger", &Response::ledger).omit_empty().keyed_only();
    r.field("ledgerAnswer", &Response::ledger_answer).omit_empty().keyed_only();
    r.field("reconcile", &Response::reconcile).omit_empty().keyed_only();
  });
  return r;
}

Result<SyncMessageText> write_sync_response_json(const Response& response) {
  std::optional<std::span<const std::uint8_t>> attachment;
  if (response.file_reply && !response.file_reply->data.empty())
    attachment = std::span<const std::uint8_t>(response.file_reply->data);
  return message_budget::write_message_text(attachment, [&](std::string& out) { json::encode_into(out, response); });
}

Result<Response> read_sync_response_json(std::string_view json_text,
                                         std::optional<std::span<const std::uint8_t>> attachment) {
  const auto invalid = [] { return err(std::string(kSyncInvalidMessage)); };
  auto value = parse_lan_message_json(json_text);
  if (!value) return invalid();
  auto response = sync_response_from_content(*value);
  if (!response) return invalid();
  if (attachment) {
    // Raw bytes belong to a file reply, and never to an answer that reports an error.
    if (response->error || !response->file_reply || attachment->size() > kMaxFrameAttachmentSize) return invalid();
    response->file_reply->data.assign(attachment->begin(), attachment->end());
  }
  return std::move(*response);
}

Result<Response> sync_response_from_content(const json::Value& value) { return json::decode<Response>(value); }

}  // namespace tova::lan_sync
