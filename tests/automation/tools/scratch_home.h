// A scratch home for in-process tests of AI file access: HOME and the XDG cache, state and data
// homes point into it while the object lives, so the application's own folders (which the file
// access policy refuses) lie there and never in the real home.
#pragma once

#include <filesystem>
#include <optional>

#include "support/scoped_env.h"
#include "storage/config_dir.h"
#include "support/scratch.h"

namespace tova::testing {

struct ScratchHome {
  ScratchDir root;
  ::tova::testing::ScopedEnvVar home{"HOME", root.path().native()};
  ::tova::testing::ScopedEnvVar cache{"XDG_CACHE_HOME", (root.path() / "cache").native()};
  ::tova::testing::ScopedEnvVar state{"XDG_STATE_HOME", (root.path() / "state").native()};
  ::tova::testing::ScopedEnvVar data{"XDG_DATA_HOME", (root.path() / "share").native()};
};

// A configuration folder in force while the object lives: "config-in-force" inside a scratch
// folder, created, so the policy's refusal of the program's own folders can be seen on it.
struct ScratchConfigInForce {
  ScratchDir root;
  ScratchConfigInForce() {
    std::filesystem::create_directories(folder());
    set_config_dir_override(folder());
  }
  ~ScratchConfigInForce() { set_config_dir_override(std::nullopt); }
  ScratchConfigInForce(const ScratchConfigInForce&) = delete;
  ScratchConfigInForce& operator=(const ScratchConfigInForce&) = delete;
  std::filesystem::path folder() const { return root.path() / "config-in-force"; }
};

}  // namespace tova::testing
