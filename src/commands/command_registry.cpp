/*
 * Implements what a handler works with during a call: managed state lookup, argument and header
 * readers, and the reply. The reply starts in the CallContext; take_reply moves it into a slot
 * shared by the LateReply copies, and from then on each answer goes through that slot, where the
 * first one wins. A handler that defers its answer returns the pending marker, which tells finish
 * to send nothing for it. The registry at the end maps command names to handlers and is filled
 * before calls look them up.
 */
#include "commands/command_registry.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "commands/command_dispatcher.h"
#include "commands/command_table.h"
#include "commands/shell_utils.h"
#include "core/runtime.h"

namespace tova {

std::string demangled_type_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates the text with malloc, so it must be released with free, not delete.
  // If demangling fails, the mangled name is returned instead.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void StateRegistry::manage_erased(const std::type_info& type, std::shared_ptr<void> object) {
  std::lock_guard lock(mutex_);
  if (objects_.count(std::type_index(type))) {
    std::fprintf(stderr, "state for type '%s' is already being managed\n",
                 demangled_type_name(type).c_str());
    std::abort();
  }
  objects_.emplace(std::type_index(type), std::move(object));
}

std::shared_ptr<void> StateRegistry::get_erased(const std::type_info& type) const {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(std::type_index(type));
  // Copies the shared_ptr while the lock is held, so the object stays alive for the caller after
  // the lock is released.
  return it == objects_.end() ? nullptr : it->second;
}

const std::string* RawRequest::header(std::string_view name) const {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) same = lower(k[i]) == lower(name[i]);
    // The first match wins when a header is repeated. The pointer refers into `headers` and is
    // valid only while that vector is unchanged.
    if (same) return &v;
  }
  return nullptr;
}

Result<std::string> RawRequest::text_header(std::string_view name) const {
  const std::string* value = header(name);
  if (!value) return err(fmt::format("missing {} header", name));
  // Read as unsigned char so that bytes above 0x7f compare as large values, not negative ones:
  // 0xC3, the first byte of a UTF-8 "é", is 195 and is refused for exceeding 0x7e. An empty value
  // passes.
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e))
      return err(fmt::format("invalid {} header: failed to convert header to a str", name));
  return *value;
}

// ---------------------------------------------------------------------------------------------
// Replies that come later

struct LateReply::Slot {
  std::mutex mutex;
  std::function<void(CommandResult)> reply;  // empty once answered
  std::string command;
  ~Slot() {
    // Still set only if no send took it. No lock is needed here, because the last owner is gone
    // and no other thread can reach the slot.
    if (reply)
      reply(err(fmt::format("command {} ended without replying", command)));
  }
};

void LateReply::send(CommandResult result) const {
  if (!slot_) return;
  std::function<void(CommandResult)> reply;
  {
    std::lock_guard lock(slot_->mutex);
    // Emptying the slot under the lock lets just one of several racing senders get the function.
    // It is called after the lock is released, so a callback that sends again finds an empty slot
    // instead of deadlocking.
    reply = std::exchange(slot_->reply, nullptr);
  }
  if (reply) reply(std::move(result));
}

CommandResult LateReply::pending() { return Reply::make_pending(); }

LateReply CallContext::take_reply() {
  // Only the first call moves the reply into a slot; later calls hand out the same one. The
  // command name is copied because the slot can outlive this context.
  if (!late_) {
    late_ = std::make_shared<LateReply::Slot>();
    late_->reply = std::exchange(reply_, nullptr);
    late_->command = spec_.name;
  }
  return LateReply(late_);
}

void CallContext::finish(CommandResult result) {
  if (result.ok() && result.value().is_pending()) {
    // The taker answers; a handler that returned "pending" without taking the reply is answered
    // here so the call does not hang.
    if (!late_ && reply_)
      std::exchange(reply_, nullptr)(err(fmt::format("command {} ended without replying", spec_.name)));
    return;
  }
  // The handler took the reply but also returned a real result. Sending through the slot keeps
  // this from becoming a second answer if the taker has already sent one.
  if (late_) {
    LateReply(late_).send(std::move(result));
    return;
  }
  if (reply_) std::exchange(reply_, nullptr)(std::move(result));
}

CommandResult CallContext::run_blocking(std::function<CommandResult()> work) {
  // Without a runtime (a handler called directly, as tests and other subsystems do) the work runs
  // in place and its result is the handler's.
  if (!runtime_) return run_guarded(spec_, work);
  LateReply reply = take_reply();
  // The work may run after this context is destroyed, so it captures the spec's address and not
  // `this`. The spec must therefore outlive the work, as entries of the command table do.
  const CommandSpec* spec = &spec_;
  runtime_->spawn_blocking([reply, spec, work = std::move(work)]() { reply.send(run_guarded(*spec, work)); });
  return LateReply::pending();
}

// Releases the context's share of the slot. If the handler took the reply, kept no copy and
// returned pending, this is the last share, and the slot's destructor answers with an error.
CallContext::~CallContext() = default;

CallContext::CallContext(const CommandSpec& spec, CallBody body, Headers headers,
                         CallerInfo caller, StateRegistry& states,
                         std::function<void(std::uint64_t, const json::Value&)> channel_sink)
    : spec_(spec),
      body_(std::move(body)),
      headers_(std::move(headers)),
      caller_(std::move(caller)),
      states_(states),
      channel_sink_(std::move(channel_sink)) {}

const std::string& CallContext::command() const { return spec_.name; }

std::string CallContext::invalid_args(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, spec_.name, reason);
}

std::string CallContext::state_not_managed(std::string_view parameter,
                                           std::string_view type) const {
  return fmt::format(
      "state not managed for field `{}` on command `{}`: no object of type `{}` is registered",
      parameter, spec_.name, type);
}

Result<const json::Value*> CallContext::member(std::string_view key, bool required) {
  // A bytes body fails even for an optional key; only a JSON body can report a key as absent.
  if (std::holds_alternative<Bytes>(body_)) {
    return err(invalid_args(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes "
                         "payload",
                         spec_.name, key)));
  }
  const json::Value& body = std::get<json::Value>(body_);
  const json::Value* v = body.get(key);
  // Tests for absence only: a key present with a JSON null gets through even when required, and
  // the caller's decoding decides about it. The returned pointer refers into body_.
  if (!v && required)
    return err(invalid_args(key, fmt::format("command {} missing required key {}", spec_.name, key)));
  return v;
}

Result<RawRequest> CallContext::raw() {
  auto bytes = raw_ipc_body(body_);
  if (!bytes) return err(std::move(bytes).error());
  return RawRequest{std::move(bytes).value(), headers_};
}

Result<std::string> CallContext::window() {
  if (!caller_.is_window_sole_webview) return err("current webview is not a window");
  return caller_.webview_label;
}

Result<ChannelSender> CallContext::channel(std::string_view key) {
  auto v = member(key, /*required=*/true);
  if (!v) return err(std::move(v).error());
  const json::Value& m = *v.value();
  // The UI sends a channel as its numeric id, or as the text "__CHANNEL__:<id>".
  std::uint64_t id = 0;
  if (m.is_uint()) {
    id = m.as_uint();
  } else if (m.is_string() && m.as_string().rfind("__CHANNEL__:", 0) == 0) {
    // The prefix is 12 characters long, so "__CHANNEL__:7" leaves "7" and gives id 7.
    const std::string digits = m.as_string().substr(12);
    char* end = nullptr;
    id = std::strtoull(digits.c_str(), &end, 10);
    // strtoull must stop at the terminator, so "7x" is refused. Empty digits need their own test,
    // because there the end pointer is already at the terminator.
    if (digits.empty() || *end != '\0')
      return err(invalid_args(key, fmt::format("invalid channel value `{}`", m.as_string())));
  } else {
    return err(invalid_args(key, json::invalid_type(m, "a channel id")));
  }
  return ChannelSender(id, channel_sink_);
}

void CommandRegistry::bind(std::string_view name, CommandHandler handler) {
  if (!find_command(name) || find(name)) {
    std::fprintf(stderr, "command handler for '%.*s' is unknown or bound twice\n",
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  // Growing the vector can move the handlers, which invalidates pointers that find returned
  // earlier. Finish binding before any call is dispatched.
  handlers_.emplace_back(std::string(name), std::move(handler));
}

const CommandHandler* CommandRegistry::find(std::string_view name) const {
  for (const auto& [n, h] : handlers_)
    if (n == name) return &h;
  return nullptr;
}

std::string task_failure_text(std::string_view prefix, std::exception_ptr error) {
  try {
    // Rethrowing is how the type behind an exception_ptr is recovered. `error` must not be null,
    // which std::rethrow_exception does not allow.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string(prefix) + e.what();
  } catch (...) {
    return std::string(prefix) + "unknown error";
  }
}

}  // namespace tova
