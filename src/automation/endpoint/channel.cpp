// The tool-list channel: a single-value broadcast of the endpoint's token, port and tools from the
// settings commands to the server's event streams.
#include "automation/endpoint/channel.h"

#include <span>
#include <vector>

#include "automation/protocol/mcp.h"
#include "core/crypto.h"

namespace tova::automation::endpoint {

namespace {

std::span<const std::uint8_t> channel_token_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool same_snapshot(const EndpointSnapshot& a, const EndpointSnapshot& b) {
  // json::Value equality compares arrays element by element, in order.
  return a.port == b.port && same_token(a.token, b.token) && a.tools == b.tools;
}

}  // namespace

bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return constant_time_equal(channel_token_bytes(a), channel_token_bytes(b));
}

EndpointSnapshot build_endpoint_snapshot(const Config& config) {
  return EndpointSnapshot{config.token, json::Value(tool_catalogue_entries()), config.port};
}

// --- ToolListChannel ---

bool ToolListChannel::publish(EndpointSnapshot snapshot) {
  {
    std::unique_lock lock(value_mutex_);
    if (closed() || same_snapshot(value_, snapshot)) return false;
    value_ = std::move(snapshot);
    version_.fetch_add(1, std::memory_order_acq_rel);
  }
  wake_all();
  return true;
}

void ToolListChannel::close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  wake_all();
}

std::pair<EndpointSnapshot, std::uint64_t> ToolListChannel::read() const {
  std::shared_lock lock(value_mutex_);
  return {value_, version_.load(std::memory_order_acquire)};
}

std::optional<std::uint64_t> ToolListChannel::add_waiter(std::uint64_t seen, Waker wake) {
  std::lock_guard lock(waiters_mutex_);
  // Checked under the waiters' lock: a publisher advances the version before it takes this lock to
  // collect the waiters, so a change either shows here or finds the new waiter.
  if (closed() || version() > seen) return std::nullopt;
  const std::uint64_t id = next_waiter_++;
  waiters_.emplace(id, std::move(wake));
  return id;
}

void ToolListChannel::remove_waiter(std::uint64_t id) {
  Waker dropped;
  {
    std::lock_guard lock(waiters_mutex_);
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return;
    dropped = std::move(it->second);
    waiters_.erase(it);
  }
}

std::size_t ToolListChannel::waiter_count() const {
  std::lock_guard lock(waiters_mutex_);
  return waiters_.size();
}

void ToolListChannel::wake_all() {
  std::map<std::uint64_t, Waker> woken;
  {
    std::lock_guard lock(waiters_mutex_);
    woken.swap(waiters_);
  }
  for (auto& [id, wake] : woken) wake();
}

// --- ToolListSender ---

ToolListSender::ToolListSender(std::shared_ptr<ToolListChannel> channel) : channel_(std::move(channel)) {}

ToolListSender::~ToolListSender() {
  if (channel_) channel_->close();
}

ToolListSender::ToolListSender(ToolListSender&& other) noexcept : channel_(std::move(other.channel_)) {}

ToolListSender& ToolListSender::operator=(ToolListSender&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

bool ToolListSender::publish(EndpointSnapshot snapshot) {
  return channel_ && channel_->publish(std::move(snapshot));
}

// --- ToolListReceiver ---

ToolListReceiver::ToolListReceiver(std::shared_ptr<ToolListChannel> channel)
    : channel_(std::move(channel)), seen_(channel_ ? channel_->version() : 0) {}

bool ToolListReceiver::closed() const { return !channel_ || channel_->closed(); }

EndpointSnapshot ToolListReceiver::read_and_mark_seen() {
  if (!channel_) return {};
  auto [value, version] = channel_->read();
  seen_ = version;
  return std::move(value);
}

bool ToolListReceiver::changed() const { return channel_ && channel_->version() > seen_; }

bool ToolListReceiver::credentials_match(std::string_view token, std::uint16_t port, bool mark_seen) {
  if (!channel_) return false;
  bool match = false;
  const std::uint64_t version = channel_->visit(
      [&](const EndpointSnapshot& current) { match = current.port == port && same_token(current.token, token); });
  if (mark_seen) seen_ = version;
  return match;
}

NewToolListChannel make_tool_list_channel(EndpointSnapshot initial) {
  auto channel = std::make_shared<ToolListChannel>(std::move(initial));
  return NewToolListChannel{ToolListSender(channel), ToolListReceiver(channel)};
}

void refresh_endpoint_snapshot(ToolListSender& sender, const Config& config) {
  sender.publish(build_endpoint_snapshot(config));
}

}  // namespace tova::automation::endpoint
