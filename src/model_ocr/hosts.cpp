/*
 * Turns the host text of the settings into the base address that endpoint paths are appended to,
 * and maps a backend kind to its label, port and paths. resolve_backend_base calls
 * normalize_backend_host, which parses the text, refuses all but a bare http or https origin, and
 * may fill in a local port. That last step needs the raw text as well as the parsed URL, because
 * the parsed form no longer tells whether a port was written. Every function works on its
 * arguments alone, so calls need no order.
 */
#include "model_ocr/hosts.h"

#include "core/text_util.h"
#include "model_ocr/texts.h"

namespace tova::model_ocr {

namespace {

std::string hosts_label_text(std::string_view start, RemoteBackend backend, std::string_view end) {
  std::string text(start);
  text += backend_label(backend);
  text += end;
  return text;
}

// A serialised IPv4 host is four dotted decimal numbers (any other host ending in a number was
// refused by the parser); its first number is the first byte.
bool hosts_is_ipv4_loopback(std::string_view host) {
  int parts = 0;
  for (std::size_t start = 0; start <= host.size(); ++parts) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    const std::string_view part = host.substr(start, dot - start);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
    if (parts == 0 && part != "127") return false;
    start = dot + 1;
  }
  return parts == 4;
}

bool hosts_is_loopback(std::string_view host) {
  // An IPv6 host comes in brackets, so "[::1]" is cut to "::1" before the comparisons.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return equal_ignore_ascii_case(host, kLoopbackName) || hosts_is_ipv4_loopback(host) || host == "::1";
}

}  // namespace

Result<RemoteBackend> parse_remote_backend(std::string_view engine) {
  if (engine == kEngineOllama) return RemoteBackend::Ollama;
  if (engine == kEngineLlamaCpp) return RemoteBackend::LlamaCpp;
  return err(std::string(kUnsupportedBackendPrefix) + std::string(engine));
}

// Like the three lookups below, this is a two-way choice: a further RemoteBackend value would
// silently get the llama.cpp answer until each of them is extended.
std::string_view backend_label(RemoteBackend backend) {
  return backend == RemoteBackend::Ollama ? kLabelOllama : kLabelLlamaCpp;
}

std::uint16_t backend_default_local_port(RemoteBackend backend) {
  return backend == RemoteBackend::Ollama ? kOllamaDefaultLocalPort : kLlamaCppDefaultLocalPort;
}

std::string_view backend_generate_path(RemoteBackend backend) {
  return backend == RemoteBackend::Ollama ? kOllamaGeneratePath : kLlamaCppChatCompletionsPath;
}

std::string_view backend_model_list_path(RemoteBackend backend) {
  return backend == RemoteBackend::Ollama ? kOllamaRunningModelsPath : kLlamaCppModelsPath;
}

Result<Url> normalize_backend_host(std::string_view host, RemoteBackend backend) {
  const std::string_view trimmed = trim_white_space(host);
  auto parsed = parse_url(trimmed);
  if (!parsed) return err(hosts_label_text(kInvalidHostStart, backend, kInvalidHostEnd) + parsed.error());
  Url url = std::move(parsed).value();
  if (url.scheme != kSchemeHttp && url.scheme != kSchemeHttps) {
    return err(hosts_label_text(kHostRuleStart, backend, kHostSchemeEnd));
  }
  if (!url.username.empty() || !url.password.empty() || url.query || url.fragment ||
      !(url.path.empty() || url.path == "/")) {
    return err(hosts_label_text(kHostRuleStart, backend, kHostOriginEnd));
  }
  if (url.port == 0) return err(hosts_label_text(kHostRuleStart, backend, kHostPortRangeEnd));
  if (!url.host || url.host->empty()) {
    return err(hosts_label_text(kHostRuleStart, backend, kHostNoHostnameEnd));
  }
  if (url.scheme == kSchemeHttp && hosts_is_loopback(*url.host) && !host_names_explicit_port(trimmed)) {
    url.port = backend_default_local_port(backend);
  }
  return url;
}

bool host_names_explicit_port(std::string_view host) {
  const std::string_view text = trim_white_space(host);
  const std::size_t marker = text.find(kSchemeSeparator);
  if (marker == std::string_view::npos) return false;
  std::string_view authority = text.substr(marker + kSchemeSeparator.size());
  // Cutting at the first "/", "?" or "#" keeps a colon in the path from being taken for a port;
  // with none of them, the whole rest is kept.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // An IPv6 address has colons of its own, so only what follows the closing bracket counts:
  // "[::1]:8080" leaves ":8080" and names a port, "[::1]:" leaves a lone colon and does not.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = authority.substr(close + 1);
    return rest.size() >= 2 && rest.front() == ':';
  }
  const std::size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view port = authority.substr(colon + 1);
  if (port.empty()) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> resolve_backend_base(std::string_view host, RemoteBackend backend) {
  auto url = normalize_backend_host(host, backend);
  if (!url) return err(std::move(url).error());
  std::string base = url->href();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace tova::model_ocr
