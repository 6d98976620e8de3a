// A scratch record store and an enabled mirror configured in memory, writing into a scratch
// folder, with the runtime and seen cache a pass runs with: what the pass, daily-note and
// conflict tests share.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "mirror_scratch.h"
#include "markdown_mirror/config.h"
#include "markdown_mirror/output.h"
#include "markdown_mirror/runtime.h"
#include "markdown_mirror/seen_cache.h"
#include "privacy_management/state/privacy_store.h"

namespace tova::markdown_mirror::mirror_testing {

struct MirrorPassScene {
  explicit MirrorPassScene(const std::string& mirror_id) : runtime(std::make_shared<MarkdownMirrorRuntime>()) {
    config.enabled = true;
    config.directory = scratch.path().string();
    config.mirror_id = mirror_id;
    config.include_history = true;
  }

  std::filesystem::path output() const { return *mirror_output_folder(config); }
  std::filesystem::path state() const { return mirror_state_folder(data(), config); }
  std::filesystem::path data() const { return *store.storage().data_directory(); }

  mutable ::tova::testing::PrivacyStore store;
  MirrorScratch scratch;
  MirrorConfig config;
  Runtime runtime;
  Cache cache;
};

}  // namespace tova::markdown_mirror::mirror_testing
