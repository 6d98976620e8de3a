// The LAN peer program of the network-namespace rig: one process per device of a test LAN.
// Status 0 on success, 1 when the exchange or connection failed (the reason on stdout), 2 for a
// usage mistake or unreadable input (the reason on stderr).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <variant>

#include "core/json_record.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"
#include "peer_flood.h"
#include "peer_exchange.h"
#include "peer_member.h"
#include "peer_options.h"
#include "peer_pairing.h"
#include "peer_sockets.h"

namespace tova::lan_peer {
namespace {

constexpr const char* kPeerUsage =
    "usage:\n"
    "  lan_peer probe-serve --listen ADDRESS [--ready FILE]\n"
    "  lan_peer probe --to ADDRESS --text TEXT\n"
    "  lan_peer serve --listen ADDRESS --key HEX --answers FILE --log FILE [--ready FILE]\n"
    "  lan_peer send --to ADDRESS --key HEX [--attachment FILE] [--reply-data FILE] < REQUEST.json\n"
    "  lan_peer member (--invitation TEXT | --to ADDRESS --key HEX) --state FILE < STEPS\n"
    "  lan_peer pairing-responder --listen ADDRESS --device-id HEX --log FILE [--ready FILE]\n"
    "  lan_peer flood (--to ADDRESS | --invitation TEXT) --held N --slow N --seconds S\n"
    "ADDRESS is A.B.C.D:PORT or [IPV6%SCOPE]:PORT.\n";

int peer_usage_failure(const std::string& why) {
  std::fprintf(stderr, "lan_peer: %s\n%s", why.c_str(), kPeerUsage);
  return 2;
}

int peer_failure(const std::string& why) {
  std::fprintf(stderr, "lan_peer: %s\n", why.c_str());
  return 1;
}

int run_probe_serve_command(int argc, char** argv) {
  auto options = PeerOptions::parse(argc, argv, {{"listen", true}, {"ready", false}});
  if (!options) return peer_usage_failure(options.error());
  auto address = parse_peer_address(options->get("listen"));
  if (!address) return peer_usage_failure(address.error());
  auto listener = listen_on(*address);
  if (!listener) return peer_failure(listener.error());
  if (const std::string* ready = options->find("ready")) {
    if (auto written = write_ready_file(*ready); !written) return peer_failure(written.error());
  }
  run_probe_server(*listener);
}

int run_probe_command(int argc, char** argv) {
  auto options = PeerOptions::parse(argc, argv, {{"to", true}, {"text", true}});
  if (!options) return peer_usage_failure(options.error());
  auto address = parse_peer_address(options->get("to"));
  if (!address) return peer_usage_failure(address.error());
  auto reply = probe_peer(*address, options->get("text"));
  std::printf("%s\n", reply ? reply->c_str() : reply.error().c_str());
  return reply ? 0 : 1;
}

int run_serve_command(int argc, char** argv) {
  auto options = PeerOptions::parse(
      argc, argv, {{"listen", true}, {"key", true}, {"answers", true}, {"log", true}, {"ready", false}});
  if (!options) return peer_usage_failure(options.error());
  auto address = parse_peer_address(options->get("listen"));
  if (!address) return peer_usage_failure(address.error());
  auto key = parse_group_key(options->get("key"));
  if (!key) return peer_usage_failure(key.error());
  auto answers = ScriptedAnswers::load(options->get("answers"));
  if (!answers) return peer_usage_failure(answers.error());
  const std::string* ready = options->find("ready");
  return peer_failure(serve_requests(
      ServeSetup{*address, *key, std::move(*answers), options->get("log"), ready ? *ready : std::string()}));
}

Result<std::vector<std::uint8_t>> read_peer_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return err("cannot read " + path);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int run_send_command(int argc, char** argv) {
  auto options =
      PeerOptions::parse(argc, argv, {{"to", true}, {"key", true}, {"attachment", false}, {"reply-data", false}});
  if (!options) return peer_usage_failure(options.error());
  auto address = parse_peer_address(options->get("to"));
  if (!address) return peer_usage_failure(address.error());
  auto key = parse_group_key(options->get("key"));
  if (!key) return peer_usage_failure(key.error());
  const std::string text(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>{});
  auto request = read_request_text(text);
  if (!request) return peer_usage_failure("standard input holds no request: " + request.error());
  if (const std::string* attachment = options->find("attachment")) {
    auto* write = std::get_if<lan_sync::Request::FileWrite>(&request->message);
    if (!write) return peer_usage_failure("--attachment goes only with a file_write request");
    auto data = read_peer_file(*attachment);
    if (!data) return peer_usage_failure(data.error());
    write->data = std::move(*data);
  }
  auto response = send_request(*address, *key, *request);
  if (!response) {
    std::printf("%s\n", response.error().c_str());
    return 1;
  }
  std::printf("%s\n", json::encode_text(*response).c_str());
  const std::string* reply_data = options->find("reply-data");
  if (reply_data && response->file_reply) {
    std::ofstream out(*reply_data, std::ios::binary | std::ios::trunc);
    const auto& data = response->file_reply->data;
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out.flush()) return peer_failure("cannot write " + *reply_data);
  }
  return 0;
}

// The host and key of a member: an invitation text, or the address and key it holds.
Result<MemberTarget> member_target(const PeerOptions& options) {
  const std::string* invitation = options.find("invitation");
  const std::string* to = options.find("to");
  const std::string* key = options.find("key");
  if (invitation && (to || key)) return err("--invitation goes without --to and --key");
  MemberTarget target;
  if (invitation) {
    // The text carries the group key: a refusal names only its code.
    auto parsed = lan_sync::parse_lan_invitation(*invitation);
    if (!parsed) return err("the invitation is refused: " + parsed.error());
    target.host = parsed->address;
    target.group_key = parsed->key;
    return target;
  }
  if (!to || !key) return err("give --invitation, or --to and --key");
  auto address = parse_peer_address(*to);
  if (!address) return err(address.error());
  auto host = lan_sync::from_sockaddr(address->get(), address->length);
  if (!host) return err("not an IP address");
  auto group_key = parse_group_key(*key);
  if (!group_key) return err(group_key.error());
  target.host = *host;
  target.group_key = *group_key;
  return target;
}

int run_member_command(int argc, char** argv) {
  auto options =
      PeerOptions::parse(argc, argv, {{"invitation", false}, {"to", false}, {"key", false}, {"state", true}});
  if (!options) return peer_usage_failure(options.error());
  auto target = member_target(*options);
  if (!target) return peer_usage_failure(target.error());
  auto ran = run_member_script(*target, options->get("state"), std::cin);
  if (!ran) return peer_usage_failure(ran.error());
  return 0;
}

// A stranger's flood against a room; of an invitation only the address is used, never the key.
int run_flood_command(int argc, char** argv) {
  auto options = PeerOptions::parse(
      argc, argv, {{"to", false}, {"invitation", false}, {"held", true}, {"slow", true}, {"seconds", true}});
  if (!options) return peer_usage_failure(options.error());
  PeerAddress target;
  if (const std::string* invitation = options->find("invitation")) {
    auto parsed = lan_sync::parse_lan_invitation(*invitation);
    if (!parsed) return peer_usage_failure("the invitation is refused: " + parsed.error());
    target.length = lan_sync::to_sockaddr(parsed->address, target.storage);
  } else if (const std::string* to = options->find("to")) {
    auto address = parse_peer_address(*to);
    if (!address) return peer_usage_failure(address.error());
    target = *address;
  } else {
    return peer_usage_failure("give --to or --invitation");
  }
  FloodPlan plan;
  try {
    plan.held = std::stoull(options->get("held"));
    plan.slow = std::stoull(options->get("slow"));
    plan.duration = std::chrono::seconds(std::stoull(options->get("seconds")));
  } catch (const std::exception&) {
    return peer_usage_failure("--held, --slow and --seconds take numbers");
  }
  auto outcome = run_flood(target, plan);
  if (!outcome) return peer_failure(outcome.error());
  std::printf("%s\n", json::encode_text(*outcome).c_str());
  return 0;
}

int run_pairing_responder_command(int argc, char** argv) {
  auto options =
      PeerOptions::parse(argc, argv, {{"listen", true}, {"device-id", true}, {"log", true}, {"ready", false}});
  if (!options) return peer_usage_failure(options.error());
  auto address = parse_peer_address(options->get("listen"));
  if (!address) return peer_usage_failure(address.error());
  auto device_id = lan_sync::validate_peer_id(options->get("device-id"));
  if (!device_id) return peer_usage_failure("--device-id: " + device_id.error());
  const std::string* ready = options->find("ready");
  return peer_failure(serve_pairing_responder(
      PairingResponderSetup{*address, *device_id, options->get("log"), ready ? *ready : std::string()}));
}

}  // namespace
}  // namespace tova::lan_peer

int main(int argc, char** argv) {
  using namespace tova::lan_peer;
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "probe-serve") return run_probe_serve_command(argc - 2, argv + 2);
  if (command == "flood") return run_flood_command(argc - 2, argv + 2);
  if (command == "probe") return run_probe_command(argc - 2, argv + 2);
  if (command == "serve") return run_serve_command(argc - 2, argv + 2);
  if (command == "send") return run_send_command(argc - 2, argv + 2);
  if (command == "member") return run_member_command(argc - 2, argv + 2);
  if (command == "pairing-responder") return run_pairing_responder_command(argc - 2, argv + 2);
  return peer_usage_failure(command.empty() ? "no command given" : "unknown command '" + std::string(command) + "'");
}
