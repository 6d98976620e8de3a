// The endpoint's published access values (token, port, tool list) and the single-value broadcast
// channel that carries them from the settings commands to the running server's event streams.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "automation/config/model.h"
#include "core/json.h"

namespace tova::automation::endpoint {

struct EndpointSnapshot {
  std::string token;  // a secret: never logged
  json::Value tools;  // the whole catalogue, in catalogue order (its own copy)
  std::uint16_t port = 0;
  bool operator==(const EndpointSnapshot&) const = default;
};

// The token and port of `config` and a copy of the tool catalogue.
EndpointSnapshot build_endpoint_snapshot(const Config& config);

// Token equality in time that depends only on the lengths: unequal lengths first, then the core
// crypto module's constant-time compare. The one comparison of bearer tokens in the endpoint.
bool same_token(std::string_view a, std::string_view b);

class ToolListChannel;  // endpoint/channel.h; the asynchronous wait is in endpoint/channel_wait.h

// The only sending side of one server's channel. When the last copy goes, the channel closes and
// every waiting receiver wakes.
class ToolListSender {
 public:
  ToolListSender() = default;
  explicit ToolListSender(std::shared_ptr<ToolListChannel> channel);
  ~ToolListSender();
  ToolListSender(ToolListSender&&) noexcept;
  ToolListSender& operator=(ToolListSender&&) noexcept;
  ToolListSender(const ToolListSender&) = delete;
  ToolListSender& operator=(const ToolListSender&) = delete;

  // Replaces the value and wakes the receivers only when port, token or tools differ from the
  // held value; true when it did.
  bool publish(EndpointSnapshot snapshot);
  const std::shared_ptr<ToolListChannel>& channel() const { return channel_; }

 private:
  std::shared_ptr<ToolListChannel> channel_;
};

// A receiver: reads the current value and remembers the version it last saw. A copy starts at the
// version of the one it was copied from.
class ToolListReceiver {
 public:
  ToolListReceiver() = default;
  explicit ToolListReceiver(std::shared_ptr<ToolListChannel> channel);

  bool closed() const;
  // The current value under the channel's shared lock; marks its version as seen.
  EndpointSnapshot read_and_mark_seen();
  // True when the channel holds a version newer than the one last seen.
  bool changed() const;
  // Under the shared lock and without copying the tools: whether the current token (same_token) and
  // port are these. With `mark_seen` the version compared is recorded as seen. False when the
  // receiver has no channel.
  bool credentials_match(std::string_view token, std::uint16_t port, bool mark_seen = false);
  std::uint64_t seen_version() const { return seen_; }
  const std::shared_ptr<ToolListChannel>& channel() const { return channel_; }

 private:
  std::shared_ptr<ToolListChannel> channel_;
  std::uint64_t seen_ = 0;
};

// A new channel holding `initial` at version 0, with its one sender and a first receiver.
struct NewToolListChannel {
  ToolListSender sender;
  ToolListReceiver receiver;
};
NewToolListChannel make_tool_list_channel(EndpointSnapshot initial);

// Publishes the snapshot of `config` on `sender` (build, compare, replace when different).
void refresh_endpoint_snapshot(ToolListSender& sender, const Config& config);

}  // namespace tova::automation::endpoint
