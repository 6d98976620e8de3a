#include "peer_pairing.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <variant>

#include "core/fs_util.h"
#include "core/json_record.h"
#include "lan_sync/pairing/handshake.h"
#include "lan_sync/pairing/pairing_codes.h"
#include "lan_sync/pairing/pairing_frames.h"
#include "lan_sync/transport/connection.h"
#include "peer_sockets.h"

namespace tova::lan_peer {

// One line of the responder's log.
struct PairingLogLine {
  std::string event;
  std::string code;
  std::string peer;
  std::string invitation;
  std::string room_id;
  std::string error;
};

const json::Record<PairingLogLine>& describe(json::Tag<PairingLogLine>) {
  static const auto& r = json::describe_record<PairingLogLine>("PairingLogLine", [](auto& r) {
    r.field("event", &PairingLogLine::event);
    r.field("code", &PairingLogLine::code).omit_empty();
    r.field("peer", &PairingLogLine::peer).omit_empty();
    r.field("invitation", &PairingLogLine::invitation).omit_empty();
    r.field("roomId", &PairingLogLine::room_id).omit_empty();
    r.field("error", &PairingLogLine::error).omit_empty();
  });
  return r;
}

namespace {

void pairing_log(std::FILE* file, const PairingLogLine& line) {
  std::string text = json::encode_text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), file);
  std::fflush(file);
}

void pairing_log_end(std::FILE* file, const std::string& error) {
  pairing_log(file, PairingLogLine{"ended", "", "", "", "", lan_sync::sync_error_code(error)});
}

// One connection from the hello to the host's cancel, grant or failure.
void pairing_serve_one(std::FILE* file, const PairingResponderSetup& setup, int fd) {
  auto opened = lan_sync::open_pairing_connection(UniqueFd(fd), nullptr);
  if (!opened) return pairing_log_end(file, opened.error());
  lan_sync::PairingChannel channel;
  channel.connection = std::move(*opened);
  auto handshake = lan_sync::run_responder_handshake(channel.connection, setup.device_id);
  if (!handshake) return pairing_log_end(file, handshake.error());
  pairing_log(file, PairingLogLine{"handshake", handshake->keys.code, handshake->peer_device_id,
                                   handshake->invitation_id, "", ""});
  channel.keys = handshake->keys.session;
  for (;;) {
    auto request = channel.read_request();
    if (!request) return pairing_log_end(file, request.error());
    if (const auto* offer = std::get_if<lan_sync::ClientMessage::Offer>(&request->message)) {
      pairing_log(file, PairingLogLine{"offer", "", "", "", offer->offer.room_id, ""});
      if (auto answered = channel.answer(lan_sync::ServerMessage{lan_sync::ServerMessage::Accepted{}}); !answered)
        return pairing_log_end(file, answered.error());
    } else if (const auto* grant = std::get_if<lan_sync::ClientMessage::Grant>(&request->message)) {
      // The grant is what the rig looks for; it is not acted on.
      return pairing_log(file, PairingLogLine{"grant", "", "", "", grant->offer.room_id, ""});
    } else {
      return pairing_log(file, PairingLogLine{"cancel", "", "", "", "", ""});
    }
  }
}

}  // namespace

std::string serve_pairing_responder(PairingResponderSetup setup) {
  std::FILE* file = std::fopen(setup.log_path.c_str(), "a");
  if (!file) return "cannot open the log " + setup.log_path + ": " + std::strerror(errno);
  auto listener = listen_on(setup.listen);
  if (!listener) return listener.error();
  if (!setup.ready_path.empty())
    if (auto written = write_ready_file(setup.ready_path); !written) return written.error();
  for (;;) {
    const int fd = ::accept4(*listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    pairing_serve_one(file, setup, fd);
  }
}

}  // namespace tova::lan_peer
