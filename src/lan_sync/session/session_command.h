// The command message of a running session (member worker or host loop) and its channel: many
// LAN commands send, the session's one loop receives. Each command carries its own one-shot reply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/result.h"
#include "lan_sync/local/transfer_records.h"
#include "lan_sync/model/scope.h"

namespace tova::lan_sync {

// One transfer the device-transfer commands hand to the session: a stored record or a local file
// path, sent to the target peer ids under the request id (1 to 64 ASCII letters, digits or "-").
struct TransferRequest {
  std::string request_id;
  DeviceTransferItem item;
  std::vector<std::string> targets;
  bool operator==(const TransferRequest&) const = default;
};

using SessionCommandReply = diag::OneShot<Status<>>::Sender;

// Every field but the reply is optional. A save-transfer key or a transfer makes it a request
// command; anything else is a settings command (scope change and/or interval).
struct SessionCommand {
  SessionCommandReply reply;
  std::optional<TransferRequest> transfer;
  std::optional<std::string> save_transfer;  // change key of a received transfer to save
  std::optional<ScopePatch> scope_change;
  std::optional<std::uint32_t> interval;

  bool is_request_command() const { return save_transfer.has_value() || transfer.has_value(); }
  // Sends the one result; later calls do nothing.
  void answer(Status<> result) { reply.send(std::move(result)); }
};

namespace detail {
struct SessionCommandQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<SessionCommand> items;
  bool receiver_gone = false;
  std::size_t senders = 0;
};
}  // namespace detail

// The sending end; copies share the channel. Sending after the receiver is gone fails.
class SessionCommandSender {
 public:
  SessionCommandSender() = default;
  explicit SessionCommandSender(std::shared_ptr<detail::SessionCommandQueue> queue);
  SessionCommandSender(const SessionCommandSender& other);
  SessionCommandSender& operator=(const SessionCommandSender& other);
  SessionCommandSender(SessionCommandSender&& other) noexcept;
  SessionCommandSender& operator=(SessionCommandSender&& other) noexcept;
  ~SessionCommandSender();
  // "SYNC_NOT_RUNNING" when the receiving loop has ended (the command, and so its reply, is dropped).
  Status<> send(SessionCommand command) const;
  explicit operator bool() const { return static_cast<bool>(queue_); }

 private:
  void release();
  std::shared_ptr<detail::SessionCommandQueue> queue_;
};

// The receiving end, owned by the session's loop; dropping it closes the channel and drops
// (so closes the replies of) what is still queued.
class SessionCommandReceiver {
 public:
  explicit SessionCommandReceiver(std::shared_ptr<detail::SessionCommandQueue> queue);
  SessionCommandReceiver(SessionCommandReceiver&&) noexcept = default;
  SessionCommandReceiver& operator=(SessionCommandReceiver&&) noexcept = default;
  ~SessionCommandReceiver();
  // Waits until `deadline` for a command; nothing on timeout (also when every sender is gone).
  std::optional<SessionCommand> receive_until(std::chrono::steady_clock::time_point deadline);
  // Waits without a deadline (nothing once every sender is gone).
  std::optional<SessionCommand> receive();

 private:
  std::shared_ptr<detail::SessionCommandQueue> queue_;
};

struct SessionCommandChannel {
  SessionCommandSender sender;
  SessionCommandReceiver receiver;
};
SessionCommandChannel make_session_command_channel();

inline constexpr std::chrono::milliseconds kSessionCommandWait{100};

// Waits at most 100 ms for a command (without a deadline when now + 100 ms overflows). A timeout
// and a closed channel both give nothing. Used by the member worker and the host loop.
std::optional<SessionCommand> wait_session_command(SessionCommandReceiver& receiver);

}  // namespace tova::lan_sync
