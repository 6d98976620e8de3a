#include "shell/bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "commands/command_table.h"
#include "core/base64.h"
#include "core/fs_util.h"
#include "core/events.h"
#include "core/json_record.h"
#include "commands/command_dispatcher.h"
#include "platform/call_router.h"
#include "platform/window_host.h"

namespace tova {

namespace {

// The lines of the bridge. A request line is read leniently, as the bridge always has: a repeated
// key keeps its later value, and the members are checked one by one below for their own messages.
struct BridgeRequest {
  json::Value id;  // echoed in the reply; null when absent
  json::Value cmd;
  std::optional<json::Value> args;
  std::optional<json::Value> body;  // standard Base64 of a raw body
  json::Value headers;
  json::Value window;
  json::Value sole_webview;
  std::optional<json::Value> eval;  // a script for bridge --gui
  std::optional<json::Value> tray;  // a tray item to choose (bridge --gui)
  std::optional<json::Value> menu;  // an application menu item to choose (bridge --gui)
  std::optional<json::Value> close;  // a window to ask to close (bridge --gui)
  std::optional<json::Value> tray_look;  // true: what the tray icon shows (bridge --gui)
};

const json::Record<BridgeRequest>& describe(json::Tag<BridgeRequest>) {
  static const auto& r = json::describe_record<BridgeRequest>("BridgeRequest", [](auto& r) {
    r.field("id", &BridgeRequest::id);
    r.field("cmd", &BridgeRequest::cmd);
    r.field("args", &BridgeRequest::args);
    r.field("body", &BridgeRequest::body);
    r.field("headers", &BridgeRequest::headers);
    r.field("window", &BridgeRequest::window);
    r.field("soleWebview", &BridgeRequest::sole_webview);
    r.field("eval", &BridgeRequest::eval);
    r.field("tray", &BridgeRequest::tray);
    r.field("menu", &BridgeRequest::menu);
    r.field("close", &BridgeRequest::close);
    r.field("trayLook", &BridgeRequest::tray_look);
    r.repeated_keys(json::RepeatedKeys::LaterWins).positional(false);
  });
  return r;
}

struct BridgeReply {
  json::Value id;
  std::optional<json::Value> ok;
  std::optional<std::string> bytes;
  std::optional<json::Value> error;
};

const json::Record<BridgeReply>& describe(json::Tag<BridgeReply>) {
  static const auto& r = json::describe_record<BridgeReply>("BridgeReply", [](auto& r) {
    r.field("id", &BridgeReply::id);
    r.field("ok", &BridgeReply::ok).omit_empty();
    r.field("bytes", &BridgeReply::bytes).omit_empty();
    r.field("error", &BridgeReply::error).omit_empty();
  });
  return r;
}

struct BridgeEvent {
  std::string event;
  json::Value payload;
  std::string target;  // the window the event is meant for; empty for every window
};

const json::Record<BridgeEvent>& describe(json::Tag<BridgeEvent>) {
  static const auto& r = json::describe_record<BridgeEvent>("BridgeEvent", [](auto& r) {
    r.field("event", &BridgeEvent::event);
    r.field("payload", &BridgeEvent::payload);
    r.field("target", &BridgeEvent::target).omit_empty();
  });
  return r;
}

struct BridgeChannelMessage {
  std::uint64_t channel = 0;
  json::Value message;
};

const json::Record<BridgeChannelMessage>& describe(json::Tag<BridgeChannelMessage>) {
  static const auto& r = json::describe_record<BridgeChannelMessage>("BridgeChannelMessage", [](auto& r) {
    r.field("channel", &BridgeChannelMessage::channel);
    r.field("message", &BridgeChannelMessage::message);
  });
  return r;
}

// One writer for standard output: replies, events and channel messages never interleave.
class LineWriter {
 public:
  explicit LineWriter(std::FILE* out) : out_(out) {}
  template <typename T>
  void write(const T& record) {
    std::string line = json::encode_text(record);
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }

 private:
  std::mutex mutex_;
  std::FILE* out_;
};

// The writer and the count of calls in flight, shared with the replies: after a stop the bridge
// may end before a call answers.
struct BridgeCalls {
  explicit BridgeCalls(std::FILE* out) : writer(out) {}
  void begin() {
    std::lock_guard lock(mutex);
    ++pending;
  }
  void end() {
    std::lock_guard lock(mutex);
    --pending;
    cv.notify_all();
  }
  LineWriter writer;
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t pending = 0;
};

// Waits for the single reply of one call.
struct ReplySlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<CommandResult> result;
};

}  // namespace

namespace {

// A raw body from a file: a regular file of at most kMaxRawBodyBytes.
Result<Bytes> read_body_file(const std::string& path) {
  auto text = read_file_bounded(path, kMaxRawBodyBytes, true);
  if (text) return Bytes(text->begin(), text->end());
  switch (text.error().kind) {
    case FileReadError::Kind::NotRegular:
      return err(fmt::format("cannot read body file {}: not a regular file", path));
    case FileReadError::Kind::TooLarge:
      return err(fmt::format("body file {} is larger than {} bytes, the largest body a command accepts", path,
                             kMaxRawBodyBytes));
    case FileReadError::Kind::Os:
      break;
  }
  return err(fmt::format("cannot read body file {}: {}", path, os_error_text(text.error().os_code)));
}

}  // namespace

int run_invoke(CallRouter& router, const std::vector<std::string>& args, std::FILE* out, std::FILE* errors) {
  if (args.empty()) {
    std::fprintf(errors,
                 "usage: tovaline invoke NAME [JSON] [--body FILE] [--header NAME=VALUE]... "
                 "[--window LABEL]\n");
    return 64;
  }
  Invocation inv;
  inv.name = args[0];
  inv.body = json::Value(json::Object{});
  inv.caller.webview_label = "main";
  bool have_json = false;
  std::optional<std::string> body_file;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--body") {
      auto file = next();
      if (!file) return std::fprintf(errors, "--body needs a file\n"), 64;
      body_file = *file;
    } else if (a == "--header") {
      auto h = next();
      auto eq = h ? h->find('=') : std::string::npos;
      if (!h || eq == std::string::npos)
        return std::fprintf(errors, "--header needs NAME=VALUE\n"), 64;
      inv.headers.emplace_back(h->substr(0, eq), h->substr(eq + 1));
    } else if (a == "--window") {
      auto w = next();
      if (!w) return std::fprintf(errors, "--window needs a label\n"), 64;
      inv.caller.webview_label = *w;
    } else if (!have_json) {
      auto parsed = json::parse(a);
      if (!parsed) {
        // Arguments that do not parse are the call's failure, like any other argument error.
        std::fprintf(errors, "invalid JSON arguments: %s\n", parsed.error().to_string().c_str());
        return 1;
      }
      inv.body = std::move(parsed).value();
      have_json = true;
    } else {
      std::fprintf(errors, "unexpected argument: %s\n", a.c_str());
      return 64;
    }
  }
  // The command is looked up before a body file is read: an unknown name, or a command that
  // takes no raw body, reads nothing.
  const bool plugin = inv.name.starts_with(kPluginKeyPrefix);
  const CommandSpec* spec = plugin ? nullptr : find_command(inv.name);
  if (!plugin && !spec) {
    std::fprintf(errors, "%s\n", command_not_found_text(inv.name).c_str());
    return 1;
  }
  if (body_file) {
    if (spec && spec->raw_body) {
      auto bytes = read_body_file(*body_file);
      if (!bytes) return std::fprintf(errors, "%s\n", bytes.error().c_str()), 64;
      inv.body = std::move(bytes).value();
    } else {
      inv.body = Bytes{};  // the command's own argument check refuses a bytes body
    }
  }
  auto slot = std::make_shared<ReplySlot>();
  inv.reply = [slot](CommandResult r) {
    std::lock_guard lock(slot->mutex);
    slot->result = std::move(r);
    slot->cv.notify_all();
  };
  inv.channel_sink = [errors](std::uint64_t id, const json::Value& message) {
    std::fprintf(errors, "%s\n", json::encode_text(BridgeChannelMessage{id, message}).c_str());
  };
  router.route(std::move(inv));
  std::unique_lock lock(slot->mutex);
  slot->cv.wait(lock, [&] { return slot->result.has_value(); });
  if (slot->result->ok()) {
    const Reply& reply = slot->result->value();
    if (reply.is_bytes()) {
      // Bytes go out exactly as they are, with nothing added.
      const Bytes& bytes = reply.bytes_value();
      if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) return 1;
      return std::fflush(out) == 0 ? 0 : 1;
    }
    std::fprintf(out, "%s\n", json::to_compact(reply).c_str());
    return 0;
  }
  std::fprintf(errors, "%s\n", slot->result->error().text().c_str());
  return 1;
}

int run_bridge(CallRouter& router, std::istream& in, std::FILE* out, WindowHost* windows,
               const BridgeGuiActions* gui) {
  auto calls = std::make_shared<BridgeCalls>(out);
  LineWriter& writer = calls->writer;
  int listener = events().add_listener(
      [calls](std::string_view name, const json::Value& payload, std::string_view target) {
        calls->writer.write(BridgeEvent{std::string(name), payload, std::string(target)});
      });

  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // Numbers keep their text: a reply carries its request's id as it was written.
    json::ParseOptions line_options;
    line_options.keep_number_text = true;
    auto parsed = json::parse(line, line_options);
    json::Value id;
    auto reject = [&](const std::string& why) { writer.write(BridgeReply{id, std::nullopt, std::nullopt, json::Value(why)}); };
    if (!parsed || !parsed->is_object()) {
      reject("invalid bridge request: " +
             (parsed ? std::string("expected a JSON object") : parsed.error().to_string()));
      continue;
    }
    auto request = json::decode<BridgeRequest>(*parsed);
    if (!request) {
      reject("invalid bridge request: " + request.error());
      continue;
    }
    BridgeRequest& req = *request;
    id = req.id;
    if (req.eval) {
      if (!windows) {
        reject("invalid bridge request: `eval` needs windows (tovaline bridge --gui)");
        continue;
      }
      if (!req.eval->is_string()) {
        reject("invalid bridge request: `eval` must be a string");
        continue;
      }
      calls->begin();
      const std::string label = req.window.is_string() ? req.window.as_string() : "main";
      windows->call_async_function(label, req.eval->as_string(), [calls, id](Result<json::Value> r) {
        BridgeReply reply{id, std::nullopt, std::nullopt, std::nullopt};
        if (r.ok())
          reply.ok = std::move(r).value();
        else
          reply.error = json::Value(r.error());
        calls->writer.write(reply);
        calls->end();
      });
      continue;
    }
    if (req.tray_look) {
      if (!windows || !gui || !gui->tray_look) {
        reject("invalid bridge request: `trayLook` needs windows (tovaline bridge --gui)");
        continue;
      }
      calls->begin();
      windows->run_on_main([calls, id, read = gui->tray_look] {
        Result<json::Value> look = read();
        BridgeReply reply{id, std::nullopt, std::nullopt, std::nullopt};
        if (look)
          reply.ok = std::move(look).value();
        else
          reply.error = json::Value(look.error());
        calls->writer.write(reply);
        calls->end();
      });
      continue;
    }
    if (req.tray || req.menu || req.close) {
      const char* key = req.tray ? "tray" : req.menu ? "menu" : "close";
      const json::Value& target = req.tray ? *req.tray : req.menu ? *req.menu : *req.close;
      const auto& action = !gui ? nullptr : req.tray ? &gui->tray : req.menu ? &gui->menu : &gui->close;
      if (!windows || !action || !*action) {
        reject(std::string("invalid bridge request: `") + key + "` needs windows (tovaline bridge --gui)");
        continue;
      }
      if (!target.is_string()) {
        reject(std::string("invalid bridge request: `") + key + "` must be a string");
        continue;
      }
      calls->begin();
      // Clicks and close requests arrive on the main thread, as the desktop delivers them.
      windows->run_on_main([calls, id, run = *action, name = target.as_string()] {
        Status<> done = run(name);
        BridgeReply reply{id, std::nullopt, std::nullopt, std::nullopt};
        if (done)
          reply.ok = json::Value(nullptr);
        else
          reply.error = json::Value(done.error());
        calls->writer.write(reply);
        calls->end();
      });
      continue;
    }
    if (!req.cmd.is_string()) {
      reject("invalid bridge request: `cmd` must be a string");
      continue;
    }
    Invocation inv;
    inv.name = req.cmd.as_string();
    inv.caller.webview_label = req.window.is_string() ? req.window.as_string() : "main";
    if (req.sole_webview.is_bool()) inv.caller.is_window_sole_webview = req.sole_webview.as_bool();
    if (req.body) {
      if (!req.body->is_string()) {
        reject("invalid bridge request: `body` must be base64 text");
        continue;
      }
      auto bytes = base64::decode(req.body->as_string());
      if (!bytes) {
        reject("invalid bridge request: `body` is not base64: " + bytes.error());
        continue;
      }
      inv.body = std::move(bytes).value();
    } else if (req.args) {
      inv.body = std::move(*req.args);
    } else {
      inv.body = json::Value(json::Object{});
    }
    if (req.headers.is_object()) {
      for (const auto& [k, v] : req.headers.as_object())
        inv.headers.emplace_back(k, v.is_string() ? v.as_string() : json::to_compact(v));
    }
    calls->begin();
    inv.reply = [calls, id](CommandResult r) {
      BridgeReply reply{id, std::nullopt, std::nullopt, std::nullopt};
      if (r.ok() && r.value().is_bytes())
        reply.bytes = base64::encode(r.value().bytes_value());
      else if (r.ok())
        reply.ok = json::Value(std::move(r).value());
      else
        reply.error = r.error().to_json();
      calls->writer.write(reply);
      calls->end();
    };
    inv.channel_sink = [calls](std::uint64_t channel, const json::Value& message) {
      calls->writer.write(BridgeChannelMessage{channel, message});
    };
    router.route(std::move(inv));
  }
  // Every call gets its reply before the bridge ends; after a stop signal only for a bounded time,
  // and a later reply still finds its writer.
  const auto* stoppable = dynamic_cast<const StoppableInput*>(in.rdbuf());
  std::unique_lock lock(calls->mutex);
  if (stoppable && stoppable->stopped())
    (void)calls->cv.wait_for(lock, kBridgeStopReplyWait, [&] { return calls->pending == 0; });
  else
    calls->cv.wait(lock, [&] { return calls->pending == 0; });
  lock.unlock();
  events().remove_listener(listener);
  return 0;
}

StoppableInput::StoppableInput(int fd) : fd_(fd) {
  // Without the pipe there is nothing to wake the read: stop() then only marks the input, and the
  // read ends at the next line or at the end of the input.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

StoppableInput::~StoppableInput() {
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void StoppableInput::stop() {
  stopped_.store(true);
  if (wake_[1] >= 0) {
    const char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
  }
}

StoppableInput::int_type StoppableInput::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  while (!stopped_.load()) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int ready = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (stopped_.load()) break;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
    if (n > 0) {
      setg(buffer_, buffer_, buffer_ + n);
      return traits_type::to_int_type(*gptr());
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;  // the end of the input, or a read that failed
  }
  return traits_type::eof();
}

}  // namespace tova
