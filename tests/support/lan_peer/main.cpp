// The LAN peer program of the network-namespace rig: one process per device of a test LAN.
// Status 0 on success, 1 when the exchange or connection failed (the reason on stdout), 2 for a
// usage mistake or unreadable input (the reason on stderr).
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "peer_options.h"
#include "peer_sockets.h"

namespace tova::lan_peer {
namespace {

constexpr const char* kPeerUsage =
    "usage:\n"
    "  lan_peer probe-serve --listen ADDRESS [--ready FILE]\n"
    "  lan_peer probe --to ADDRESS --text TEXT\n"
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

}  // namespace
}  // namespace tova::lan_peer

int main(int argc, char** argv) {
  using namespace tova::lan_peer;
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "probe-serve") return run_probe_serve_command(argc - 2, argv + 2);
  if (command == "probe") return run_probe_command(argc - 2, argv + 2);
  return peer_usage_failure(command.empty() ? "no command given" : "unknown command '" + std::string(command) + "'");
}
