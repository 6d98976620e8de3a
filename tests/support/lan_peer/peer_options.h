// The command line of the LAN peer program: `--name value` options, socket addresses and the
// group key, each checked before anything touches the network.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tova::lan_peer {

// A usage mistake: the program prints it and exits with status 2.
struct UsageError {
  std::string text;
};

class PeerOptions {
 public:
  struct Declared {
    std::string_view name;  // without the leading "--"
    bool required;
  };
  // Every argument is `--name value`; a name not declared, one given twice, a missing value
  // or a missing required option fails with a text that names it.
  static Result<PeerOptions> parse(int argc, char** argv, std::initializer_list<Declared> declared);

  const std::string* find(std::string_view name) const;
  // Only for options declared required: parse() guaranteed them.
  const std::string& get(std::string_view name) const { return *find(name); }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// "192.168.77.2:7000" or "[fe80::77:2%lan0]:7000": a numeric address (IPv6 in brackets, with
// an optional scope id) and a port from 1 to 65535.
struct PeerAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};
Result<PeerAddress> parse_peer_address(std::string_view text);
// The numeric form of a socket address as the option takes it (with the scope id's interface name
// when it has one), so a log can show which address a connection came from.
std::string format_peer_address(const sockaddr* address, socklen_t length);

// The 32-byte group key as 64 hexadecimal digits of either case.
Result<std::array<std::uint8_t, 32>> parse_group_key(std::string_view hex);

// Creates `path` holding "ready\n" once a server listens, so a script knows when to connect.
Status<> write_ready_file(const std::string& path);

}  // namespace tova::lan_peer
