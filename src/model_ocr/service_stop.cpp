#include "model_ocr/service_stop.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <thread>

#include "model_ocr/texts.h"
#include "platform/process_table.h"

namespace tova::model_ocr {

namespace {

// The argument list as ps writes it, split again at white space.
std::vector<std::string_view> service_stop_words(const std::vector<std::string>& args) {
  std::vector<std::string_view> words;
  for (const auto& arg : args) {
    std::string_view rest = arg;
    while (!rest.empty()) {
      const std::size_t start = rest.find_first_not_of(" \t\n\r\f\v");
      if (start == std::string_view::npos) break;
      rest = rest.substr(start);
      const std::size_t end = rest.find_first_of(" \t\n\r\f\v");
      words.push_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
  }
  return words;
}

bool service_stop_same(const ProcessStat& a, const ProcessStat& b) {
  return a.command == b.command && a.start_time == b.start_time;
}

}  // namespace

bool listener_address_matches(std::string_view address, const ServiceTarget& target) {
  const std::string port = std::to_string(target.port);
  return address == target.host + ":" + port || address == "[" + target.host + "]:" + port || address == "*:" + port;
}

Result<ServiceListeners> find_port_listeners(const ServiceTarget& target) {
  auto sockets = read_tcp_listen_sockets(target.port);
  if (!sockets) return err(std::move(sockets).error());
  std::vector<std::uint64_t> inodes;
  for (const auto& socket : *sockets) {
    if (listener_address_matches(socket.address, target)) inodes.push_back(socket.inode);
  }
  ServiceListeners out;
  const auto owners = find_socket_owners(inodes);
  for (std::uint64_t inode : inodes) {
    const bool owned = std::any_of(owners.begin(), owners.end(), [&](const SocketOwner& o) { return o.inode == inode; });
    out.unseen = out.unseen || !owned;
  }
  for (const auto& owner : owners) {
    if (std::find(out.pids.begin(), out.pids.end(), owner.pid) == out.pids.end()) out.pids.push_back(owner.pid);
  }
  return out;
}

bool is_selected_model_service(std::string_view engine, std::string_view command, const std::vector<std::string>& args) {
  const std::size_t slash = command.rfind('/');
  const std::string_view program = slash == std::string_view::npos ? command : command.substr(slash + 1);
  const auto words = service_stop_words(args);
  const bool serve = std::find(words.begin(), words.end(), kServeArgument) != words.end();
  if (engine == kEngineOllama) return program == kOllamaProgramName && serve;
  return program == kLlamaServerProgram || (program == kLlamaProgram && serve);
}

Status<> stop_model_service(std::string_view engine, const ServiceTarget& target, const ServiceStopOptions& options) {
  auto listeners = find_port_listeners(target);
  if (!listeners) return err(std::move(listeners).error());
  if (!listeners->any()) return ok_status();
  if (listeners->pids.size() + (listeners->unseen ? 1 : 0) > 1) return err(std::string(kMultipleListeners));
  // A listener this user cannot see is someone else's: it is not ours to stop.
  if (listeners->pids.empty()) return err(std::string(kListenerNotService));
  const pid_t pid = listeners->pids.front();

  // Opened first: whatever holds the pid later, the signal can only reach this process.
  auto handle = ProcessSignalHandle::open(pid);
  if (!handle) return err(std::move(handle).error());
  auto first = read_process_stat(pid);
  if (!first) return err(std::move(first).error());
  auto args = read_process_arguments(pid);
  if (!args) return err(std::move(args).error());
  if (!is_selected_model_service(engine, first->command, *args)) return err(std::string(kListenerNotService));
  if (engine == kEngineOllama) {
    // No desktop application owns a server here to be asked to quit; the parent is still checked.
    pid_t parent = 0;
    const auto& text = first->parent;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), parent);
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) {
      return err(std::string(kInvalidServiceParent));
    }
  }

  if (options.between_snapshots) options.between_snapshots(pid);
  if (auto second = read_process_stat(pid)) {
    if (!service_stop_same(*first, *second)) return err(std::string(kServiceProcessChanged));
    TOVA_CHECK(handle->send(SIGTERM));
  }

  for (int check = 0; check < options.checks; ++check) {
    auto left = find_port_listeners(target);
    if (!left) return err(std::move(left).error());
    if (!left->any()) return ok_status();
    std::this_thread::sleep_for(options.pause);
  }
  return err(std::string(kServiceRestarted));
}

}  // namespace tova::model_ocr
