/*
 * Keeps registrations in a vector searched by identity, and consults two maps of scripted errors
 * when a shortcut is registered or unregistered. Both of those calls log first and decide
 * afterwards, so calls() also shows the attempts that failed. inject() looks a shortcut up in the
 * same vector and passes the stored entry to the handler. One mutex guards all of this state and
 * is not recursive, so a method that holds it must not call another public one.
 */
#include "platform/memory_global_shortcuts.h"

#include <fmt/format.h>

#include <algorithm>

namespace tova {

namespace {

// Only the identity counts: two shortcuts that differ in other fields but share it are one
// registration.
bool same(const ParsedShortcut& a, const ParsedShortcut& b) { return a.identity == b.identity; }

}  // namespace

Status<> MemoryGlobalShortcuts::register_shortcut(const ParsedShortcut& shortcut) {
  std::lock_guard lock(mutex_);
  const std::string text = canonical_shortcut_text(shortcut);
  calls_.push_back("register " + text);
  // Checked before the scripted refusals, so a shortcut that is already held answers "is already
  // registered" even when a refusal was scripted for it later.
  if (std::any_of(registered_.begin(), registered_.end(), [&](const auto& s) { return same(s, shortcut); }))
    return err(fmt::format("shortcut {} is already registered", text));
  if (auto refusal = refusals_.find(shortcut.identity); refusal != refusals_.end()) return err(refusal->second);
  registered_.push_back(shortcut);
  return ok_status();
}

Status<> MemoryGlobalShortcuts::unregister_shortcut(const ParsedShortcut& shortcut) {
  std::lock_guard lock(mutex_);
  const std::string text = canonical_shortcut_text(shortcut);
  calls_.push_back("unregister " + text);
  auto it = std::find_if(registered_.begin(), registered_.end(), [&](const auto& s) { return same(s, shortcut); });
  if (it == registered_.end()) return err(fmt::format("shortcut {} is not registered", text));
  // Looked up before the erase, so a scripted failure leaves the entry in place. A shortcut that
  // was never registered gets the "not registered" error instead.
  if (auto failure = unregister_failures_.find(shortcut.identity); failure != unregister_failures_.end())
    return err(failure->second);
  registered_.erase(it);
  return ok_status();
}

bool MemoryGlobalShortcuts::is_registered(const ParsedShortcut& shortcut) const {
  std::lock_guard lock(mutex_);
  return std::any_of(registered_.begin(), registered_.end(), [&](const auto& s) { return same(s, shortcut); });
}

void MemoryGlobalShortcuts::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void MemoryGlobalShortcuts::refuse(const ParsedShortcut& shortcut, std::string error) {
  std::lock_guard lock(mutex_);
  refusals_[shortcut.identity] = std::move(error);
}

void MemoryGlobalShortcuts::refuse_as_taken(const ParsedShortcut& shortcut) {
  // No lock here, because refuse() takes the mutex itself.
  refuse(shortcut, fmt::format("shortcut {} is already registered by another application",
                               canonical_shortcut_text(shortcut)));
}

void MemoryGlobalShortcuts::fail_unregister(const ParsedShortcut& shortcut, std::string error) {
  std::lock_guard lock(mutex_);
  unregister_failures_[shortcut.identity] = std::move(error);
}

void MemoryGlobalShortcuts::clear_scripts() {
  std::lock_guard lock(mutex_);
  refusals_.clear();
  unregister_failures_.clear();
}

bool MemoryGlobalShortcuts::inject(const ParsedShortcut& shortcut, bool pressed) {
  Handler handler;
  ParsedShortcut delivered;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(registered_.begin(), registered_.end(), [&](const auto& s) { return same(s, shortcut); });
    if (it == registered_.end()) return false;
    // Copied, because the handler may unregister this very shortcut and so erase the element.
    delivered = *it;
    handler = handler_;
  }
  // Outside the lock: a handler may call back into the backend.
  if (handler) handler(delivered, pressed);
  // True means the shortcut was registered, even when no handler was set.
  return true;
}

std::vector<std::string> MemoryGlobalShortcuts::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void MemoryGlobalShortcuts::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::vector<ParsedShortcut> MemoryGlobalShortcuts::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

}  // namespace tova
