#include "peer_options.h"

#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

namespace tova::lan_peer {

Result<PeerOptions> PeerOptions::parse(int argc, char** argv, std::initializer_list<Declared> declared) {
  PeerOptions options;
  for (int i = 0; i < argc; i += 2) {
    std::string_view arg = argv[i];
    if (!arg.starts_with("--") || arg.size() == 2)
      return err("expected an option --name, got '" + std::string(arg) + "'");
    std::string_view name = arg.substr(2);
    bool known = false;
    for (const Declared& option : declared) known = known || option.name == name;
    if (!known) return err("unknown option --" + std::string(name));
    if (i + 1 >= argc) return err("option --" + std::string(name) + " needs a value");
    if (!options.values_.emplace(std::string(name), argv[i + 1]).second)
      return err("option --" + std::string(name) + " is given twice");
  }
  for (const Declared& option : declared)
    if (option.required && !options.find(option.name)) return err("missing option --" + std::string(option.name));
  return options;
}

const std::string* PeerOptions::find(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

Result<PeerAddress> parse_peer_address(std::string_view text) {
  const std::string bad = "bad address '" + std::string(text) + "' (expected A.B.C.D:PORT or [IPV6%SCOPE]:PORT)";
  std::string host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return err(bad);
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.substr(0, colon).find(':') != std::string_view::npos) return err(bad);
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 || port > 65535) return err(bad);
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = text.starts_with('[') ? AF_INET6 : AF_INET;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return err(bad + ": " + ::gai_strerror(rc));
  PeerAddress address;
  std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
  address.length = found->ai_addrlen;
  ::freeaddrinfo(found);
  return address;
}

std::string format_peer_address(const sockaddr* address, socklen_t length) {
  char host[NI_MAXHOST] = {};
  char service[NI_MAXSERV] = {};
  if (::getnameinfo(address, length, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  if (address->sa_family == AF_INET6) return "[" + std::string(host) + "]:" + service;
  return std::string(host) + ":" + service;
}

Result<std::array<std::uint8_t, 32>> parse_group_key(std::string_view hex) {
  std::array<std::uint8_t, 32> key{};
  if (hex.size() != 2 * key.size()) return err("the group key must be 64 hexadecimal digits");
  for (std::size_t i = 0; i < key.size(); ++i) {
    auto [end, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, key[i], 16);
    if (ec != std::errc{} || end != hex.data() + 2 * i + 2) return err("the group key must be 64 hexadecimal digits");
  }
  return key;
}

Status<> write_ready_file(const std::string& path) {
  // Written under another name and renamed, so a reader never sees it half made.
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << "ready\n";
    if (!out.flush()) return err("cannot write " + partial);
  }
  if (std::rename(partial.c_str(), path.c_str()) != 0)
    return err("cannot rename " + partial + ": " + std::strerror(errno));
  return ok_status();
}

}  // namespace tova::lan_peer
