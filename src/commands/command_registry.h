// What a command handler sees of one call, and how subsystems bind their handlers to the command
// table. Argument readers produce the complete error texts the UI expects, so a handler returns
// their error unchanged.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "commands/managed_state.h"
#include "core/result.h"

namespace tova {

struct CommandSpec;

using Headers = std::vector<std::pair<std::string, std::string>>;
using Bytes = std::vector<std::uint8_t>;

// The body of a call: a JSON value (the argument object) or raw bytes.
using CallBody = std::variant<json::Value, Bytes>;

struct RawRequest {
  Bytes body;
  Headers headers;
  // Header names are matched without regard to ASCII case, as HTTP does.
  const std::string* header(std::string_view name) const;
  // The text of a header a command needs: "missing {name} header" when absent, "invalid {name}
  // header: failed to convert header to a str" when it holds anything but visible ASCII and tabs.
  Result<std::string> text_header(std::string_view name) const;
};

// Streams messages to the UI over a channel the UI created, before the command's reply.
class ChannelSender {
 public:
  ChannelSender() = default;
  ChannelSender(std::uint64_t id, std::function<void(std::uint64_t, const json::Value&)> send)
      : id_(id), send_(std::move(send)) {}
  std::uint64_t id() const { return id_; }
  void send(const json::Value& message) const {
    if (send_) send_(id_, message);
  }

 private:
  std::uint64_t id_ = 0;
  std::function<void(std::uint64_t, const json::Value&)> send_;
};

// The calling web view and its window.
struct CallerInfo {
  std::string webview_label;         // e.g. "main"
  bool is_window_sole_webview = true;  // false for a web view embedded beside others
};

class CommandError;
class Reply;
using CommandResult = Result<Reply, CommandError>;
class Runtime;

// The reply of a call that a handler took to answer later, from any thread. Copies share one
// reply: the first send() answers, later ones are ignored, and when the last copy goes away
// unanswered the call is answered with an error, so every call gets exactly one reply.
class LateReply {
 public:
  struct Slot;
  LateReply() = default;
  explicit LateReply(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  void send(CommandResult result) const;
  // What the handler returns after taking the reply.
  static CommandResult pending();

 private:
  std::shared_ptr<Slot> slot_;
};

// The text of a blocking step that ended abnormally: `prefix` and the exception's description.
std::string task_failure_text(std::string_view prefix, std::exception_ptr error);

class CallContext {
 public:
  CallContext(const CommandSpec& spec, CallBody body, Headers headers, CallerInfo caller,
              StateRegistry& states,
              std::function<void(std::uint64_t, const json::Value&)> channel_sink);
  ~CallContext();

  const std::string& command() const;
  const CommandSpec& spec() const { return spec_; }
  StateRegistry& states() { return states_; }

  // A managed state object; its absence is reported as the dispatcher's not-managed text.
  template <typename T>
  Result<std::shared_ptr<T>> state(std::string_view parameter) {
    auto p = states_.template try_get<T>();
    if (!p) return err(state_not_managed(parameter, demangled_type_name(typeid(T))));
    return p;
  }

  // Required JSON argument: absent, bytes body or a value its type's description refuses →
  // "invalid args `key` for command ...". Records and enumerations decode from their description.
  template <typename T>
  Result<T> arg(std::string_view key) {
    auto v = member(key, /*required=*/true);
    if (!v) return err(std::move(v).error());
    auto r = json::decode<T>(*v.value());
    if (!r) return err(invalid_args(key, r.error()));
    return std::move(r).value();
  }
  // Optional JSON argument: absent or null → no value.
  template <typename T>
  Result<std::optional<T>> opt_arg(std::string_view key) {
    auto v = member(key, /*required=*/false);
    if (!v) return err(std::move(v).error());
    if (v.value() == nullptr || v.value()->is_null()) return std::optional<T>{};
    auto r = json::decode<T>(*v.value());
    if (!r) return err(invalid_args(key, r.error()));
    return std::optional<T>{std::move(r).value()};
  }
  // The raw bytes and headers ("expected a raw binary IPC body" for any other JSON body).
  Result<RawRequest> raw();
  // The request headers alone, for a header that must be checked before the body is taken.
  const Headers& headers() const { return headers_; }
  // The calling window's label; fails with the not-a-window text when the caller is not the only
  // web view of its window.
  Result<std::string> window();
  // The calling web view's label, whatever window it sits in; the one check of the commands that
  // only the main window may call compares it with exactly "main".
  const std::string& webview_label() const { return caller_.webview_label; }
  Result<ChannelSender> channel(std::string_view key);

  // Takes the call's reply to answer it later; the handler then returns LateReply::pending().
  LateReply take_reply();
  // Runs `work` on the runtime's blocking pool and answers with its result; the handler returns
  // what this returns. A step that waits (for files, the database, the user, an engine) goes here
  // so that it never holds one of the runtime's fixed workers. Without a runtime (a handler called
  // directly) the work runs in place.
  CommandResult run_blocking(std::function<CommandResult()> work);
  // The runtime of the call (null when a handler is called directly), for handlers that take their
  // reply and start blocking work later themselves.
  Runtime* runtime() const { return runtime_; }

  // Set by the dispatcher.
  void set_reply(std::function<void(CommandResult)> reply) { reply_ = std::move(reply); }
  void set_runtime(Runtime* runtime) { runtime_ = runtime; }
  // The dispatcher's side: answers unless the reply was taken (then the taker answers).
  void finish(CommandResult result);

  // Full texts, exposed for handlers that decode structured arguments themselves.
  std::string invalid_args(std::string_view key, std::string_view reason) const;
  std::string state_not_managed(std::string_view parameter, std::string_view type) const;

  // The member for key: nullptr when absent (or when the body is not an object).
  Result<const json::Value*> member(std::string_view key, bool required);

 private:
  const CommandSpec& spec_;
  CallBody body_;
  Headers headers_;
  CallerInfo caller_;
  StateRegistry& states_;
  std::function<void(std::uint64_t, const json::Value&)> channel_sink_;
  std::function<void(CommandResult)> reply_;
  Runtime* runtime_ = nullptr;
  std::shared_ptr<LateReply::Slot> late_;
};

// A command's failure: a text (a code or a message), or, for the few commands whose UI contract is
// a structured error, a JSON value. Either way the reply carries it as JSON.
class CommandError {
 public:
  CommandError(std::string text) : text_(std::move(text)) {}
  CommandError(const char* text) : text_(text) {}
  static CommandError structured(json::Value value) {
    CommandError e(json::to_compact(value));
    e.value_ = std::move(value);
    return e;
  }
  bool is_structured() const { return value_.has_value(); }
  // The text; for a structured error its compact JSON.
  const std::string& text() const { return text_; }
  // The reply's error value: the text as a JSON string, or the structured value.
  json::Value to_json() const { return value_ ? *value_ : json::Value(text_); }

  friend bool operator==(const CommandError& a, std::string_view b) { return a.text_ == b; }
  friend std::ostream& operator<<(std::ostream& out, const CommandError& e) {
    return out << e.text_;
  }

 private:
  std::string text_;
  std::optional<json::Value> value_;
};

// A command's answer: a JSON value, or raw bytes that `tovaline invoke` writes unchanged and the
// bridge sends as base64. A Reply is a json::Value, so a JSON answer reads like one.
class Reply : public json::Value {
 public:
  Reply() = default;
  Reply(json::Value value) : json::Value(std::move(value)) {}
  static Reply bytes(Bytes data) {
    Reply r;
    r.bytes_ = std::move(data);
    return r;
  }
  bool is_bytes() const { return bytes_.has_value(); }
  const Bytes& bytes_value() const { return *bytes_; }
  Bytes& bytes_value() { return *bytes_; }
  // The marker of a reply that comes later (LateReply::pending).
  bool is_pending() const { return pending_; }
  static Reply make_pending() {
    Reply r;
    r.pending_ = true;
    return r;
  }

 private:
  std::optional<Bytes> bytes_;
  bool pending_ = false;
};

using CommandHandler = std::function<CommandResult(CallContext&)>;

// Binds handlers to names of the command table. Binding a name that is not in the table, or twice,
// is a programming error and stops the process.
class CommandRegistry {
 public:
  void bind(std::string_view name, CommandHandler handler);
  const CommandHandler* find(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, CommandHandler>> handlers_;
};

}  // namespace tova
