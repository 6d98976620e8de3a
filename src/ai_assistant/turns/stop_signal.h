// The stop signal of one assistant turn: a versioned one-byte value with one sending end (kept by
// the running-turn table) and one receiving end (held by the turn). 255 means no stop; the first
// reason set wins; every change raises the version and wakes every waiter, the provider client's
// wait included. Dropping the sending end closes the signal, which a turn reads as a stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace tova::ai_assistant {

enum class TurnStopReason : std::uint8_t { UserStopped = 0, AccessChanged = 1, AssistantDisabled = 2, Interrupted = 3 };
inline constexpr std::uint8_t kNoStopReason = 255;

// "AI_ASSISTANT_USER_STOPPED", "AI_ASSISTANT_ACCESS_CHANGED", "AI_ASSISTANT_STOP_DISABLED",
// "AI_STREAM_INTERRUPTED".
std::string_view stop_reason_code(TurnStopReason reason);

struct TurnStopChannel;

class TurnStopSender {
 public:
  TurnStopSender() = default;
  explicit TurnStopSender(std::shared_ptr<TurnStopChannel> channel);
  ~TurnStopSender();  // closes the channel (raises the version, wakes the waiters)
  TurnStopSender(TurnStopSender&&) noexcept;
  TurnStopSender& operator=(TurnStopSender&&) noexcept;
  TurnStopSender(const TurnStopSender&) = delete;
  TurnStopSender& operator=(const TurnStopSender&) = delete;

  // Sets `reason` when no reason is set yet; true when this call set it.
  bool set(TurnStopReason reason) const;

 private:
  std::shared_ptr<TurnStopChannel> channel_;
};

class TurnStopReceiver {
 public:
  TurnStopReceiver() = default;
  explicit TurnStopReceiver(std::shared_ptr<TurnStopChannel> channel);

  // The reason set so far, none while the value is 255.
  std::optional<TurnStopReason> reason() const;
  // True once the sending end was dropped.
  bool closed() const;
  // A reason is set or the signal is closed: the turn must stop.
  bool stop_requested() const { return reason().has_value() || closed(); }
  std::uint64_t version() const;
  // Waits until the version differs from `seen` or `timeout` passes; the version then.
  std::uint64_t wait_change(std::uint64_t seen, std::chrono::milliseconds timeout) const;
  // Calls `wake` at every later change until the returned handle is dropped (the provider
  // client's interrupt registers here while a call waits).
  std::shared_ptr<void> on_change(std::function<void()> wake) const;

 private:
  std::shared_ptr<TurnStopChannel> channel_;
};

struct TurnStopSignal {
  TurnStopSender sender;
  TurnStopReceiver receiver;
};
// A new signal holding 255.
TurnStopSignal make_turn_stop_signal();

}  // namespace tova::ai_assistant
