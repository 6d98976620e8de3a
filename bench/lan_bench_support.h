// What the LAN benchmarks share: a group key and connection keys, connections on loopback, a host
// serving requests on a thread per accepted connection, a raw server of fixed sizes to weigh it
// against, and the frame sizes of a request and an answer.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "core/fs_util.h"
#include "core/processors.h"
#include "lan_sync/model/request.h"
#include "lan_sync/model/response.h"
#include "lan_sync/transport/connection.h"
#include "lan_sync/transport/frames.h"
#include "lan_sync/hub/request_host.h"
#include "lan_sync/transport/keys.h"
#include "lan_sync/transport/local_address.h"
#include "support/lan_loopback_listener.h"

namespace tova::lan_sync {

inline double lan_bench_cores() { return double(usable_processors()); }

inline SyncKey lan_bench_group_key() {
  SyncKey key{};
  key.fill(0x5C);
  return key;
}

inline SyncConnectionKeys lan_bench_keys() {
  SyncGreetingNonce nonce{};
  nonce.fill(0x17);
  return bench::must(derive_sync_session_keys(lan_bench_group_key(), nonce), "keys");
}

inline SyncPeerAddress lan_bench_peer(std::uint16_t port) {
  return bench::must(parse_sync_peer_address("127.0.0.1:" + std::to_string(port)), "peer address");
}

// Both ends of one loopback connection prepared for framed traffic, with a deadline far enough
// away for a whole benchmark run.
inline std::pair<SyncConnection, SyncConnection> lan_bench_connection_pair() {
  auto [a, b] = testing::loopback_pair();
  SyncConnection first = bench::must(open_sync_exchange_connection(UniqueFd(a), nullptr), "prepare");
  SyncConnection second = bench::must(open_sync_exchange_connection(UniqueFd(b), nullptr), "prepare");
  first.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  second.deadline = first.deadline;
  return {std::move(first), std::move(second)};
}

inline void lan_bench_send_all(int fd, std::span<const std::uint8_t> bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, std::min<std::size_t>(bytes.size() - sent, 65'536), MSG_NOSIGNAL);
    if (n <= 0) bench::die("raw send failed");
    sent += std::size_t(n);
  }
}

inline void lan_bench_recv_exact(int fd, std::span<std::uint8_t> bytes) {
  for (std::size_t got = 0; got < bytes.size();) {
    const ssize_t n = ::recv(fd, bytes.data() + got, std::min<std::size_t>(bytes.size() - got, 65'536), 0);
    if (n <= 0) bench::die("raw recv failed");
    got += std::size_t(n);
  }
}

inline Response lan_bench_answer() {
  Response response;
  response.peer_id = "bench-host";
  response.coordinator_peer_id = "bench-host";
  response.cursor = 1;
  response.interval_seconds = 30;
  return response;
}

inline std::size_t lan_bench_frame_size(std::size_t json, std::size_t attachment) {
  return kFrameHeaderSize + kFrameBodyPrefixSize + json + attachment + kFrameBodyTagSize;
}
inline std::size_t lan_bench_request_frame_size(const Request& request) {
  const SyncMessageText text = bench::must(write_sync_request_json(request), "request JSON");
  return lan_bench_frame_size(text.json.size(), text.attachment ? text.attachment->size() : 0);
}
inline std::size_t lan_bench_response_frame_size(const Response& response) {
  const SyncMessageText text = bench::must(write_sync_response_json(response), "response JSON");
  return lan_bench_frame_size(text.json.size(), text.attachment ? text.attachment->size() : 0);
}

// The host: serve_sync_connection on a thread per accepted connection.
class LanBenchHost {
 public:
  explicit LanBenchHost(SyncRequestHandler handler)
      : handler_(std::make_shared<const SyncRequestHandler>(std::move(handler))),
        listener_([this](int fd, int) {
          serve_sync_connection(SyncConnectionContext{fd, stop_, handler_, lan_bench_group_key(), cache_});
        }) {}
  std::uint16_t port() const { return listener_.port(); }

 private:
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ReplayCache> cache_ = std::make_shared<ReplayCache>();
  std::shared_ptr<const SyncRequestHandler> handler_;
  testing::LoopbackListener listener_;
};

// The raw counterpart: per connection (a thread each) it receives `request_bytes`, sends
// `answer_bytes` and closes; exchange() is the client's side of one such connection.
class LanBenchRawServer {
 public:
  LanBenchRawServer(std::size_t request_bytes, std::size_t answer_bytes)
      : request_bytes_(request_bytes), answer_bytes_(answer_bytes), listener_([this](int fd, int) {
          std::vector<std::uint8_t> in(request_bytes_);
          lan_bench_recv_exact(fd, in);
          std::vector<std::uint8_t> out(answer_bytes_, 0x33);
          lan_bench_send_all(fd, out);
          ::close(fd);
        }) {}

  void exchange(std::span<const std::uint8_t> request, std::span<std::uint8_t> answer) {
    const int fd = testing::connect_loopback(listener_.port());
    if (fd < 0) bench::die("raw connect failed");
    lan_bench_send_all(fd, request);
    lan_bench_recv_exact(fd, answer);
    ::close(fd);
  }

 private:
  std::size_t request_bytes_;
  std::size_t answer_bytes_;
  testing::LoopbackListener listener_;
};

inline double lan_bench_percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, std::size_t(q * double(values.size())))];
}

}  // namespace tova::lan_sync
