// The messages of a pairing conversation: what the inviting host sends (ClientMessage, with the
// Offer that describes its group), what the invited device answers (ServerMessage), and one
// device of a remembered group (Member). Each message is the JSON text of one pairing frame;
// this file builds and reads that text; the frames that carry it are pairing/pairing_frames.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "lan_sync/model/change.h"
#include "lan_sync/model/response.h"
#include "lan_sync/model/scope.h"
#include "lan_sync/transport/local_address.h"

namespace tova::json {
template <typename T>
class Union;
}  // namespace tova::json

namespace tova::lan_sync {

// The group as the inviting host describes it. All four keys are required; the values are
// judged by the invited device (device names, the room id's 64 hexadecimal digits, peer ids).
struct Offer {
  std::string room_id;
  std::string name;                // the inviting device's name
  SyncScope scope;                 // the group's scope with the default rule
  std::vector<PeerInfo> members;   // the group's devices, {"id","name"} each
  bool operator==(const Offer&) const = default;
};

// {"kind":"offer","offer":{...}}, {"kind":"grant","invitation":"...","offer":{...}} or
// {"kind":"cancel"}; a reader also takes the array form ["grant","...",{...}]. A cancellation
// ignores whatever else its object holds.
struct ClientMessage {
  struct Offer {
    lan_sync::Offer offer;
    bool operator==(const Offer&) const = default;
  };
  struct Grant {
    std::string invitation;  // the group's invitation text (it carries the group key)
    lan_sync::Offer offer;
    bool operator==(const Grant&) const = default;
  };
  struct Cancel {
    bool operator==(const Cancel&) const = default;
  };
  std::variant<Offer, Grant, Cancel> message;
  bool operator==(const ClientMessage&) const = default;
};

// The invited device's answer to each client message. "failed" and "joined" refuse keys beside
// their own; the three kinds without keys ignore further keys. Read from an object only.
struct ServerMessage {
  struct Waiting {
    bool operator==(const Waiting&) const = default;
  };
  struct Accepted {
    bool operator==(const Accepted&) const = default;
  };
  struct Declined {
    bool operator==(const Declined&) const = default;
  };
  struct Failed {
    std::string code;  // an error code such as "SYNC_JOIN_CONNECT_FAILED"
    bool operator==(const Failed&) const = default;
  };
  struct Joined {
    std::string peer_id;  // written "peer_id"
    bool operator==(const Joined&) const = default;
  };
  std::variant<Waiting, Accepted, Declined, Failed, Joined> message;
  bool operator==(const ServerMessage&) const = default;
};

// One device of a remembered group; every key required.
struct Member {
  std::string device_id;
  std::string peer_id;
  std::string name;
  // Where it was reached; written as format_sync_peer_address gives them ("192.168.77.1:7000",
  // "[fe80::1%4]:7000") and read back with parse_sync_peer_address.
  std::vector<SyncPeerAddress> addresses;
  bool operator==(const Member&) const = default;
};

const json::Record<Offer>& describe(json::Tag<Offer>);
const json::Union<ClientMessage>& describe(json::Tag<ClientMessage>);
const json::Union<ServerMessage>& describe(json::Tag<ServerMessage>);
const json::Record<Member>& describe(json::Tag<Member>);

// Readers of one opened pairing frame: its JSON text and whether its plaintext carried the
// attachment flag 1. Pairing messages never carry an attachment, so the flag refuses the message
// even when its JSON reads. Every failure is SYNC_INVALID_MESSAGE; nothing of a refused message
// is returned.
Result<ClientMessage> read_client_message(std::string_view json_text, bool attachment_flag);
Result<ServerMessage> read_server_message(std::string_view json_text, bool attachment_flag);
// The Offer from a value already parsed; the failure is the JSON reader's description.
Result<Offer> deserialize_pairing_invitation(const json::Value& value);

// Writes the entry "offer":{...} (roomId, name, scope, members); a failure of the output is
// returned unchanged.
Status<> write_offer_json(const LanJsonOutput& output, const Offer& offer);
// The JSON text of a client message: "kind" first, then the variant's keys in order.
std::string write_client_message_json(const ClientMessage& message);
// The JSON text of an answer: "kind" first, then "code" or "peer_id".
std::string write_server_message_json(const ServerMessage& message);

// Appends the member object (deviceId, peerId, name, addresses).
void write_member_json(std::string& out, const Member& member);

}  // namespace tova::lan_sync

// A socket address in JSON is its text (format_sync_peer_address; read with
// parse_sync_peer_address, any other text refused); core/json_record.h's codecs find this
// specialisation for every field of that type.
namespace tova::json {
template <typename T, typename Enable>
struct Codec;
template <>
struct Codec<lan_sync::SyncPeerAddress, void> {
  static Status<> read(const Value& v, lan_sync::SyncPeerAddress& out);
  static Value write(const lan_sync::SyncPeerAddress& address);
  static void append(std::string& out, const lan_sync::SyncPeerAddress& address);
};
}  // namespace tova::json
