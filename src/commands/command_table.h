// The fixed table of named commands the UI can call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tova {

enum class CommandRuns { Sync, Async };

struct CommandKey {
  std::string name;  // camelCase JSON key
  bool optional = false;
};

struct CommandSpec {
  std::string name;
  CommandRuns runs = CommandRuns::Async;
  int owner = 0;           // number of the owning subsystem
  std::string owner_name;  // its name, e.g. "Record store"
  std::vector<CommandKey> keys;  // in parameter order
  bool calling_window = false;   // the first parameter is the calling window
  std::string channel;           // key of the channel argument, if any
  bool raw_body = false;
  std::vector<std::string> headers;  // request headers a raw-body command reads
};

// The largest raw body any command accepts (an image of 96 MiB); callers that read a body from a
// file or a stream stop one byte after it.
inline constexpr std::size_t kMaxRawBodyBytes = 100'663'296;

const std::vector<CommandSpec>& command_table();

// Exact, case-sensitive match; allocates nothing.
const CommandSpec* find_command(std::string_view name);

}  // namespace tova
