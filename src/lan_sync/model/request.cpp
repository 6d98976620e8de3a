#include "lan_sync/model/request.h"

#include "core/json_record.h"
#include "lan_sync/codes.h"
#include "lan_sync/model/message_budget.h"

// A known pair is only ever the two-element array [id, record kind], never an object.
template <>
struct tova::json::Codec<tova::lan_sync::KnownRecord> {
  using KnownRecord = lan_sync::KnownRecord;
  using SyncRecordKind = lan_sync::SyncRecordKind;
  static Status<> read(const Value& v, KnownRecord& out) {
    if (!v.is_array()) return err(invalid_type(v, "a known record pair"));
    const auto& pair = v.as_array();
    if (pair.size() != 2) return err(invalid_length(pair.size(), "2 elements in sequence"));
    TOVA_CHECK(Codec<std::string>::read(pair[0], out.id));
    return Codec<SyncRecordKind>::read(pair[1], out.kind);
  }
  static Value write(const KnownRecord& known) {
    return Value(Array{Value(known.id), Codec<SyncRecordKind>::write(known.kind)});
  }
  static void append(std::string& out, const KnownRecord& known) {
    out.push_back('[');
    append_quoted(out, known.id);
    out.push_back(',');
    Codec<SyncRecordKind>::append(out, known.kind);
    out.push_back(']');
  }
};

namespace tova::lan_sync {

namespace {

using RequestChanges = message_budget::BudgetedList<SyncChange>;
using RequestTargets = message_budget::BudgetedList<std::string>;
using RequestKnown = message_budget::BudgetedList<KnownRecord>;
using RequestMembers = message_budget::BudgetedList<PeerInfo>;

}  // namespace

const json::Union<Request>& describe(json::Tag<Request>) {
  using R = Request;
  static const auto& u = json::describe_union<R>("Request", "kind", &R::message, [](auto& u) {
    const auto strict = [](auto& r) { r.unknown_keys(json::UnknownKeys::Refuse); };
    u.alternative(json::Tag<R::SetSendingRule>{}, "set_sending_rule", "SetSendingRule", [&](auto& r) {
      strict(r);
      r.field("peer_id", &R::SetSendingRule::peer_id).required();
      r.field("selection", &R::SetSendingRule::selection).required();
    });
    u.alternative(json::Tag<R::AutoFileReserve>{}, "auto_file_reserve", "AutoFileReserve", [&](auto& r) {
      strict(r);
      r.field("peer_id", &R::AutoFileReserve::peer_id).required();
      r.field("changes", &R::AutoFileReserve::changes).required().template codec<RequestChanges>();
    });
    u.alternative(json::Tag<R::AutoFileReady>{}, "auto_file_ready", "AutoFileReady", [&](auto& r) {
      strict(r);
      r.field("peer_id", &R::AutoFileReady::peer_id).required();
      r.field("change", &R::AutoFileReady::change).required();
    });
    u.alternative(json::Tag<R::AutoFileFailed>{}, "auto_file_failed", "AutoFileFailed", [&](auto& r) {
      strict(r);
      r.field("peer_id", &R::AutoFileFailed::peer_id).required();
      r.field("key", &R::AutoFileFailed::key).required();
      r.field("selection_generation", &R::AutoFileFailed::selection_generation);
    });
    u.alternative(json::Tag<R::FileControl>{}, "file_control", "FileControl", [&](auto& r) {
      strict(r);
      r.field("peer_id", &R::FileControl::peer_id).required();
      r.field("key", &R::FileControl::key).required();
      r.field("paused", &R::FileControl::paused).required();
      r.field("cancelled", &R::FileControl::cancelled).required();
    });
    u.alternative(json::Tag<R::FileState>{}, "file_state", "FileState", [&](auto& r) {
      strict(r);
      r.field("peer_id", &R::FileState::peer_id).required();
      r.field("key", &R::FileState::key).required();
    });
    u.alternative(json::Tag<R::LiveTextUpdate>{}, "live_text_update", "LiveTextUpdate", [&](auto& r) {
      strict(r);
      r.field("peer_id", &R::LiveTextUpdate::peer_id).required();
      r.field("revision", &R::LiveTextUpdate::revision).required();
      r.field("targets", &R::LiveTextUpdate::targets).required().template codec<RequestTargets>();
      r.field("text", &R::LiveTextUpdate::text).required();
    });
    u.alternative(json::Tag<R::LiveTextPoll>{}, "live_text_poll", "LiveTextPoll", [&](auto& r) {
      strict(r);
      r.field("peer_id", &R::LiveTextPoll::peer_id).required();
      r.field("cursor", &R::LiveTextPoll::cursor).required();
    });
    u.alternative(json::Tag<R::Heartbeat>{}, "heartbeat", "Heartbeat", [&](auto& r) {
      strict(r);
      r.field("peer_id", &R::Heartbeat::peer_id).required();
    });
    u.alternative(json::Tag<R::FileBegin>{}, "file_begin", "FileBegin", [&](auto& r) {
      strict(r);
      r.field("peer_id", &R::FileBegin::peer_id).required();
      r.field("file", &R::FileBegin::file).required();
      r.field("transfer_key", &R::FileBegin::transfer_key);
    });
    // The data is the frame's attachment, never a key.
    u.alternative(json::Tag<R::FileWrite>{}, "file_write", "FileWrite", [&](auto& r) {
      strict(r);
      r.field("peer_id", &R::FileWrite::peer_id).required();
      r.field("sha256", &R::FileWrite::sha256).required();
      r.field("offset", &R::FileWrite::offset).required();
      r.field("transfer_key", &R::FileWrite::transfer_key);
    });
    u.alternative(json::Tag<R::FileRead>{}, "file_read", "FileRead", [&](auto& r) {
      strict(r);
      r.field("peer_id", &R::FileRead::peer_id).required();
      r.field("key", &R::FileRead::key).required();
      r.field("offset", &R::FileRead::offset).required();
    });
    u.alternative(json::Tag<R::FileReceived>{}, "file_received", "FileReceived", [&](auto& r) {
      strict(r);
      r.field("peer_id", &R::FileReceived::peer_id).required();
      r.field("key", &R::FileReceived::key).required();
    });
    u.alternative(json::Tag<R::FileFailed>{}, "file_failed", "FileFailed", [&](auto& r) {
      strict(r);
      r.field("peer_id", &R::FileFailed::peer_id).required();
      r.field("key", &R::FileFailed::key).required();
      r.field("error", &R::FileFailed::error).required();
    });
    u.alternative(json::Tag<R::FileStatus>{}, "file_status", "FileStatus", [&](auto& r) {
      strict(r);
      r.field("peer_id", &R::FileStatus::peer_id).required();
      r.field("key", &R::FileStatus::key).required();
    });
    u.alternative(json::Tag<R::Join>{}, "join", "Join", [&](auto& r) {
      strict(r);
      r.field("name", &R::Join::name).required();
    });
    u.alternative(json::Tag<R::ResumeJoin>{}, "resume_join", "ResumeJoin", [&](auto& r) {
      strict(r);
      r.field("name", &R::ResumeJoin::name).required();
      r.field("device_id", &R::ResumeJoin::device_id).required();
      r.field("peer_id", &R::ResumeJoin::peer_id).required();
      r.field("known", &R::ResumeJoin::known).required().template codec<RequestKnown>();
    });
    u.alternative(json::Tag<R::JoinApproved>{}, "join_approved", "JoinApproved", [&](auto& r) {
      strict(r);
      r.field("name", &R::JoinApproved::name).required();
      r.field("scope", &R::JoinApproved::scope).required();
      r.field("members", &R::JoinApproved::members).required().template codec<RequestMembers>();
    });
    u.alternative(json::Tag<R::ExchangePartial>{}, "exchange_partial", "ExchangePartial", [&](auto& r) {
      strict(r);
      r.field("peer_id", &R::ExchangePartial::peer_id).required();
      r.field("sequence", &R::ExchangePartial::sequence).required();
      r.field("cursor", &R::ExchangePartial::cursor).required();
      r.field("changes", &R::ExchangePartial::changes).required().template codec<RequestChanges>();
    });
    u.alternative(json::Tag<R::Exchange>{}, "exchange", "Exchange", [&](auto& r) {
      strict(r);
      r.field("peer_id", &R::Exchange::peer_id).required();
      r.field("sequence", &R::Exchange::sequence).required();
      r.field("cursor", &R::Exchange::cursor).required();
      r.field("changes", &R::Exchange::changes).required().template codec<RequestChanges>();
      r.field("interval_seconds", &R::Exchange::interval_seconds);
      r.field("scope", &R::Exchange::scope);
    });
    u.alternative(json::Tag<R::Transfer>{}, "transfer", "Transfer", [&](auto& r) {
      strict(r);
      r.field("peer_id", &R::Transfer::peer_id).required();
      r.field("targets", &R::Transfer::targets).required().template codec<RequestTargets>();
      r.field("change", &R::Transfer::change).required();
    });
    u.alternative(json::Tag<R::Leave>{}, "leave", "Leave", [&](auto& r) {
      strict(r);
      r.field("peer_id", &R::Leave::peer_id).required();
    });
    u.alternative(json::Tag<R::LedgerRead>{}, "ledger_read", "LedgerRead", [&](auto& r) {
      strict(r);
      r.field("peer_id", &R::LedgerRead::peer_id).required();
      r.field("marks", &R::LedgerRead::marks).required().template codec<message_budget::BudgetedList<LedgerReadMark>>();
    });
    u.alternative(json::Tag<R::LedgerOffer>{}, "ledger_offer", "LedgerOffer", [&](auto& r) {
      strict(r);
      r.field("peer_id", &R::LedgerOffer::peer_id).required();
      r.field("offers", &R::LedgerOffer::offers).required().template codec<message_budget::BudgetedList<LedgerEntry>>();
      r.field("wants", &R::LedgerOffer::wants).required().template codec<RequestTargets>();
    });
    u.alternative(json::Tag<R::LedgerRecords>{}, "ledger_records", "LedgerRecords", [&](auto& r) {
      strict(r);
      r.field("peer_id", &R::LedgerRecords::peer_id).required();
      r.field("changes", &R::LedgerRecords::changes).required().template codec<RequestChanges>();
      r.field("lacking", &R::LedgerRecords::lacking);
    });
  });
  return u;
}

std::string_view sync_request_kind(const Request& request) {
  // Described in the variant's order, so a tag's place is its alternative's index.
  static const std::vector<std::string_view> kinds = describe(json::Tag<Request>{}).tags();
  return kinds[request.message.index()];
}

Result<SyncMessageText> write_sync_request_json(const Request& request) {
  std::optional<std::span<const std::uint8_t>> attachment;
  if (const auto* write = std::get_if<Request::FileWrite>(&request.message))
    attachment = std::span<const std::uint8_t>(write->data);
  return message_budget::write_message_text(attachment, [&](std::string& out) { json::encode_into(out, request); });
}

Result<Request> read_sync_request(std::string_view json_text) {
  auto value = parse_lan_message_json(json_text);
  if (!value) return err(std::string(kSyncInvalidMessage));
  auto request = sync_request_from_content(*value);
  if (!request) return err(std::string(kSyncInvalidMessage));
  return std::move(*request);
}

Result<Request> sync_request_from_content(const json::Value& value) { return json::decode<Request>(value); }

}  // namespace tova::lan_sync
