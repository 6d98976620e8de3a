// The sub-folders of src/lan_sync are layers: a file includes only its own folder and the folders
// below it, so each layer can be read, built and tested without the ones above. This test reads
// every #include "lan_sync/..." line of the module and refuses one that reaches upwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tova::lan_sync {
namespace {

namespace fs = std::filesystem;

// Lowest first. Of the files at the module's top level, `codes.h` is the floor, the managed state
// records and what every command shares sit above the status, and `commands.*`, which binds
// every layer, is the roof.
const std::vector<std::string> kLayers = {
    "codes",  // codes.h
    "transport", "model", "trust", "status",
    "state",  // lan_state.*, runtime_types.h, command_support.*
    "local", "ledger", "session", "hub", "files", "data", "pairing", "recovery", "discovery",
    "commands",  // commands.*
};

std::string layer_of(const std::string& path) {
  const auto slash = path.find('/');
  if (slash == std::string::npos) {
    if (path.rfind("commands.", 0) == 0) return "commands";
    return path == "codes.h" ? "codes" : "state";
  }
  return path.substr(0, slash);
}

int rank_of(const std::string& layer) {
  const auto found = std::find(kLayers.begin(), kLayers.end(), layer);
  return found == kLayers.end() ? -1 : static_cast<int>(found - kLayers.begin());
}

TEST(LanSyncLayers, NoFolderIncludesOneAboveIt) {
  const fs::path root = fs::path(TOVALINE_SOURCE_DIR) / "src" / "lan_sync";
  ASSERT_TRUE(fs::is_directory(root)) << root;
  const std::regex include_line(R"(^\s*#\s*include\s+"lan_sync/([^"]+)\")");
  std::set<std::pair<std::string, std::string>> upwards;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    if (ext != ".h" && ext != ".cpp" && ext != ".inc") continue;
    ++files;
    const std::string from = fs::relative(entry.path(), root).generic_string();
    const int from_rank = rank_of(layer_of(from));
    EXPECT_GE(from_rank, 0) << from << ": its folder has no place in kLayers";
    std::ifstream in(entry.path());
    std::string line;
    std::smatch match;
    while (std::getline(in, line)) {
      if (!std::regex_search(line, match, include_line)) continue;
      const std::string to = match[1].str();
      const int to_rank = rank_of(layer_of(to));
      EXPECT_GE(to_rank, 0) << from << " includes " << to << ", whose folder has no place in kLayers";
      if (to_rank > from_rank) upwards.emplace(from, to);
    }
  }
  EXPECT_GT(files, 100u) << "the module's sources were not found under " << root;
  for (const auto& [from, to] : upwards) {
    ADD_FAILURE() << from << " includes lan_sync/" << to << ", a layer above its own";
  }
}

// The rule itself: a fixed table of paths and whether their include goes up.
TEST(LanSyncLayers, RanksFollowTheTable) {
  struct Case {
    const char* from;
    const char* to;
    bool upwards;
  };
  const Case cases[] = {
      {"hub/room.cpp", "session/outbox.h", false},
      {"session/outbox.h", "hub/room.h", true},
      {"transport/frames.h", "codes.h", false},
      {"codes.h", "transport/frames.h", true},
      {"commands.cpp", "discovery/runtime.h", false},
      {"lan_state.cpp", "status/lan_status.h", false},
      {"status/lan_status.h", "lan_state.h", true},
      {"discovery/runtime.cpp", "commands.h", true},
      {"data/apply/paste.cpp", "files/receive_spool.h", false},
      {"files/staging.cpp", "data/path_reference.h", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rank_of(layer_of(c.to)) > rank_of(layer_of(c.from)), c.upwards) << c.from << " -> " << c.to;
  }
}

}  // namespace
}  // namespace tova::lan_sync
