#include "shell/bridge.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>

#include "core/events.h"
#include "core/json.h"
#include "shell/application.h"

namespace tova {

namespace {

Result<Bytes> decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    int v = value(text[i]);
    if (v < 0) return err("invalid base64 body");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  for (; i < text.size(); ++i)
    if (text[i] != '=') return err("invalid base64 body");
  return out;
}

// One writer for standard output: replies, events and channel messages never interleave.
class LineWriter {
 public:
  explicit LineWriter(std::FILE* out) : out_(out) {}
  void write(const json::Value& v) {
    std::string line = json::to_compact(v);
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }

 private:
  std::mutex mutex_;
  std::FILE* out_;
};

// Waits for the single reply of one call.
struct ReplySlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<CommandResult> result;
};

}  // namespace

int run_invoke(Application& app, const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fprintf(stderr,
                 "usage: tovaline invoke NAME [JSON] [--body FILE] [--header NAME=VALUE]... "
                 "[--window LABEL]\n");
    return 64;
  }
  Invocation inv;
  inv.name = args[0];
  inv.body = json::Value(json::Object{});
  inv.caller.webview_label = "main";
  bool have_json = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--body") {
      auto file = next();
      if (!file) return std::fprintf(stderr, "--body needs a file\n"), 64;
      std::ifstream f(*file, std::ios::binary);
      if (!f) return std::fprintf(stderr, "cannot read body file %s\n", file->c_str()), 64;
      inv.body = Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    } else if (a == "--header") {
      auto h = next();
      auto eq = h ? h->find('=') : std::string::npos;
      if (!h || eq == std::string::npos)
        return std::fprintf(stderr, "--header needs NAME=VALUE\n"), 64;
      inv.headers.emplace_back(h->substr(0, eq), h->substr(eq + 1));
    } else if (a == "--window") {
      auto w = next();
      if (!w) return std::fprintf(stderr, "--window needs a label\n"), 64;
      inv.caller.webview_label = *w;
    } else if (!have_json) {
      auto parsed = json::parse(a);
      if (!parsed) {
        std::fprintf(stderr, "invalid JSON arguments: %s\n", parsed.error().to_string().c_str());
        return 64;
      }
      inv.body = std::move(parsed).value();
      have_json = true;
    } else {
      std::fprintf(stderr, "unexpected argument: %s\n", a.c_str());
      return 64;
    }
  }
  auto slot = std::make_shared<ReplySlot>();
  inv.reply = [slot](CommandResult r) {
    std::lock_guard lock(slot->mutex);
    slot->result = std::move(r);
    slot->cv.notify_all();
  };
  inv.channel_sink = [](std::uint64_t id, const json::Value& message) {
    json::Object o{{"channel", json::Value(id)}, {"message", message}};
    std::fprintf(stderr, "%s\n", json::to_compact(json::Value(std::move(o))).c_str());
  };
  const std::string name = inv.name;
  if (!app.dispatcher().dispatch_ipc_command(std::move(inv))) {
    std::fprintf(stderr, "%s\n", command_not_found_text(name).c_str());
    return 1;
  }
  std::unique_lock lock(slot->mutex);
  slot->cv.wait(lock, [&] { return slot->result.has_value(); });
  if (slot->result->ok()) {
    std::printf("%s\n", json::to_compact(slot->result->value()).c_str());
    return 0;
  }
  std::fprintf(stderr, "%s\n", slot->result->error().text().c_str());
  return 1;
}

int run_bridge(Application& app) {
  LineWriter writer(stdout);
  int listener = events().add_listener(
      [&writer](std::string_view name, const json::Value& payload, std::string_view target) {
        json::Object o{{"event", json::Value(std::string(name))}, {"payload", payload}};
        if (!target.empty()) o.append("target", json::Value(std::string(target)));
        writer.write(json::Value(std::move(o)));
      });
  std::mutex pending_mutex;
  std::condition_variable pending_cv;
  std::size_t pending = 0;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = json::parse(line);
    json::Value id;
    auto reject = [&](const std::string& why) {
      writer.write(json::Value(json::Object{{"id", id}, {"error", json::Value(why)}}));
    };
    if (!parsed || !parsed->is_object()) {
      reject("invalid bridge request: " +
             (parsed ? std::string("expected a JSON object") : parsed.error().to_string()));
      continue;
    }
    const json::Object& req = parsed->as_object();
    if (const json::Value* v = req.find("id")) id = *v;
    const json::Value* cmd = req.find("cmd");
    if (!cmd || !cmd->is_string()) {
      reject("invalid bridge request: `cmd` must be a string");
      continue;
    }
    Invocation inv;
    inv.name = cmd->as_string();
    inv.caller.webview_label = "main";
    if (const json::Value* w = req.find("window"); w && w->is_string())
      inv.caller.webview_label = w->as_string();
    if (const json::Value* sole = req.find("soleWebview"); sole && sole->is_bool())
      inv.caller.is_window_sole_webview = sole->as_bool();
    if (const json::Value* body = req.find("body")) {
      if (!body->is_string()) {
        reject("invalid bridge request: `body` must be base64 text");
        continue;
      }
      auto bytes = decode_base64(body->as_string());
      if (!bytes) {
        reject("invalid bridge request: " + bytes.error());
        continue;
      }
      inv.body = std::move(bytes).value();
    } else if (const json::Value* a = req.find("args")) {
      inv.body = *a;
    } else {
      inv.body = json::Value(json::Object{});
    }
    if (const json::Value* h = req.find("headers"); h && h->is_object()) {
      for (const auto& [k, v] : h->as_object())
        inv.headers.emplace_back(k, v.is_string() ? v.as_string() : json::to_compact(v));
    }
    {
      std::lock_guard lock(pending_mutex);
      ++pending;
    }
    inv.reply = [&, id](CommandResult r) {
      json::Object o{{"id", id}};
      if (r.ok())
        o.append("ok", std::move(r).value());
      else
        o.append("error", r.error().to_json());
      writer.write(json::Value(std::move(o)));
      std::lock_guard lock(pending_mutex);
      --pending;
      pending_cv.notify_all();
    };
    inv.channel_sink = [&writer](std::uint64_t channel, const json::Value& message) {
      writer.write(json::Value(json::Object{{"channel", json::Value(channel)}, {"message", message}}));
    };
    const std::string name = inv.name;
    if (!app.dispatcher().dispatch_ipc_command(std::move(inv))) {
      reject(command_not_found_text(name));
      std::lock_guard lock(pending_mutex);
      --pending;
    }
  }
  // Every call gets its reply before the bridge ends.
  std::unique_lock lock(pending_mutex);
  pending_cv.wait(lock, [&] { return pending == 0; });
  lock.unlock();
  events().remove_listener(listener);
  return 0;
}

}  // namespace tova
