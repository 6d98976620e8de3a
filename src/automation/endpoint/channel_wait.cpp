// Waiting on the tool-list channel without holding a thread: each wait parks on a timer that
// never expires by itself; a publish or the close cancels it from the publisher's thread through
// the waiter's own executor.
#include "automation/endpoint/channel_wait.h"

#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "automation/endpoint/channel.h"

namespace tova::automation::endpoint {

namespace asio = boost::asio;

// Forgets the registration when the wait ends in any way (woken, cancelled, or its frame destroyed).
// Not in an anonymous namespace: it lives in the coroutine frame of an external function.
struct ChannelWaitRegistration {
  std::shared_ptr<ToolListChannel> channel;
  std::uint64_t id;
  ~ChannelWaitRegistration() { channel->remove_waiter(id); }
};

asio::awaitable<bool> wait_for_change(ToolListReceiver& receiver) {
  const std::shared_ptr<ToolListChannel> channel = receiver.channel();
  if (!channel) co_return false;

  const auto executor = co_await asio::this_coro::executor;
  auto parked = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  // The waker never owns the timer: the timer belongs to this frame and is touched only on its
  // executor (a context run by several threads needs a strand as the caller's executor).
  const std::weak_ptr<asio::steady_timer> weak = parked;
  for (;;) {
    const auto id = channel->add_waiter(receiver.seen_version(), [executor, weak] {
      asio::post(executor, [weak] {
        if (auto timer = weak.lock()) timer->cancel();
      });
    });
    if (!id) break;  // already newer, or closed
    ChannelWaitRegistration registration{channel, *id};
    co_await parked->async_wait(asio::as_tuple(asio::use_awaitable));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  // A newer version counts even when the channel closed meanwhile; the stream re-checks.
  co_return receiver.changed();
}

}  // namespace tova::automation::endpoint
