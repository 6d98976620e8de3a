// The loopback address of a local model service and the pieces every service command shares: the
// target of an engine and host text (plain http on a loopback host only), the key the started
// process is recorded under, the port probe that refuses a start onto a taken port, and the log a
// started server writes to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/fs_util.h"
#include "core/result.h"

namespace tova::model_ocr {

struct ServiceTarget {
  // "127.0.0.1" for localhost, else the URL's host without the brackets of an IPv6 literal.
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const ServiceTarget&) const = default;
};

// "ollama" or "llama_cpp" and a host text of the settings; refuses https, and every host but
// localhost, 127.0.0.0/8 and ::1 (an IPv4-mapped loopback included).
Result<ServiceTarget> resolve_service_target(std::string_view engine, std::string_view host);

// "ollama:127.0.0.1:11434".
std::string service_key(std::string_view engine, const ServiceTarget& target);

// The OLLAMA_HOST value: "127.0.0.1:11434", or "[::1]:11434" for an IPv6 host.
std::string service_bind_address(const ServiceTarget& target);

// Succeeds when nothing accepts a connection to host:port within 300 ms; "MODEL_SERVICE_PORT_IN_USE"
// when something does; "Invalid loopback host" for a host that is no IP literal.
Status<> probe_loopback_service(std::string_view host, std::uint16_t port);

// A server log in the configuration folder, opened for appending (created 0600), close-on-exec.
Result<UniqueFd> open_service_log(const std::filesystem::path& path);

}  // namespace tova::model_ocr
