/*
 * Compiles wildcard patterns, turns capability declarations into grants per command key, and
 * answers whether a call may run. resolve_capabilities fills a table of allowed and denied grants
 * plus scopes; AccessAuthority takes that table over, and grants_for_call consults denials before
 * allowances. check_opener_url applies the same denial-first order to the values of a scope.
 * StateCache is separate from these decisions: it keeps type-erased values behind a mutex, and the
 * authority holds one cache per command scope beside the global one.
 */
#include "app_config/access_table.h"

#include "app_config/labels.h"

namespace tova {

// --- Wildcard patterns ------------------------------------------------------------------------

WildcardPattern WildcardPattern::compile_unchecked(std::string_view text) {
  // Splits the text at its stars into the non-empty literal runs. "a*b" gives the runs "a" and "b"
  // with both ends anchored; "frozen-capture-*" gives one run, anchored only at the front.
  // Adjacent stars add no empty run, so "**" leaves runs_ empty and both ends open.
  WildcardPattern p;
  p.text_ = std::string(text);
  p.anchored_front_ = text.empty() || text.front() != '*';
  p.anchored_back_ = text.empty() || text.back() != '*';
  std::size_t start = 0;
  while (true) {
    const auto star = text.find('*', start);
    const auto end = star == std::string_view::npos ? text.size() : star;
    if (end > start) p.runs_.emplace_back(text.substr(start, end - start));
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  return p;
}

Result<WildcardPattern> WildcardPattern::compile_label_pattern(std::string_view text) {
  if (text.empty()) return err(std::string("an empty window pattern does not compile"));
  // A space is refused here, so "main window" fails to compile instead of becoming a pattern that
  // matches no legal label.
  for (char c : text)
    if (c != '*' && !is_window_label_char(c))
      return err("the window pattern \"" + std::string(text) +
                 "\" does not compile: it holds a character that is "
                 "neither a label character nor \"*\"");
  return compile_unchecked(text);
}

Result<WildcardPattern> WildcardPattern::compile_url_pattern(std::string_view text) {
  if (text.empty()) return err(std::string("an empty URL pattern does not compile"));
  return compile_unchecked(text);
}

bool WildcardPattern::matches(std::string_view s) const {
  if (runs_.empty()) return (anchored_front_ && anchored_back_) ? s.empty() : true;  // "" or only stars
  // From here first and last bound the runs still to be found, while s shrinks to the part of the
  // subject not yet used.
  std::size_t first = 0, last = runs_.size();
  if (anchored_front_) {
    const auto& run = runs_.front();
    // A single run anchored at both ends means a pattern without a star, so only equality will do:
    // "main" must not match "main-2".
    if (runs_.size() == 1 && anchored_back_) return s == run;
    if (s.substr(0, run.size()) != run) return false;
    // Cutting the matched prefix off keeps the two ends from sharing characters: "a*a" does not
    // match "a", because nothing is left for the final run.
    s.remove_prefix(run.size());
    ++first;
  }
  if (anchored_back_ && last > first) {
    const auto& run = runs_.back();
    if (s.size() < run.size() || s.substr(s.size() - run.size()) != run) return false;
    s.remove_suffix(run.size());
    --last;
  }
  // The runs between stars, each at its first place (leftmost is always safe).
  for (std::size_t i = first; i < last; ++i) {
    const auto at = s.find(runs_[i]);
    if (at == std::string_view::npos) return false;
    // Dropping everything up to the end of the match keeps the runs in order and apart. Taking the
    // earliest place leaves the longest rest for the runs that follow.
    s.remove_prefix(at + runs_[i].size());
  }
  return true;
}

// Trace for "*ab" on "aab": the star first takes nothing, "a" matches, then "b" meets the second
// "a". The match returns to just after the star with mark at 1, and "ab" then fits the rest. One
// backtrack point is enough, since lengthening an earlier star could not help once a later one has
// been reached.
bool wildcard_match(std::string_view pattern, std::string_view subject) {
  // Iterative matching with one backtrack point (the last star).
  std::size_t p = 0, s = 0, star = std::string_view::npos, mark = 0;
  while (s < subject.size()) {
    // The star is tested before the literal comparison, so a "*" in the pattern stays a wildcard
    // even when the subject has a "*" at that place.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = s;
    } else if (p < pattern.size() && pattern[p] == subject[s]) {
      ++p;
      ++s;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      // The last star swallows one more character of the subject; mark only grows, so the loop
      // ends.
      s = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Once the subject is used up, only trailing stars may remain, since they match the empty run.
  // Any literal left over means no match.
  return p == pattern.size();
}

// --- Grants -----------------------------------------------------------------------------------

bool ExecutionContext::matches(const CallOrigin& origin) const {
  // A null pattern makes the grant local, and a page at an outside URL can then never match it,
  // whatever its window label.
  if (!remote_url) return origin.kind == CallOrigin::Kind::Local;
  return origin.kind == CallOrigin::Kind::Remote && remote_url->matches(origin.url);
}

std::vector<std::string> CommandGrant::window_pattern_texts() const {
  std::vector<std::string> out;
  if (window_patterns)
    for (const auto& p : *window_patterns) out.push_back(p.text());
  return out;
}

bool CommandGrant::applies(std::string_view window_label, std::string_view webview_label,
                           const CallOrigin& origin) const {
  // The context is a condition on its own, while the two label lists are alternatives. A null or
  // empty list matches nothing, so a grant with neither list filled applies to no call.
  if (!context.matches(origin)) return false;
  if (window_patterns)
    for (const auto& p : *window_patterns)
      if (p.matches(window_label)) return true;
  if (webview_patterns)
    for (const auto& p : *webview_patterns)
      if (p.matches(webview_label)) return true;
  return false;
}

// --- The capabilities of this program ---------------------------------------------------------

namespace {

constexpr std::string_view kMainPermissions[] = {
    "core:default",
    "core:window:allow-is-maximized",
    "core:window:allow-start-dragging",
    "core:window:allow-close",
    "core:window:allow-hide",
    "core:window:allow-maximize",
    "core:window:allow-minimize",
    "core:window:allow-set-always-on-top",
    "core:window:allow-set-focus",
    "core:window:allow-show",
    "core:window:allow-toggle-maximize",
    "core:window:allow-unminimize",
    "autostart:default",
    "clipboard-manager:allow-read-image",
    "clipboard-manager:allow-read-text",
    "clipboard-manager:allow-write-image",
    "clipboard-manager:allow-write-text",
    "dialog:default",
    "global-shortcut:allow-is-registered",
    "global-shortcut:allow-register",
    "global-shortcut:allow-unregister",
    "global-shortcut:allow-unregister-all",
    "notification:default",
    "opener:default",
};
constexpr std::string_view kCapturePermissions[] = {"core:default"};
constexpr std::string_view kRecordingPermissions[] = {"core:default", "core:window:allow-start-dragging"};
constexpr std::string_view kEveryWindow[] = {"*"};
constexpr std::string_view kDevtoolsDenial[] = {"core:webview:deny-internal-toggle-devtools"};

// Order matters, because grants join each command's list in this order. The empty web-view lists
// leave the decision to the window label, and the missing remote URL makes each of these grants
// local.
constexpr CapabilitySource kCapabilities[] = {
    {"main", kMainWindowPatterns, kMainPermissions, {}, std::nullopt},
    {"frozen-capture", kFrozenCaptureWindowPatterns, kCapturePermissions, {}, std::nullopt},
    {"screenshot-recording", kRecordingWindowPatterns, kRecordingPermissions, {}, std::nullopt},
    {"scroll-capture", kScrollCaptureWindowPatterns, kCapturePermissions, {}, std::nullopt},
    {"devtools-denied", kEveryWindow, kDevtoolsDenial, {}, std::nullopt},
};

// An empty span gives an empty list, not a null pointer. The first text that does not compile ends
// the work with its error.
Result<std::shared_ptr<const PatternList>> compile_labels(std::span<const std::string_view> texts) {
  auto list = std::make_shared<PatternList>();
  list->reserve(texts.size());
  for (auto text : texts) {
    TOVA_TRY(auto pattern, WildcardPattern::compile_label_pattern(text));
    list->push_back(std::move(pattern));
  }
  return std::shared_ptr<const PatternList>(std::move(list));
}

// An absent list adds nothing. Values are appended without removing duplicates, so entries that
// share a scope accumulate.
void append_values(std::vector<ScopeValue>& to, const std::optional<std::vector<ScopeValue>>& from) {
  if (from) to.insert(to.end(), from->begin(), from->end());
}

}  // namespace

std::span<const CapabilitySource> main_capabilities() { return kCapabilities; }

// An error from a pattern or a permission returns at once, and the partly filled local table is
// dropped with it.
Result<CommandAccessTable> resolve_capabilities(const ManifestMap& manifests,
                                                std::span<const CapabilitySource> capabilities) {
  CommandAccessTable table;
  // Ids run across all capabilities, so a scope id is unique within the table and not just within
  // one capability.
  std::uint64_t next_scope_id = 1;
  for (const auto& capability : capabilities) {
    CommandGrant grant;
    TOVA_TRY(grant.window_patterns, compile_labels(capability.windows));
    TOVA_TRY(grant.webview_patterns, compile_labels(capability.webviews));
    if (capability.remote_url) {
      TOVA_TRY(auto url, WildcardPattern::compile_url_pattern(*capability.remote_url));
      grant.context.remote_url = std::make_shared<const WildcardPattern>(std::move(url));
    }
    for (auto permission : capability.permissions) {
      TOVA_TRY(auto entries, expand_permission(manifests, permission));
      for (const auto& [manifest_key, entry] : entries) {
        const bool has_commands = !entry->allowed_commands.empty() || !entry->denied_commands.empty();
        const bool has_scope = entry->allowed_scope || entry->denied_scope;
        // Each entry works on its own copy, so a scope id set for one entry does not leak into the
        // grants of the next.
        CommandGrant entry_grant = grant;
        // A scope without commands has no grant to carry its id, so it goes under the plug-in's
        // name. Both command loops below then have nothing to do.
        if (has_scope && !has_commands) {
          auto& scope = table.global_scopes[std::string(plugin_name_of(manifest_key))];
          append_values(scope.allowed_values, entry->allowed_scope);
          append_values(scope.denied_values, entry->denied_scope);
        } else if (has_scope) {
          CommandScope scope;
          append_values(scope.allowed_values, entry->allowed_scope);
          append_values(scope.denied_values, entry->denied_scope);
          // The grant takes the id before the next line raises it. With next_scope_id at 1, the
          // grant and the stored scope both get 1, and the next scoped entry gets 2. Allowed and
          // denied commands of one entry share the same scope.
          entry_grant.scope_id = next_scope_id;
          table.command_scopes.emplace(next_scope_id++, std::move(scope));
        }
        for (const auto& command : entry->allowed_commands)
          table.allowed[command_key(manifest_key, command)].push_back(entry_grant);
        for (const auto& command : entry->denied_commands)
          table.denied[command_key(manifest_key, command)].push_back(entry_grant);
      }
    }
  }
  return table;
}

// --- The opener's URL check -------------------------------------------------------------------

namespace {

// Null when the value has no "url" or its "url" is not text; the callers then skip the value, so
// it neither denies nor allows anything.
const std::string* url_pattern_of(const ScopeValue& value) {
  const ScopeValue* url = value.find("url");
  return url ? url->as_text() : nullptr;
}

bool admits_application(const ScopeValue& value) {
  const ScopeValue* app = value.find("app");
  if (!app) return false;
  if (const bool* flag = std::get_if<bool>(&app->value)) return *flag;
  return app->as_text() != nullptr;
}

}  // namespace

// All denied values are tried before any allowed one, and a denial holds whether or not the call
// names an application. A scope with no allowed values refuses every URL.
Status<> check_opener_url(const CommandScope& scope, std::string_view url, bool names_application) {
  const auto refuse = [url] { return err("Not allowed to open url " + std::string(url)); };
  for (const auto& value : scope.denied_values)
    if (const std::string* pattern = url_pattern_of(value); pattern && wildcard_match(*pattern, url)) return refuse();
  for (const auto& value : scope.allowed_values) {
    const std::string* pattern = url_pattern_of(value);
    if (!pattern || !wildcard_match(*pattern, url)) continue;
    // A matching value that does not admit the application does not settle the matter: the loop
    // goes on, and a later value with "app": true may still allow the call.
    if (!names_application || admits_application(value)) return ok_status();
  }
  return refuse();
}

// --- State caches -----------------------------------------------------------------------------

struct StateCache::Inner {
  mutable std::mutex mutex;
  std::map<StateKey, Slot> slots;
};

StateCache::StateCache() : inner_(std::make_unique<Inner>()) {}
// Moving takes no lock, so it has to happen before other threads use either cache. The members are
// defaulted here, where Inner is a complete type, as unique_ptr needs to delete it.
StateCache::StateCache(StateCache&&) noexcept = default;
StateCache& StateCache::operator=(StateCache&&) noexcept = default;
StateCache::~StateCache() = default;

// Hands out a shared pointer, so the value stays alive for the caller even if another thread
// erases the slot right after the lock is released.
std::pair<std::shared_ptr<void>, const std::type_info*> StateCache::find(StateKey key) const {
  std::lock_guard lock(inner_->mutex);
  auto it = inner_->slots.find(key);
  if (it == inner_->slots.end()) return {nullptr, nullptr};
  return {it->second.value, it->second.type};
}

// A replaced value may be destroyed while the lock is held, so its destructor must not call back
// into this cache. The same goes for erase and clear.
void StateCache::store(StateKey key, std::shared_ptr<void> value, const std::type_info& type) {
  std::lock_guard lock(inner_->mutex);
  inner_->slots.insert_or_assign(key, Slot{std::move(value), &type});
}

// Lookup, making and storing happen under one lock, so two threads asking for the same key do not
// both make a value. In return, make must not use this cache, since the mutex is not recursive. If
// make throws, the slot keeps what it had.
std::shared_ptr<void> StateCache::get_or_store(StateKey key, const std::type_info& type,
                                               const std::function<std::shared_ptr<void>()>& make) {
  std::lock_guard lock(inner_->mutex);
  auto it = inner_->slots.find(key);
  // A stored null counts as no value, so make runs again on the next call. A value of another type
  // is replaced.
  if (it != inner_->slots.end() && it->second.value && *it->second.type == type) return it->second.value;
  auto value = make();
  inner_->slots.insert_or_assign(key, Slot{value, &type});
  return value;
}

bool StateCache::erase(StateKey key) {
  std::lock_guard lock(inner_->mutex);
  return inner_->slots.erase(key) > 0;
}

void StateCache::clear() {
  std::lock_guard lock(inner_->mutex);
  inner_->slots.clear();
}

std::size_t StateCache::size() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->slots.size();
}

// --- The authority ----------------------------------------------------------------------------

AccessAuthority::AccessAuthority(ManifestMap manifests, CommandAccessTable table)
    : manifests_(std::move(manifests)),
      allowed_(std::move(table.allowed)),
      denied_(std::move(table.denied)),
      command_scopes_(std::move(table.command_scopes)),
      global_scopes_(std::move(table.global_scopes)) {
  // Walks the member, not the parameter, whose map has already been moved from. The set of caches
  // is fixed from here on, which lets command_scope_cache search the map without a lock.
  for (const auto& [id, scope] : command_scopes_) command_scope_caches_.emplace(id, StateCache());
}

// A result is never an empty list: refusal is nullopt, and a list holds at least one grant.
std::optional<std::vector<CommandGrant>> AccessAuthority::grants_for_call(std::string_view key,
                                                                          std::string_view window_label,
                                                                          std::string_view webview_label,
                                                                          const CallOrigin& origin) const {
  if (auto denied = denied_.find(key); denied != denied_.end())
    for (const auto& grant : denied->second)
      if (grant.context.matches(origin)) return std::nullopt;
  auto allowed = allowed_.find(key);
  if (allowed == allowed_.end()) return std::nullopt;
  const auto& grants = allowed->second;
  // Finds the first applying grant before allocating, so a refusal copies nothing. If the second
  // and fourth of four grants apply, i stops at 1, room for three is reserved, and those two are
  // returned in order.
  std::size_t i = 0;
  while (i < grants.size() && !grants[i].applies(window_label, webview_label, origin)) ++i;
  if (i == grants.size()) return std::nullopt;
  std::vector<CommandGrant> out;
  out.reserve(grants.size() - i);
  out.push_back(grants[i]);
  for (++i; i < grants.size(); ++i)
    if (grants[i].applies(window_label, webview_label, origin)) out.push_back(grants[i]);
  return out;
}

const CommandScope* AccessAuthority::command_scope_of(std::uint64_t scope_id) const {
  auto it = command_scopes_.find(scope_id);
  return it == command_scopes_.end() ? nullptr : &it->second;
}

const CommandScope* AccessAuthority::global_scope_of(std::string_view plugin) const {
  auto it = global_scopes_.find(plugin);
  return it == global_scopes_.end() ? nullptr : &it->second;
}

// The map is mutable, so this const query can hand out a cache the caller may change; the cache's
// own lock guards its contents.
StateCache* AccessAuthority::command_scope_cache(std::uint64_t scope_id) const {
  auto it = command_scope_caches_.find(scope_id);
  return it == command_scope_caches_.end() ? nullptr : &it->second;
}

}  // namespace tova
