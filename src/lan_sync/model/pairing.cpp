#include "lan_sync/model/pairing.h"

#include <utility>

#include "core/json_record.h"
#include "lan_sync/codes.h"
#include "lan_sync/model/message_text.h"

namespace tova::lan_sync {

namespace {

// Reads one pairing message text; the attachment flag refuses it before its JSON is looked at.
template <typename T>
Result<T> pairing_read_message(std::string_view json_text, bool attachment_flag) {
  if (attachment_flag) return err(std::string(kSyncInvalidMessage));
  return read_lan_message_text<T>(json_text);
}

}  // namespace

const json::Record<Offer>& describe(json::Tag<Offer>) {
  static const auto& r = json::describe_record<Offer>("Offer", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("roomId", &Offer::room_id).required();
    r.field("name", &Offer::name).required();
    r.field("scope", &Offer::scope).required();
    r.field("members", &Offer::members).required();
  });
  return r;
}

const json::Union<ClientMessage>& describe(json::Tag<ClientMessage>) {
  using M = ClientMessage;
  static const auto& u = json::describe_union<M>("ClientMessage", "kind", &M::message, [](auto& u) {
    u.alternative(json::Tag<M::Offer>{}, "offer", "Offer", [](auto& r) {
      r.unknown_keys(json::UnknownKeys::Refuse);
      r.field("offer", &M::Offer::offer).required();
    });
    u.alternative(json::Tag<M::Grant>{}, "grant", "Grant", [](auto& r) {
      r.unknown_keys(json::UnknownKeys::Refuse);
      r.field("invitation", &M::Grant::invitation).required();
      r.field("offer", &M::Grant::offer).required();
    });
    // A cancellation passes over whatever else the object holds.
    u.alternative(json::Tag<M::Cancel>{}, "cancel", "Cancel", [](auto&) {});
  });
  return u;
}

const json::Union<ServerMessage>& describe(json::Tag<ServerMessage>) {
  using M = ServerMessage;
  static const auto& u = json::describe_union<M>("ServerMessage", "kind", &M::message, [](auto& u) {
    u.positional(false);
    u.alternative(json::Tag<M::Waiting>{}, "waiting", "Waiting", [](auto&) {});
    u.alternative(json::Tag<M::Accepted>{}, "accepted", "Accepted", [](auto&) {});
    u.alternative(json::Tag<M::Declined>{}, "declined", "Declined", [](auto&) {});
    u.alternative(json::Tag<M::Failed>{}, "failed", "Failed", [](auto& r) {
      r.unknown_keys(json::UnknownKeys::Refuse);
      r.field("code", &M::Failed::code).required();
    });
    u.alternative(json::Tag<M::Joined>{}, "joined", "Joined", [](auto& r) {
      r.unknown_keys(json::UnknownKeys::Refuse);
      r.field("peer_id", &M::Joined::peer_id).required();
    });
  });
  return u;
}

const json::Record<Member>& describe(json::Tag<Member>) {
  static const auto& r = json::describe_record<Member>("Member", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("deviceId", &Member::device_id).required();
    r.field("peerId", &Member::peer_id).required();
    r.field("name", &Member::name).required();
    r.field("addresses", &Member::addresses).required();
  });
  return r;
}

Result<ClientMessage> read_client_message(std::string_view json_text, bool attachment_flag) {
  return pairing_read_message<ClientMessage>(json_text, attachment_flag);
}

Result<ServerMessage> read_server_message(std::string_view json_text, bool attachment_flag) {
  return pairing_read_message<ServerMessage>(json_text, attachment_flag);
}

Result<Offer> deserialize_pairing_invitation(const json::Value& value) { return json::decode<Offer>(value); }

Status<> write_offer_json(const LanJsonOutput& output, const Offer& offer) {
  std::string text = "\"offer\":";
  json::encode_into(text, offer);
  return output(text);
}

std::string write_client_message_json(const ClientMessage& message) { return json::encode_text(message); }

std::string write_server_message_json(const ServerMessage& message) { return json::encode_text(message); }

void write_member_json(std::string& out, const Member& member) { json::encode_into(out, member); }

}  // namespace tova::lan_sync

namespace tova::json {

Status<> Codec<lan_sync::SyncPeerAddress, void>::read(const Value& v, lan_sync::SyncPeerAddress& out) {
  if (!v.is_string()) return err(invalid_type(v, "a socket address"));
  auto address = lan_sync::parse_sync_peer_address(v.as_string());
  if (!address) return err(invalid_value(v, "a socket address"));
  out = *address;
  return ok_status();
}

Value Codec<lan_sync::SyncPeerAddress, void>::write(const lan_sync::SyncPeerAddress& address) {
  return Value(lan_sync::format_sync_peer_address(address));
}

void Codec<lan_sync::SyncPeerAddress, void>::append(std::string& out, const lan_sync::SyncPeerAddress& address) {
  append_quoted(out, lan_sync::format_sync_peer_address(address));
}

}  // namespace tova::json
