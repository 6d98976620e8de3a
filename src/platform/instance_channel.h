// How a second launch reaches the instance that already runs for the same user: the running
// instance listens at an endpoint beside its lock file and answers one fixed request by bringing
// its main window back; the second launch asks, waits a bounded time and ends. The Unix
// implementation (unix_instance_channel.cpp) is a Unix stream socket (0600) in a folder of the
// user's own (0700), with the peer's credentials checked on both sides.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tova {

// The one request a second launch sends, and the running instance's answer once it has run it.
inline constexpr std::string_view kReopenRequest = "reopen\n";
inline constexpr std::string_view kReopenAnswer = "reopened\n";

enum class ReopenAnswer : std::uint8_t {
  Answered,  // the running instance answered: it has brought its window back
  NoAnswer,  // nothing listens (no endpoint, a stale one), or no answer within the limit
  Refused,   // the endpoint or the process behind it belongs to another user: nothing was sent
};

struct ReopenOutcome {
  ReopenAnswer answer = ReopenAnswer::NoAnswer;
  std::string detail;  // why, when not answered
};

// The running instance's listening. stop() (or destruction) ends the listening thread, waits for
// it and removes the endpoint; it may be called more than once.
class InstanceListener {
 public:
  virtual ~InstanceListener() = default;
  virtual void stop() = 0;
};

class InstanceChannel {
 public:
  virtual ~InstanceChannel() = default;
  // Listens at `endpoint`, making its folder private to the user; a stale endpoint left by a
  // process that ended is replaced. Every request from a process of the same user calls
  // `on_reopen` on the listening thread; true sends the answer, false leaves the asker without one.
  // Requests of other users, and anything but the fixed request, are dropped unanswered.
  virtual Result<std::unique_ptr<InstanceListener>> listen(const std::filesystem::path& endpoint,
                                                           std::function<bool()> on_reopen) = 0;
  // Sends the fixed request to the instance at `endpoint` and waits at most `limit` in all for the
  // answer.
  virtual ReopenOutcome request_reopen(const std::filesystem::path& endpoint, std::chrono::milliseconds limit) = 0;
};

// Unix stream sockets between processes of `user`. The running program passes its effective user
// id (the overload without one); tests pass another to play a foreign user.
std::unique_ptr<InstanceChannel> make_unix_instance_channel(uid_t user);
std::unique_ptr<InstanceChannel> make_unix_instance_channel();

}  // namespace tova
