// What the client and host tests share: a group key, requests and answers, a recording handler,
// the host under test on a loopback listener, and a raw member that greets and sends chosen bytes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/fs_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/model/request.h"
#include "lan_sync/model/response.h"
#include "lan_sync/transport/connection.h"
#include "lan_sync/transport/frame_io.h"
#include "lan_sync/transport/frames.h"
#include "lan_sync/hub/request_host.h"
#include "lan_sync/transport/keys.h"
#include "support/lan_loopback_listener.h"

namespace tova::lan_sync::testing {

inline SyncKey exchange_group_key(std::uint8_t fill = 0x42) {
  SyncKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(fill + i);
  return key;
}

inline Request heartbeat_request(const std::string& peer = "peer-a") { return Request{Request::Heartbeat{peer}}; }

inline Request file_write_request(std::vector<std::uint8_t> data, std::uint64_t offset = 0) {
  return Request{Request::FileWrite{"peer-a", std::string(64, 'a'), offset, std::nullopt, std::move(data)}};
}

inline Request join_request() { return Request{Request::Join{"laptop"}}; }

inline Response exchange_answer(const std::string& peer = "host-1") {
  Response response;
  response.peer_id = peer;
  response.coordinator_peer_id = peer;
  response.cursor = 7;
  response.interval_seconds = 30;
  return response;
}

// A handler that records every request, answers with `answer` (or what `make` gives) and can be
// held inside the call until released.
class RecordingHandler {
 public:
  std::function<Response(const Request&)> make = [](const Request&) { return exchange_answer(); };
  std::chrono::milliseconds delay{0};

  std::shared_ptr<const SyncRequestHandler> shared() {
    return std::make_shared<const SyncRequestHandler>([this](Request request) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      calls_changed_.notify_all();
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return !held_; });
      }
      return make(request);
    });
  }

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }
  // Waits until `n` calls have started (or two seconds passed).
  bool wait_for_calls(std::size_t n) {
    std::unique_lock lock(mutex_);
    return calls_changed_.wait_for(lock, std::chrono::seconds(2), [&] { return requests_.size() >= n; });
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable calls_changed_;
  std::condition_variable released_;
  bool held_ = false;
  std::vector<Request> requests_;
};

// The host under test: serve_sync_connection on every accepted connection.
struct HostUnderTest {
  RecordingHandler handler;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ReplayCache> cache = std::make_shared<ReplayCache>();
  std::chrono::steady_clock::duration exchange_time = std::chrono::seconds(10);
  SyncKey group_key = exchange_group_key();
  std::shared_ptr<const SyncRequestHandler> shared_handler = handler.shared();
  LoopbackListener listener{[this](int fd, int) {
    serve_sync_connection(SyncConnectionContext{fd, stop, shared_handler, group_key, cache, exchange_time});
  }};
};

// A member that talks to the host byte by byte: it reads and checks the greeting, then sends what
// the test chooses and reads what comes back.
class RawMember {
 public:
  explicit RawMember(std::uint16_t port, const SyncKey& group_key = exchange_group_key()) {
    fd_ = UniqueFd(connect_loopback(port));
    EXPECT_GE(fd_.get(), 0);
    SyncGreeting greeting{};
    std::size_t got = 0;
    while (got < greeting.size()) {
      const ssize_t n = ::recv(fd_.get(), greeting.data() + got, greeting.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, greeting.size());
    Result<SyncConnectionKeys> verified = verify_server_greeting(greeting, group_key);
    EXPECT_TRUE(verified.ok());
    if (verified) keys_ = *verified;
  }

  const SyncConnectionKeys& keys() const { return keys_; }
  int fd() const { return fd_.get(); }

  void send_bytes(std::span<const std::uint8_t> bytes) { send_all(fd_.get(), bytes); }
  static void send_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // the host may have closed already
      sent += static_cast<std::size_t>(n);
    }
  }

  // The whole frame (header then body) of a request with `json` and the attachment.
  std::vector<std::uint8_t> frame_bytes(const RequestId& id, std::string_view json,
                                        std::optional<std::span<const std::uint8_t>> attachment,
                                        FrameDirection direction = FrameDirection::Request) {
    Result<SealedFrame> sealed = seal_frame(keys_, direction, id, json, attachment);
    EXPECT_TRUE(sealed.ok()) << (sealed ? "" : sealed.error());
    if (!sealed) return {};
    std::vector<std::uint8_t> out(sealed->header_bytes.begin(), sealed->header_bytes.end());
    out.insert(out.end(), sealed->body.begin(), sealed->body.end());
    return out;
  }

  // The request as the member's writer encodes it.
  std::vector<std::uint8_t> request_bytes(const RequestId& id, const Request& request) {
    Result<SyncMessageText> text = write_sync_request_json(request);
    EXPECT_TRUE(text.ok());
    if (!text) return {};
    return frame_bytes(id, text->json, text->attachment);
  }

  // Reads the host's answer to `id`; the error text when there is none.
  Result<Response> answer(const RequestId& id) {
    Result<SyncConnection> connection = open_sync_exchange_connection(std::move(fd_), nullptr);
    if (!connection) return err(connection.error());
    Result<ReceivedFrame> frame = read_sync_frame(*connection, keys_, FrameDirection::Response, id);
    if (!frame) return err(frame.error());
    last_answer_header_ = frame->header;
    std::optional<std::span<const std::uint8_t>> attachment;
    if (frame->body.has_attachment()) attachment = frame->body.attachment();
    return read_sync_response_json(frame->body.json(), attachment);
  }
  const FrameHeader& last_answer_header() const { return last_answer_header_; }

 private:
  UniqueFd fd_;
  SyncConnectionKeys keys_;
  FrameHeader last_answer_header_;
};

inline RequestId exchange_request_id(std::uint8_t n) {
  RequestId id{};
  id.fill(n);
  return id;
}

// A body plaintext laid out by hand: flag, the JSON length (the real one unless given), the JSON
// and any bytes after it.
inline std::vector<std::uint8_t> body_plaintext(std::uint8_t flag, std::string_view json,
                                                std::vector<std::uint8_t> after = {},
                                                std::optional<std::uint32_t> declared_length = std::nullopt) {
  std::vector<std::uint8_t> out{flag, 0, 0, 0, 0};
  const std::uint32_t length = declared_length.value_or(static_cast<std::uint32_t>(json.size()));
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  out.insert(out.end(), json.begin(), json.end());
  out.insert(out.end(), after.begin(), after.end());
  return out;
}

// Header and body of a frame sealed over any plaintext (even one no writer would make).
inline std::vector<std::uint8_t> frame_of_plaintext(const SyncConnectionKeys& keys, FrameDirection direction,
                                                    const RequestId& id, std::vector<std::uint8_t> plaintext) {
  FrameHeader header{id, BodyNonce{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2}, plaintext.size() + kFrameBodyTagSize};
  const FrameAuthText aad = frame_header_auth_text(keys, direction, header);
  Result<AeadTag> tag = chacha20_poly1305_seal(keys.body_key(direction), header.body_nonce, aad, plaintext);
  Result<SealedFrameHeader> sealed = seal_frame_header(keys, direction, header);
  EXPECT_TRUE(tag.ok() && sealed.ok());
  if (!tag || !sealed) return {};
  std::vector<std::uint8_t> out(sealed->begin(), sealed->end());
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  out.insert(out.end(), tag->begin(), tag->end());
  return out;
}

}  // namespace tova::lan_sync::testing
