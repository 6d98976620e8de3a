// The in-memory twin of the global-shortcut backend, for tests and runs that must not touch the
// desktop: registrations in a table, refusals and failing releases scripted per shortcut, presses
// and releases injected by the test, and a log of every register and unregister call.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/global_shortcuts.h"

namespace tova {

class MemoryGlobalShortcuts : public GlobalShortcutBackend {
 public:
  Status<> register_shortcut(const ParsedShortcut& shortcut) override;
  Status<> unregister_shortcut(const ParsedShortcut& shortcut) override;
  bool is_registered(const ParsedShortcut& shortcut) const override;
  void set_handler(Handler handler) override;

  // Registering `shortcut` fails with `error` (nothing is registered) until cleared.
  void refuse(const ParsedShortcut& shortcut, std::string error);
  // Registering `shortcut` fails as when another application holds it: the text contains
  // "already registered".
  void refuse_as_taken(const ParsedShortcut& shortcut);
  // Unregistering `shortcut` fails with `error` (it stays registered) until cleared.
  void fail_unregister(const ParsedShortcut& shortcut, std::string error);
  // Forgets every scripted refusal and failing unregister.
  void clear_scripts();

  // The user presses (true) or releases (false) the keys: the handler hears it when the shortcut is
  // registered (true); otherwise nothing happens (false). Runs the handler on the calling thread.
  bool inject(const ParsedShortcut& shortcut, bool pressed);

  // Every register and unregister call in order, successful or not, as "register {canonical}" or
  // "unregister {canonical}".
  std::vector<std::string> calls() const;
  void clear_calls();
  // The registered shortcuts in the order they were registered.
  std::vector<ParsedShortcut> registered() const;

 private:
  mutable std::mutex mutex_;
  std::vector<ParsedShortcut> registered_;
  std::map<std::uint32_t, std::string> refusals_;           // by id
  std::map<std::uint32_t, std::string> unregister_failures_;  // by id
  std::vector<std::string> calls_;
  Handler handler_;
};

}  // namespace tova
