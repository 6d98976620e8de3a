// The command access table: which window may call which plug-in command of the
// web-view shell, resolved from the permission manifests and this program's capability
// declarations; and the AccessAuthority that holds it with the manifests and answers
// the shell's queries.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "app_config/manifests.h"
#include "core/result.h"

namespace tova {

// A wildcard pattern over a whole text: "*" stands for any run of characters (the empty run and
// "/" included); every other character stands for itself, case-sensitively.
class WildcardPattern {
 public:
  // A window-label pattern: non-empty, of label characters (letters, digits, "-", "/", ":", "_")
  // and "*". Anything else does not compile.
  static Result<WildcardPattern> compile_label_pattern(std::string_view text);
  // A URL pattern: any non-empty text.
  static Result<WildcardPattern> compile_url_pattern(std::string_view text);

  const std::string& text() const { return text_; }
  bool matches(std::string_view subject) const;

 private:
  WildcardPattern() = default;
  static WildcardPattern compile_unchecked(std::string_view text);
  std::string text_;
  // The literal runs between the stars; `anchored_front`/`anchored_back`: no star at that end.
  std::vector<std::string> runs_;
  bool anchored_front_ = true;
  bool anchored_back_ = true;
};

// The same rule without compiling first.
bool wildcard_match(std::string_view pattern, std::string_view subject);

using PatternList = std::vector<WildcardPattern>;

// The origin of the calling page: the application's own pages, or a page at an outside URL.
struct CallOrigin {
  enum class Kind : std::uint8_t { Local, Remote };
  Kind kind = Kind::Local;
  std::string_view url;  // Remote: the page's URL
  static CallOrigin local() { return {}; }
  static CallOrigin remote(std::string_view page_url) { return {Kind::Remote, page_url}; }
};

// Local, or remote with a compiled URL pattern.
struct ExecutionContext {
  std::shared_ptr<const WildcardPattern> remote_url;  // null: local
  bool is_local() const { return remote_url == nullptr; }
  bool matches(const CallOrigin& origin) const;
  static ExecutionContext local() { return {}; }
};

// One grant. Its pattern lists are immutable and shared, so copying a grant copies three pointers.
struct CommandGrant {
  ExecutionContext context;
  std::shared_ptr<const PatternList> window_patterns;
  std::shared_ptr<const PatternList> webview_patterns;
  std::optional<std::uint64_t> scope_id;

  // The texts of the window patterns, in order (for tests and diagnostics).
  std::vector<std::string> window_pattern_texts() const;
  // Whether the grant lets the call through: context matches and the window label matches one of
  // the window patterns or the web-view label one of the web-view patterns.
  bool applies(std::string_view window_label, std::string_view webview_label, const CallOrigin& origin) const;
};

struct CommandScope {
  std::vector<ScopeValue> allowed_values;
  std::vector<ScopeValue> denied_values;
  bool operator==(const CommandScope&) const = default;
};

// Maps keyed by text look up a std::string_view without copying it.
using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct CommandAccessTable {
  GrantMap allowed;                                                // 135 keys
  GrantMap denied;                                                 // 1 key
  std::map<std::uint64_t, CommandScope> command_scopes;            // none
  std::map<std::string, CommandScope, std::less<>> global_scopes;  // "opener"
};

// A capability declaration: the windows (and web views) it covers, the context of its pages and the
// permissions it grants (references "manifest key:identifier", groups allowed).
struct CapabilitySource {
  std::string_view identifier;
  std::span<const std::string_view> windows;
  std::span<const std::string_view> permissions;
  std::span<const std::string_view> webviews = {};
  std::optional<std::string_view> remote_url;  // none: local
};

// The capabilities of this program: "main", "frozen-capture", "screenshot-recording",
// "scroll-capture" and the devtools denial for "*".
std::span<const CapabilitySource> main_capabilities();

// Resolves capabilities into a table, one capability after another in order: each capability makes
// one grant (its patterns compiled once, when it is added) that every command its permissions allow
// receives at the end of its allowed list, and every command they deny at the end of its denied
// list. An entry's scope values go to the global scope of its plug-in when the entry names no
// command, else into a command scope named by the grants of its commands. A pattern that does not
// compile or a permission that is not found is an error.
Result<CommandAccessTable> resolve_capabilities(const ManifestMap& manifests,
                                                std::span<const CapabilitySource> capabilities);

// The grant lists of the windows, for tests and for the shell's diagnostics.
inline constexpr std::string_view kMainWindowPatterns[] = {"main"};
inline constexpr std::string_view kFrozenCaptureWindowPatterns[] = {"frozen-capture-*"};
inline constexpr std::string_view kRecordingWindowPatterns[] = {"screenshot-recording"};
inline constexpr std::string_view kScrollCaptureWindowPatterns[] = {
    "scroll-capture-frame-bottom", "scroll-capture-frame-bottom-scroll-*",
    "scroll-capture-frame-left",   "scroll-capture-frame-left-scroll-*",
    "scroll-capture-frame-right",  "scroll-capture-frame-right-scroll-*",
    "scroll-capture-frame-top",    "scroll-capture-frame-top-scroll-*",
    "scroll-capture-hud",          "scroll-capture-hud-scroll-*",
    "scroll-capture-selector",     "scroll-capture-selector-scroll-*"};
inline constexpr std::string_view kDeniedCommandKey = "plugin:webview|internal_toggle_devtools";

// The opener's URL check: refused when the URL matches the "url" pattern of a
// denied value; otherwise allowed when it matches the "url" pattern of an allowed value that admits
// the call: a value without "app" (or with "app": false) admits only a call that leaves the choice
// of application to the system; "app": true or a text admits a call that names one. The error is
// "Not allowed to open url " + url.
Status<> check_opener_url(const CommandScope& scope, std::string_view url, bool names_application);

// A 128-bit key of a state cache.
struct StateKey {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  auto operator<=>(const StateKey&) const = default;
};

// A map from a 128-bit key to an owned value of any kind, under a lock of its own. Movable (the
// context moves whole), not copyable.
class StateCache {
 public:
  StateCache();
  StateCache(StateCache&&) noexcept;
  StateCache& operator=(StateCache&&) noexcept;
  ~StateCache();

  // The value under `key` if there is one of type T.
  template <typename T>
  std::shared_ptr<T> get(StateKey key) const {
    auto [value, type] = find(key);
    if (!value || *type != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(value);
  }
  // Stores `value` under `key`, replacing what was there.
  template <typename T>
  void put(StateKey key, std::shared_ptr<T> value) {
    store(key, std::static_pointer_cast<void>(std::move(value)), typeid(T));
  }
  // The value of type T under `key`, made by `make` (under the lock) when there is none or it has
  // another type.
  template <typename T>
  std::shared_ptr<T> get_or_insert(StateKey key, const std::function<std::shared_ptr<T>()>& make) {
    return std::static_pointer_cast<T>(
        get_or_store(key, typeid(T), [&make] { return std::static_pointer_cast<void>(make()); }));
  }
  bool erase(StateKey key);
  void clear();
  std::size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  struct Slot {
    std::shared_ptr<void> value;
    const std::type_info* type = nullptr;
  };
  struct Inner;
  std::pair<std::shared_ptr<void>, const std::type_info*> find(StateKey key) const;
  void store(StateKey key, std::shared_ptr<void> value, const std::type_info& type);
  std::shared_ptr<void> get_or_store(StateKey key, const std::type_info& type,
                                     const std::function<std::shared_ptr<void>()>& make);
  std::unique_ptr<Inner> inner_;
};

// The manifests and the resolved table, with the state caches; answers the access queries.
// Immutable after construction except for the caches, so any thread may query it.
class AccessAuthority {
 public:
  AccessAuthority() = default;
  // Moves the four parts of the table in; makes the global scope cache and one command scope cache
  // per key of `command_scopes`, all empty.
  AccessAuthority(ManifestMap manifests, CommandAccessTable table);

  // The grants that let the call through, copied in list order; none: refused, by these rules:
  // 1. a denied grant of `key` whose context matches `origin` refuses;
  // 2. a key without allowed grants is refused;
  // 3. else the allowed grants that apply to the caller, or refusal when none applies.
  std::optional<std::vector<CommandGrant>> grants_for_call(std::string_view key, std::string_view window_label,
                                                           std::string_view webview_label,
                                                           const CallOrigin& origin) const;
  const CommandScope* command_scope_of(std::uint64_t scope_id) const;
  const CommandScope* global_scope_of(std::string_view plugin) const;

  const ManifestMap& manifests() const { return manifests_; }
  const GrantMap& allowed() const { return allowed_; }
  const GrantMap& denied() const { return denied_; }
  const std::map<std::uint64_t, CommandScope>& command_scopes() const { return command_scopes_; }
  const std::map<std::string, CommandScope, std::less<>>& global_scopes() const { return global_scopes_; }

  StateCache& global_scope_cache() const { return global_scope_cache_; }
  // The cache of a command scope, or none for an id `command_scopes` does not hold.
  StateCache* command_scope_cache(std::uint64_t scope_id) const;
  const std::map<std::uint64_t, StateCache>& command_scope_caches() const { return command_scope_caches_; }

 private:
  // In the order they are built.
  ManifestMap manifests_;
  GrantMap allowed_;
  GrantMap denied_;
  mutable StateCache global_scope_cache_;
  std::map<std::uint64_t, CommandScope> command_scopes_;
  std::map<std::string, CommandScope, std::less<>> global_scopes_;
  mutable std::map<std::uint64_t, StateCache> command_scope_caches_;
};

}  // namespace tova
