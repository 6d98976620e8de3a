/*
 * Turns the compile-time entries of command_table.inc into CommandSpec objects, once, on first
 * use, and indexes them by name length for lookup. Both public functions read that single static
 * table, so the specs they return keep their addresses while the program runs, and callers may
 * hold pointers to them.
 */
#include "commands/command_table.h"

#include <array>
#include <sstream>

namespace tova {

namespace {

// The macro below fills the fields by position, so their order must match its arguments. The text
// pointers must not be null, since strings are built from them.
struct RawEntry {
  const char* name;
  CommandRuns runs;
  int owner;
  const char* owner_name;
  const char* keys;
  bool calling_window;
  const char* channel;
  bool raw_body;
  const char* headers;
};

constexpr CommandRuns Sync = CommandRuns::Sync;
constexpr CommandRuns Async = CommandRuns::Async;

constexpr RawEntry kEntries[] = {
#define TOVA_COMMAND(name, runs, owner, owner_name, keys, window, channel, raw, headers) \
  {#name, runs, owner, owner_name, keys, window, channel, raw, headers},
#include "commands/command_table.inc"
#undef TOVA_COMMAND
};

std::vector<std::string> split_words(const char* text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Names grouped by length, so a lookup compares only names of the right length.
constexpr std::size_t kMaxNameLength = 64;

struct Table {
  std::vector<CommandSpec> specs;
  // Indexed by length from 0 to 64, hence the extra bucket.
  std::array<std::vector<const CommandSpec*>, kMaxNameLength + 1> by_length;

  Table() {
    specs.reserve(std::size(kEntries));
    for (const auto& e : kEntries) {
      CommandSpec s;
      s.name = e.name;
      s.runs = e.runs;
      s.owner = e.owner;
      s.owner_name = e.owner_name;
      for (auto& k : split_words(e.keys)) {
        CommandKey key;
        // A trailing '?' marks an optional key: "limit?" becomes the name "limit" with optional
        // set.
        if (!k.empty() && k.back() == '?') {
          key.optional = true;
          k.pop_back();
        }
        key.name = k;
        s.keys.push_back(key);
      }
      s.calling_window = e.calling_window;
      s.channel = e.channel;
      s.raw_body = e.raw_body;
      s.headers = split_words(e.headers);
      specs.push_back(std::move(s));
    }
    // Pointers are taken only once specs is complete, so no later growth can leave them dangling.
    // A longer name would stay listed but could not be found.
    for (const auto& s : specs)
      if (s.name.size() <= kMaxNameLength) by_length[s.name.size()].push_back(&s);
  }
};

const Table& table() {
  static const Table t;
  return t;
}

}  // namespace

const std::vector<CommandSpec>& command_table() { return table().specs; }

const CommandSpec* find_command(std::string_view name) {
  // Keeps the index in range: a 65-character name would otherwise read past the last bucket.
  if (name.size() > kMaxNameLength) return nullptr;
  for (const CommandSpec* s : table().by_length[name.size()])
    if (s->name == name) return s;
  return nullptr;
}

}  // namespace tova
