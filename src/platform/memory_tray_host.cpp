/*
 * Holds the tray as a copy of its spec and edits the entries of that copy in place. Item calls
 * find their entry through find_locked() under the mutex; choose() and press() copy the handler
 * there and call it once the lock is dropped. Accelerators are kept per window label and do not
 * depend on the tray. A sign is just a stored text and duration: no timer runs, and it shows until
 * end_sign().
 */
#include "platform/memory_tray_host.h"

namespace tova {

Status<> MemoryTrayHost::create_tray(const TraySpec& spec, std::function<void(const std::string& id)> on_item) {
  std::lock_guard lock(mutex_);
  // A second call changes nothing: the first spec and handler stay.
  if (tray_) return err("the tray already exists");
  tray_ = spec;
  on_item_ = std::move(on_item);
  return ok_status();
}

bool MemoryTrayHost::has_tray() const {
  std::lock_guard lock(mutex_);
  return tray_.has_value();
}

// The caller holds mutex_, and the pointer is good only while it does, since it points into tray_.
// Separators and an empty id never match; among equal ids the first entry wins.
TrayEntry* MemoryTrayHost::find_locked(std::string_view id) {
  if (!tray_ || id.empty()) return nullptr;
  for (auto& e : tray_->entries)
    if (e.kind != TrayEntryKind::Separator && e.id == id) return &e;
  return nullptr;
}

Status<> MemoryTrayHost::set_item_label(std::string_view id, std::string_view label) {
  std::lock_guard lock(mutex_);
  if (!tray_) return err(tray_not_created_text());
  TrayEntry* e = find_locked(id);
  if (!e) return err(tray_item_not_found_text(id));
  e->label = std::string(label);
  return ok_status();
}

Status<> MemoryTrayHost::set_item_checked(std::string_view id, bool checked) {
  std::lock_guard lock(mutex_);
  if (!tray_) return err(tray_not_created_text());
  TrayEntry* e = find_locked(id);
  // An item of another kind gets the same error as an unknown id.
  if (!e || e->kind != TrayEntryKind::CheckItem) return err(tray_item_not_found_text(id));
  e->checked = checked;
  return ok_status();
}

Result<bool> MemoryTrayHost::item_checked(std::string_view id) const {
  std::lock_guard lock(mutex_);
  if (!tray_) return err(tray_not_created_text());
  // The flag is spent before the lookup, so the failure comes even for an id the menu lacks. Reads
  // of other ids leave it armed.
  if (fail_check_read_ && failing_check_read_ == id) {
    fail_check_read_ = false;
    return err("the check mark cannot be read");
  }
  // The cast only lets a const method share the lookup; the entry is not changed here.
  TrayEntry* e = const_cast<MemoryTrayHost*>(this)->find_locked(id);
  if (!e || e->kind != TrayEntryKind::CheckItem) return err(tray_item_not_found_text(id));
  return e->checked;
}

Status<> MemoryTrayHost::set_item_enabled(std::string_view id, bool enabled) {
  std::lock_guard lock(mutex_);
  if (!tray_) return err(tray_not_created_text());
  TrayEntry* e = find_locked(id);
  if (!e) return err(tray_item_not_found_text(id));
  e->enabled = enabled;
  return ok_status();
}

Status<> MemoryTrayHost::install_accelerators(std::string_view window_label,
                                              const std::vector<WindowAccelerator>& accelerators,
                                              std::function<void(const std::string& id)> on_activate) {
  // Built completely before anything is stored: one accelerator that does not parse fails the
  // call, and the window keeps its earlier set.
  WindowAccelerators made;
  for (const auto& a : accelerators) {
    auto keys = parse_accelerator(a.accelerator);
    if (!keys) return err(std::move(keys).error());
    made.list.push_back({a.id, a.accelerator, std::move(keys).value()});
  }
  made.on_activate = std::move(on_activate);
  std::lock_guard lock(mutex_);
  // Replaces the window's whole set and handler rather than adding to them.
  accelerators_[std::string(window_label)] = std::move(made);
  return ok_status();
}

std::optional<TraySpec> MemoryTrayHost::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::optional<TrayEntry> MemoryTrayHost::entry(std::string_view id) const {
  std::lock_guard lock(mutex_);
  TrayEntry* e = const_cast<MemoryTrayHost*>(this)->find_locked(id);
  if (!e) return std::nullopt;
  return *e;
}

bool MemoryTrayHost::choose(std::string_view id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    TrayEntry* e = find_locked(id);
    if (!e || !e->enabled) return false;
    // Flipped before the handler runs, so a handler that reads the mark gets the new state.
    if (e->kind == TrayEntryKind::CheckItem) e->checked = !e->checked;
    handler = on_item_;
  }
  // Outside the lock: the handler changes items itself.
  if (handler) handler(std::string(id));
  return true;
}

bool MemoryTrayHost::activate_secondary() {
  std::string item;
  {
    std::lock_guard lock(mutex_);
    if (!tray_ || tray_->secondary_item.empty()) return false;
    // Copied out because choose() takes the mutex itself.
    item = tray_->secondary_item;
  }
  return choose(item);
}

void MemoryTrayHost::fail_next_check_read(std::string_view id) {
  std::lock_guard lock(mutex_);
  // There is one slot: a second call before the read replaces the first id.
  failing_check_read_ = std::string(id);
  fail_check_read_ = true;
}

std::vector<InstalledAccelerator> MemoryTrayHost::accelerators(std::string_view window_label) const {
  std::lock_guard lock(mutex_);
  auto it = accelerators_.find(window_label);
  if (it == accelerators_.end()) return {};
  return it->second.list;
}

bool MemoryTrayHost::press(std::string_view window_label, const AcceleratorKeys& keys) {
  std::function<void(const std::string&)> handler;
  std::string id;
  {
    std::lock_guard lock(mutex_);
    auto it = accelerators_.find(window_label);
    if (it == accelerators_.end()) return false;
    for (const auto& a : it->second.list) {
      if (a.keys == keys) {
        id = a.id;
        handler = it->second.on_activate;
        // When two accelerators share the same keys, the one installed first is heard.
        break;
      }
    }
  }
  // An empty id stands for no match.
  if (id.empty()) return false;
  if (handler) handler(id);
  return true;
}

Status<> MemoryTrayHost::choose_item(std::string_view id) {
  if (!has_tray()) return err(tray_not_created_text());
  // choose() gives one false for unknown, separator and disabled items, so all of them report "not
  // found" here.
  if (!choose(id)) return err(tray_item_not_found_text(id));
  return ok_status();
}

Status<> MemoryTrayHost::show_sign(std::string_view text, std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  if (!tray_) return err(tray_not_created_text());
  // A sign that is still showing is replaced, along with its duration.
  sign_ = std::string(text);
  sign_duration_ = duration;
  return ok_status();
}

Result<TrayLook> MemoryTrayHost::look() const {
  std::lock_guard lock(mutex_);
  if (!tray_) return err(tray_not_created_text());
  if (!sign_) return TrayLook{};
  return TrayLook{*sign_, true};
}

std::optional<std::chrono::milliseconds> MemoryTrayHost::sign_duration() const {
  std::lock_guard lock(mutex_);
  // end_sign() leaves sign_duration_ as it was, so sign_ decides whether there is an answer.
  if (!sign_) return std::nullopt;
  return sign_duration_;
}

bool MemoryTrayHost::end_sign() {
  std::lock_guard lock(mutex_);
  if (!sign_) return false;
  sign_.reset();
  return true;
}

}  // namespace tova
