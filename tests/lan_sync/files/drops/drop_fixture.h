// A drop state whose LAN temporary directories land in a scratch cache folder, with short ways to
// begin, append and look at drops.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/json.h"
#include "core/runtime.h"
#include "lan_sync/files/drops/drop_operations.h"
#include "lan_sync/files/drops/drop_table.h"
#include "support/scoped_env.h"
#include "support/dispatch.h"
#include "support/scratch.h"

namespace tova::lan_sync::drop_testing {

inline const std::string kDropPeer = "10112233445566778899aabbccddeeff";
inline const std::string kOtherDropPeer = "20112233445566778899aabbccddeeff";

// The managed states and commands a test calls through the dispatcher, as the UI does.
struct DropCommandCaller {
  // "ok: " + the answer's compact JSON, or "error: " + its text.
  std::string call(const std::string& name, CallBody body, Headers headers = {}) {
    Dispatcher dispatcher(registry, states, runtime);
    auto r = tova::testing::call_and_wait(dispatcher, name, std::move(body), std::move(headers));
    return r ? "ok: " + json::to_compact(r.value()) : "error: " + r.error().text();
  }
  // A JSON argument object: `localPeerId` first, then `rest` (its other members).
  std::string call_json(const std::string& name, const std::string& local_peer_id, const std::string& rest) {
    return call(name, CallBody(json::parse(R"({"localPeerId":")" + local_peer_id + "\"," + rest + "}").value()));
  }

  StateRegistry states;
  CommandRegistry registry;
  Runtime runtime{2};
};

inline std::vector<std::uint8_t> drop_bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Helpers public: table rows call them through the fixture.
class DropTest : public ::testing::Test {
 public:
  // A new drop that must be accepted; its id.
  std::string begin(const std::string& name = "notes.txt", std::uint64_t size = 6, const std::string& peer = kDropPeer) {
    auto id = begin_pending_drop(drops_, peer, name, size);
    EXPECT_TRUE(id) << name << ": " << (id ? "" : id.error());
    return id ? *id : std::string();
  }
  // "ok" or the refusal's code.
  std::string append(const std::string& id, std::uint64_t offset, const std::string& chunk,
                     const std::string& peer = kDropPeer) {
    const auto bytes = drop_bytes(chunk);
    auto r = append_drop_chunk(drops_, peer, id, offset, bytes);
    return r ? "ok" : r.error();
  }
  std::string finish(const std::string& id, const std::string& peer = kDropPeer) {
    auto r = finish_pending_drop(drops_, peer, id);
    return r ? *r : r.error();
  }

  DropTable& table() { return *drops_.table; }
  bool pending(const std::string& id) { return table().pending.count(id) == 1; }
  std::filesystem::path folder_of(const std::string& id) { return table().pending.at(id).directory; }
  std::filesystem::path path_of(const std::string& id) { return table().pending.at(id).path; }
  // The LAN temporary directories that exist now.
  std::vector<std::filesystem::path> temp_dirs() {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(lan_tmp_, ec)) found.push_back(entry.path());
    return found;
  }

  tova::testing::ScratchDir scratch_;
  std::filesystem::path cache_ = scratch_.path() / "cache";
  std::filesystem::path lan_tmp_ = cache_ / "com.pelkaro.desktop" / "lan-tmp";
  ::tova::testing::ScopedEnvVar cache_env_{"XDG_CACHE_HOME", cache_.string()};
  DropFileState drops_;
};

}  // namespace tova::lan_sync::drop_testing
