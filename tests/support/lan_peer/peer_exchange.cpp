#include "peer_exchange.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "core/json_record.h"
#include "lan_sync/hub/request_client.h"
#include "lan_sync/hub/request_host.h"
#include "lan_sync/transport/local_address.h"
#include "lan_sync/transport/replay_cache.h"
#include "peer_sockets.h"

namespace tova::lan_peer {
namespace {

// One line per request, whole lines only, in the order the handlers ran.
class ServeRequestLog {
 public:
  explicit ServeRequestLog(std::FILE* file) : file_(file) {}
  ~ServeRequestLog() { std::fclose(file_); }
  void write(const LoggedRequest& entry) {
    std::string line = json::encode_text(entry);
    line += '\n';
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }

 private:
  std::mutex mutex_;
  std::FILE* file_;
};

}  // namespace

std::string serve_requests(ServeSetup setup) {
  std::FILE* file = std::fopen(setup.log_path.c_str(), "a");
  if (!file) return "cannot open the log " + setup.log_path + ": " + std::strerror(errno);
  auto log = std::make_shared<ServeRequestLog>(file);
  auto listener = listen_on(setup.listen);
  if (!listener) return listener.error();
  if (!setup.ready_path.empty())
    if (auto written = write_ready_file(setup.ready_path); !written) return written.error();
  auto answers = std::make_shared<const ScriptedAnswers>(std::move(setup.answers));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // One cache for the peer, as a host keeps one per group: a retried request is answered again,
  // not handled twice.
  auto replay_cache = std::make_shared<lan_sync::ReplayCache>();
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    const int fd = ::accept4(*listener, reinterpret_cast<sockaddr*>(&from), &from_length, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string sender = format_peer_address(reinterpret_cast<const sockaddr*>(&from), from_length);
    // A handler per connection, so the log can say where each request came from.
    auto handler = std::make_shared<const lan_sync::SyncRequestHandler>(
        [answers, log, sender = std::move(sender)](lan_sync::Request request) {
          log->write(log_entry_for(request, sender));
          return answers->answer_for(lan_sync::sync_request_kind(request));
        });
    lan_sync::SyncConnectionContext context;
    context.socket = fd;
    context.stop = stop;
    context.handler = std::move(handler);
    context.group_key = setup.group_key;
    context.replay_cache = replay_cache;
    std::thread(lan_sync::serve_sync_connection, std::move(context)).detach();
  }
}

Result<lan_sync::Request> read_request_text(const std::string& text) {
  auto request = lan_sync::read_sync_request(text);
  if (request) return request;
  auto described = json::decode_text<lan_sync::Request>(text, {json::DuplicateKeys::Refuse, 128});
  return err(request.error() + (described ? std::string() : ": " + described.error()));
}

Result<lan_sync::Response> send_request(const PeerAddress& to, const std::array<std::uint8_t, 32>& group_key,
                                        const lan_sync::Request& request) {
  // The option's own parser reads scope ids by interface name too ("%lan0"), which the rig's
  // link-local addresses need; the system's address then converts exactly.
  auto peer = lan_sync::from_sockaddr(to.get(), to.length);
  if (!peer) return err("not an IP address");
  return lan_sync::send_sync_request(*peer, group_key, request);
}

}  // namespace tova::lan_peer
