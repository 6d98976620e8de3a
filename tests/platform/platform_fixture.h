// What the platform tests share: the application context of this build, a dispatcher with a few
// commands of the table bound to test handlers, and waiting for one reply.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app_config/app_context.h"
#include "commands/command_dispatcher.h"
#include "core/runtime.h"

namespace tova::testing {

// Built once per process: the context owns the access table the router checks against.
inline const AppContext& app_context() {
  static const AppContext* context = new AppContext(build_app_context(embedded_web_assets()));
  return *context;
}

// Commands of the table, bound to handlers that show what reached them:
//   get_administrator_status (synchronous)  → {"label": caller, "onGtk": whether on the GTK thread}
//   is_startup_launch (synchronous)          → counts its runs in `startup_launch_runs`
//   save_ocr_image_binary (asynchronous, raw) → the body reversed, then the x-ocr-filename header
//   pdf_export (asynchronous, channel)       → one message {"step": 1} on onProgress, then null
struct TestCommands {
  explicit TestCommands(std::function<bool()> on_gtk_thread = [] { return false; }) {
    registry.bind("get_administrator_status", [on_gtk_thread](CallContext& ctx) -> CommandResult {
      auto label = ctx.window();
      if (!label) return err(std::move(label).error());
      json::Object o;
      o.set("label", json::Value(*label));
      o.set("onGtk", json::Value(on_gtk_thread()));
      return Reply(json::Value(std::move(o)));
    });
    registry.bind("is_startup_launch", [this](CallContext&) -> CommandResult {
      ++startup_launch_runs;
      return Reply(json::Value(false));
    });
    registry.bind("save_ocr_image_binary", [](CallContext& ctx) -> CommandResult {
      auto raw = ctx.raw();
      if (!raw) return err(std::move(raw).error());
      auto name = raw->text_header("x-ocr-filename");
      if (!name) return err(std::move(name).error());
      Bytes out(raw->body.rbegin(), raw->body.rend());
      out.insert(out.end(), name->begin(), name->end());
      return Reply::bytes(std::move(out));
    });
    registry.bind("pdf_export", [](CallContext& ctx) -> CommandResult {
      auto channel = ctx.channel("onProgress");
      if (!channel) return err(std::move(channel).error());
      json::Object message;
      message.set("step", json::Value(1));
      channel->send(json::Value(std::move(message)));
      return Reply(json::Value(nullptr));
    });
  }

  CommandRegistry registry;
  StateRegistry states;
  Runtime runtime{2};
  Dispatcher dispatcher{registry, states, runtime};
  std::atomic<int> startup_launch_runs{0};
};

// Collects the one reply of a call.
class ReplyBox {
 public:
  std::function<void(CommandResult)> sink() {
    return [this](CommandResult r) {
      std::lock_guard lock(mutex_);
      result_ = std::move(r);
      ++count_;
      cv_.notify_all();
    };
  }
  // The reply, or an error naming the time-out.
  CommandResult wait(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return result_.has_value(); }))
      return err(CommandError(std::string("no reply in time")));
    return *result_;
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<CommandResult> result_;
  int count_ = 0;
};

}  // namespace tova::testing
