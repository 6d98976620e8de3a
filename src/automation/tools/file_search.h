// find_files: the regular files of one directory (and, asked, of its subdirectories down to 12
// levels) whose names contain a text, newest first, each judged by the AI file access policy; the
// walk bounded to 10,000 entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace tova {
class Storage;
}
namespace tova::json {
template <typename T>
class Record;
}

namespace tova::automation {

struct Config;

inline constexpr std::size_t kFindMaxEntries = 10000;
inline constexpr int kFindMaxDepth = 12;

struct FindArgs {
  std::string directory;
  std::string name_contains;           // "nameContains", default ""
  bool recursive = false;
  std::optional<std::uint32_t> limit;  // absent or null: 30
};
const json::Record<FindArgs>& describe(json::Tag<FindArgs>);

// The search over the store's records and the settings: {"files", "truncated",
// "unreadableEntries"}, or the message. Reads the store on its checking connection.
Result<json::Value> find_files(Storage& storage, const Config& settings, const json::Value& arguments);

}  // namespace tova::automation
