// The device tools' argument records, their default target and its resolution, the admission of
// request ids into the per-connection registry, the checks of send_files' paths, the device list
// and the read of the in-app assistant's diagnosis switch.

#include "automation/tools/device_args.h"
#include "automation/tools/scratch_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/config/model.h"
#include "automation/tools/assistant_services.h"
#include "automation/tools/device_twin.h"
#include "automation/tools/file_batch.h"
#include "automation/tools/file_policy.h"
#include "automation/tools/ledger.h"
#include "automation/tools/path_index.h"
#include "core/json.h"
#include "support/scoped_env.h"
#include "lan_sync/status/lan_status.h"
#include "records/record_pages/seed.h"
#include "storage/config_dir.h"
#include "support/scratch.h"

namespace tova::automation::device_args_tests {
namespace {

namespace fs = std::filesystem;

const std::string kArgsSelf = "self-peer";
const std::string kArgsSelect = "Select at least one currently connected device ID; never fall back to all devices";

json::Value args_json(const std::string& text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : json::Value();
}

Target args_selected(std::vector<std::string> ids) { return Target{Target::Selected{std::move(ids)}}; }

// A session with this device listed first, then `others`.
lan_sync::LanSyncStatus args_session(std::vector<std::string> others, std::string state = "hosting",
                                     std::optional<std::string> local = kArgsSelf) {
  lan_sync::LanSyncStatus status;
  status.state = std::move(state);
  status.local_peer_id = local;
  if (local) status.peers.push_back(lan_sync::PeerInfo{*local, "This desk"});
  for (auto& id : others) status.peers.push_back(lan_sync::PeerInfo{id, "Desk " + id});
  return status;
}

// ---------------------------------------------------------------------------------------------
// Argument records

TEST(DeviceArgsReadTest, RecordsReadTheirKeysInAnyOrderWithNullOrAbsentTarget) {
  auto text = read_text_args(args_json(R"({"target":{"deviceIds":["b"],"mode":"selected"},"text":"  hi\n","requestId":"r-1"})"));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->request_id, "r-1");
  EXPECT_EQ(text->text, "  hi\n");  // used as sent, never trimmed
  EXPECT_EQ(text->target, std::optional<Target>(args_selected({"b"})));

  for (const char* body : {R"({"requestId":"r","text":"x","target":null})", R"({"requestId":"r","text":"x"})"}) {
    auto read = read_text_args(args_json(body));
    ASSERT_TRUE(read) << body << ": " << read.error();
    EXPECT_FALSE(read->target.has_value()) << body;
  }

  auto files = read_file_args(args_json(R"({"requestId":"f","paths":["/a","/b","/a"],"target":["all"]})"));
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(files->paths, (std::vector<std::string>{"/a", "/b", "/a"}));  // duplicates are the path check's
  EXPECT_EQ(files->target, std::optional<Target>(Target{}));
  auto empty_paths = read_file_args(args_json(R"({"requestId":"f","paths":[]})"));
  ASSERT_TRUE(empty_paths) << empty_paths.error();  // the count is the tool's check
  EXPECT_TRUE(empty_paths->paths.empty());

  // A task's request id is looked up unchanged: the admission's id rules do not apply.
  auto task = read_task_args(args_json(R"({"requestId":"with_underscore and space"})"));
  ASSERT_TRUE(task) << task.error();
  EXPECT_EQ(task->request_id, "with_underscore and space");
}

TEST(DeviceArgsReadTest, EveryRefusalNamesTheFirstFaultWithTheReadersText) {
  enum class Which { Text, Files, Task };
  struct Case {
    Which which;
    const char* body;
    const char* error;
  };
  const std::vector<Case> cases = {
      {Which::Text, R"({"requestId":"r","text":"x","extra":1})",
       "unknown field `extra`, expected one of `requestId`, `text`, `target`"},
      {Which::Text, R"({"RequestId":"r","text":"x"})",
       "unknown field `RequestId`, expected one of `requestId`, `text`, `target`"},
      {Which::Files, R"({"requestId":"r","paths":["/a"],"path":"/a"})",
       "unknown field `path`, expected one of `requestId`, `paths`, `target`"},
      {Which::Task, R"({"requestId":"r","paths":[]})", "unknown field `paths`, expected `requestId`"},
      // Keys are read in the order given: the first faulty key decides.
      {Which::Text, R"({"text":1,"extra":1})", "invalid type: integer `1`, expected a string"},
      {Which::Text, R"({"extra":1,"text":1})", "unknown field `extra`, expected one of `requestId`, `text`, `target`"},
      {Which::Text, R"({"requestId":null,"text":"x"})", "invalid type: null, expected a string"},
      {Which::Text, R"({"requestId":"r","text":true})", "invalid type: boolean `true`, expected a string"},
      {Which::Task, R"({"requestId":["r"]})", "invalid type: sequence, expected a string"},
      {Which::Files, R"({"requestId":"r","paths":"/a"})", "invalid type: string \"/a\", expected a sequence"},
      {Which::Files, R"({"requestId":"r","paths":null})", "invalid type: null, expected a sequence"},
      {Which::Files, R"({"requestId":"r","paths":["/a",2.5]})", "invalid type: floating point `2.5`, expected a string"},
      // Missing keys are named after the last key, in declaration order.
      {Which::Text, R"({})", "missing field `requestId`"},
      {Which::Text, R"({"target":null,"text":"x"})", "missing field `requestId`"},
      {Which::Text, R"({"requestId":"r"})", "missing field `text`"},
      {Which::Files, R"({"requestId":"r","target":null})", "missing field `paths`"},
      {Which::Task, R"({})", "missing field `requestId`"},
      // The target is read by its own reader, inside the record's message.
      {Which::Text, R"({"requestId":"r","text":"x","target":{"mode":"all","deviceIds":[]}})",
       "unknown field `deviceIds`, there are no fields"},
      {Which::Text, R"({"requestId":"r","text":"x","target":{"mode":"selected"}})", "missing field `deviceIds`"},
      {Which::Files, R"({"requestId":"r","paths":[],"target":{"mode":"Selected"}})",
       "unknown variant `Selected`, expected `all` or `selected`"},
      {Which::Files, R"({"requestId":"r","paths":[],"target":"all"})",
       "invalid type: string \"all\", expected internally tagged enum Target"},
      {Which::Text, R"({"requestId":"r","text":"x","target":[]})", "missing field `mode`"},
      // A faulty target before a missing key is the first fault.
      {Which::Text, R"({"target":{"mode":1}})", "invalid type: integer `1`, expected variant identifier"},
  };
  for (const Case& c : cases) {
    const json::Value body = args_json(c.body);
    std::optional<std::string> error;
    switch (c.which) {
      case Which::Text:
        if (auto r = read_text_args(body); !r) error = r.error();
        break;
      case Which::Files:
        if (auto r = read_file_args(body); !r) error = r.error();
        break;
      case Which::Task:
        if (auto r = read_task_args(body); !r) error = r.error();
        break;
    }
    ASSERT_TRUE(error.has_value()) << c.body;
    EXPECT_EQ(*error, "Invalid arguments: " + std::string(c.error)) << c.body;
  }
}

// ---------------------------------------------------------------------------------------------
// Default target and resolution

DeviceTargets args_saved(Target target, std::string local = kArgsSelf) {
  return DeviceTargets{std::move(local), std::move(target), 7};
}

TEST(DeviceDefaultTargetTest, FollowsTheSavedSelectionOnlyWhereItCanMatter) {
  struct Case {
    const char* name;
    lan_sync::LanSyncStatus status;
    std::optional<DeviceTargets> saved;
    Target expected;
  };
  lan_sync::LanSyncStatus unlisted_self = args_session({"a", "b"});
  unlisted_self.peers.erase(unlisted_self.peers.begin());  // this device need not be listed
  lan_sync::LanSyncStatus no_local = args_session({"a", "b"}, "stopped", std::nullopt);
  const std::vector<Case> cases = {
      {"one other device, selection saved", args_session({"a"}), args_saved(args_selected({"zz"})), Target{}},
      {"nobody else", args_session({}), args_saved(args_selected({"a"})), Target{}},
      {"nothing saved", args_session({"a", "b"}), std::nullopt, Target{}},
      {"saved for another session", args_session({"a", "b"}), args_saved(args_selected({"a"}), "old-peer"), Target{}},
      {"no local peer", no_local, args_saved(args_selected({"a"})), Target{}},
      {"saved all", args_session({"a", "b"}), args_saved(Target{}), Target{}},
      {"saved order kept", args_session({"a", "b", "c"}), args_saved(args_selected({"c", "a"})),
       args_selected({"c", "a"})},
      {"departed and own ids dropped", args_session({"a", "b"}), args_saved(args_selected({"gone", kArgsSelf, "b"})),
       args_selected({"b"})},
      // Every saved device left: an empty selection, never all devices.
      {"none of the saved connected", args_session({"a", "b"}), args_saved(args_selected({"gone"})),
       args_selected({})},
      {"self not among the peers", unlisted_self, args_saved(args_selected({"b"})), args_selected({"b"})},
  };
  for (const Case& c : cases) EXPECT_EQ(default_transfer_target(c.status, c.saved), c.expected) << c.name;

  // Without a local peer id every peer counts as another device.
  lan_sync::LanSyncStatus loose;
  loose.peers = {{"a", "A"}, {"b", "B"}};
  EXPECT_EQ(default_transfer_target(loose, args_saved(args_selected({"a"}))), Target{});
}

TEST(DeviceDefaultTargetTest, ResolvingTheDefaultSendsToTheOneDeviceOrRefusesAStaleSelection) {
  // One other device: it receives, whatever was saved.
  const auto pair = args_session({"a"});
  auto one = resolve_call_targets(pair, default_transfer_target(pair, args_saved(args_selected({"gone"}))));
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(*one, (ResolvedTargets{kArgsSelf, {"a"}}));

  // Two or more with a saved selection none of which is connected any more: refused.
  const auto room = args_session({"a", "b"});
  auto stale = resolve_call_targets(room, default_transfer_target(room, args_saved(args_selected({"gone"}))));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), kArgsSelect);

  // A target given explicitly is used as given, never swapped for the saved selection.
  auto explicit_all = resolve_call_targets(room, Target{});
  ASSERT_TRUE(explicit_all) << explicit_all.error();
  EXPECT_EQ(*explicit_all, (ResolvedTargets{kArgsSelf, {"a", "b"}}));

  // Refusals come through unchanged.
  const struct {
    lan_sync::LanSyncStatus status;
    Target target;
    std::string error;
  } refusals[] = {
      {args_session({"a"}, "stopped"), Target{}, "No active device connection; connect devices in Tovaline first"},
      {args_session({"a"}, "connected", std::nullopt), Target{}, "No local session"},
      {room, args_selected({"a", "gone"}), kArgsSelect},
      {room, args_selected({"b", "b"}), "Duplicate device IDs"},
  };
  for (const auto& r : refusals) {
    auto resolved = resolve_call_targets(r.status, r.target);
    ASSERT_FALSE(resolved) << r.error;
    EXPECT_EQ(resolved.error(), r.error);
  }
}

// ---------------------------------------------------------------------------------------------
// Admission

// The outcome as one text: "new", "replay <compact result>" or the refusal.
std::string args_admit(TransferRequestRegistry& registry, const std::string& local, const std::string& id,
                       const std::string& fingerprint = "fp") {
  auto admitted = admit_transfer_request(registry, local, id, fingerprint);
  if (!admitted) return admitted.error();
  return admitted->replay ? "replay " + json::to_compact(admitted->stored_result) : "new";
}

void args_record(TransferRequestRegistry& registry, const std::string& id, const std::string& fingerprint,
                 json::Value result) {
  store_request_response(registry.requests, id, RequestEntry{fingerprint, std::move(result)});
}

TEST(DeviceAdmissionTest, RequestIdsAreCheckedBeforeTheRegistryIsTouched) {
  const std::string too_long(kDeviceRequestIdTooLong);
  const struct {
    std::string id;
    std::string expected;
  } cases[] = {
      {"", "SYNC_INVALID_DATA"},
      {"a", "new"},
      {"Az09-", "new"},
      {std::string(48, 'x'), "new"},
      {std::string(49, 'x'), too_long},
      {std::string(64, '-'), too_long},
      {std::string(65, 'x'), "SYNC_INVALID_DATA"},
      {"with_underscore", "SYNC_INVALID_DATA"},
      {"with space", "SYNC_INVALID_DATA"},
      {"dot.ted", "SYNC_INVALID_DATA"},
      {"caf\xc3\xa9", "SYNC_INVALID_DATA"},
      {std::string("nul\0x", 5), "SYNC_INVALID_DATA"},
      // A character outside the set wins over the length rule.
      {std::string(50, 'x') + "_", "SYNC_INVALID_DATA"},
  };
  for (const auto& c : cases) {
    TransferRequestRegistry registry;
    registry.connection_key = "old-peer";
    args_record(registry, "kept", "fp", json::Value("old"));
    EXPECT_EQ(args_admit(registry, kArgsSelf, c.id), c.expected) << c.id.size() << " bytes: " << c.id;
    if (c.expected != "new") {
      // A malformed id changes nothing, not even the connection key.
      EXPECT_EQ(registry.connection_key, std::optional<std::string>("old-peer")) << c.id;
      EXPECT_EQ(registry.requests.size(), 1u) << c.id;
    }
  }
}

TEST(DeviceAdmissionTest, ReplaysOrRefusesARecordedIdAndNeverRecordsItself) {
  TransferRequestRegistry registry;
  EXPECT_EQ(args_admit(registry, kArgsSelf, "r1", "fp-1"), "new");
  EXPECT_EQ(registry.connection_key, std::optional<std::string>(kArgsSelf));
  EXPECT_TRUE(registry.requests.empty());  // admission adds nothing
  EXPECT_EQ(args_admit(registry, kArgsSelf, "r1", "fp-1"), "new");

  json::Object result;
  result.append("requestId", json::Value("r1"));
  result.append("status", json::Value("failed"));
  args_record(registry, "r1", "fp-1", json::Value(result));
  EXPECT_EQ(args_admit(registry, kArgsSelf, "r1", "fp-1"), R"(replay {"requestId":"r1","status":"failed"})");
  // Other arguments (or the same ones in another key order: another fingerprint).
  EXPECT_EQ(args_admit(registry, kArgsSelf, "r1", "fp-2"), "requestId was already used with different arguments");
  // Ids are compared byte for byte.
  EXPECT_EQ(args_admit(registry, kArgsSelf, "R1", "fp-2"), "new");
  EXPECT_EQ(registry.requests.size(), 1u);

  // The replay is a copy: changing it leaves the stored result.
  auto replay = admit_transfer_request(registry, kArgsSelf, "r1", "fp-1");
  ASSERT_TRUE(replay && replay->replay);
  replay->stored_result = json::Value("changed");
  EXPECT_EQ(args_admit(registry, kArgsSelf, "r1", "fp-1"), R"(replay {"requestId":"r1","status":"failed"})");
}

TEST(DeviceAdmissionTest, AnotherConnectionEmptiesRequestsAndBatchesFirst) {
  TransferRequestRegistry registry;
  registry.connection_key = "old-peer";
  args_record(registry, "r1", "fp", json::Value("first"));
  auto batch = std::make_shared<FileBatch>();
  batch->local_peer_id = "old-peer";
  registry.batches["r1"] = batch;

  // The old id counts as new on the new connection, and is carried out again.
  EXPECT_EQ(args_admit(registry, kArgsSelf, "r1", "other-fp"), "new");
  EXPECT_EQ(registry.connection_key, std::optional<std::string>(kArgsSelf));
  EXPECT_TRUE(registry.requests.empty());
  EXPECT_TRUE(registry.batches.empty());

  // A registry that never had a key is emptied too (it cannot hold another session's entries).
  TransferRequestRegistry keyless;
  args_record(keyless, "stray", "fp", json::Value(1));
  EXPECT_EQ(args_admit(keyless, kArgsSelf, "r2"), "new");
  EXPECT_TRUE(keyless.requests.empty());
  EXPECT_EQ(keyless.connection_key, std::optional<std::string>(kArgsSelf));

}

TEST(DeviceAdmissionTest, AConnectionTakesAtMostItsCapacityOfDistinctRequests) {
  TransferRequestRegistry registry;
  EXPECT_EQ(args_admit(registry, kArgsSelf, "first"), "new");
  for (std::size_t i = 0; i + 1 < kTransferRequestCapacity; ++i)
    args_record(registry, "r" + std::to_string(i), "fp-" + std::to_string(i), json::Value(static_cast<long long>(i)));
  // The 4,096th distinct request is accepted ...
  EXPECT_EQ(args_admit(registry, kArgsSelf, "last"), "new");
  args_record(registry, "last", "fp-last", json::Value("last"));
  ASSERT_EQ(registry.requests.size(), kTransferRequestCapacity);
  // ... the next new one refused, while the recorded ones still replay or refuse as before.
  EXPECT_EQ(args_admit(registry, kArgsSelf, "one-more"), kDeviceOperationLimit);
  EXPECT_EQ(args_admit(registry, kArgsSelf, "r17", "fp-17"), "replay 17");
  EXPECT_EQ(args_admit(registry, kArgsSelf, "last", "fp-last"), R"(replay "last")");
  EXPECT_EQ(args_admit(registry, kArgsSelf, "r17", "fp-x"), "requestId was already used with different arguments");
  EXPECT_EQ(registry.requests.size(), kTransferRequestCapacity);
  // A new connection starts over.
  EXPECT_EQ(args_admit(registry, "new-peer", "one-more"), "new");
  EXPECT_TRUE(registry.requests.empty());
}

// ---------------------------------------------------------------------------------------------
// Paths of send_files

fs::path args_write(const fs::path& path, const std::string& content = "x") {
  fs::create_directories(path.parent_path());
  tova::testing::write_file(path, content);
  return path;
}

class DeviceSendPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.permissions = Permissions{};
    settings_.permissions.transfer = true;
    settings_.restrict_file_access = false;
    user_ = fs::canonical(user_dir_.path());
  }

  // The accepted paths joined by "|", or the refusal text.
  std::string check(const std::vector<std::string>& paths) {
    auto index = build_library_path_index(store_.storage());
    if (!index) return index.error();
    auto accepted = check_send_file_paths(paths, **index, store_.storage(), settings_, twin_);
    if (!accepted) return accepted.error();
    std::string out;
    for (const auto& p : *accepted) out += (out.empty() ? "" : "|") + p.native();
    return out;
  }

  tova::testing::ScratchDir home_;
  tova::testing::ScopedEnvVar home_var_{"HOME", home_.path().native()};
  tova::testing::ScopedEnvVar cache_var_{"XDG_CACHE_HOME", (home_.path() / "cache").native()};
  tova::testing::ScopedEnvVar state_var_{"XDG_STATE_HOME", (home_.path() / "state").native()};
  tova::testing::ScopedEnvVar data_var_{"XDG_DATA_HOME", (home_.path() / "share").native()};
  tova::testing::ScratchConfigInForce config_;
  tova::testing::ScratchDir user_dir_;
  tova::testing::SeedStore store_;
  tova::testing::DeviceTwin twin_;
  Config settings_;
  fs::path user_;
};

TEST_F(DeviceSendPathsTest, AcceptsFilesInOrderAsTheirCanonicalPaths) {
  const fs::path a = args_write(user_ / "docs/a.txt");
  const fs::path b = args_write(user_ / "b.bin");
  fs::create_symlink(user_ / "docs", user_ / "docs-link");
  EXPECT_EQ(check({b.native(), (user_ / "docs-link/./a.txt").native()}), b.native() + "|" + a.native());
  // Same name in two folders: different files.
  const fs::path other = args_write(user_ / "other/a.txt");
  EXPECT_EQ(check({a.native(), other.native()}), a.native() + "|" + other.native());
}

TEST_F(DeviceSendPathsTest, TheFirstFailingEntryEndsTheCheckWithItsText) {
  const fs::path a = args_write(user_ / "docs/a.txt");
  const fs::path b = args_write(user_ / "docs/b.txt");
  const fs::path reserved = args_write(user_ / "docs/NUL.txt");
  const fs::path refused = args_write(user_ / "docs/refused.txt");
  twin_.refuse_file(refused.native(), "SYNC_FILE_TOO_LARGE");
  fs::create_symlink(a, user_ / "a-link.txt");
  fs::create_symlink(user_ / "docs", user_ / "docs-link");
  ASSERT_EQ(mkfifo((user_ / "docs/pipe").c_str(), 0600), 0);

  const struct {
    const char* name;
    std::vector<std::string> paths;
    std::string expected;
  } cases[] = {
      {"relative", {"docs/a.txt"}, std::string(kAiPathNotAbsolute)},
      {"missing", {a.native(), (user_ / "docs/gone.txt").native()}, std::string(kAiPathUnavailable)},
      {"a folder", {(user_ / "docs").native()}, "SYNC_FILE_NOT_REGULAR"},
      {"a pipe", {(user_ / "docs/pipe").native()}, "SYNC_FILE_NOT_REGULAR"},
      {"a name LAN sync refuses", {reserved.native()}, "SYNC_FILE_INVALID"},
      {"the file check's own answer", {a.native(), refused.native()}, "SYNC_FILE_TOO_LARGE"},
      {"the same path twice", {a.native(), b.native(), a.native()}, std::string(kDuplicateFilePaths)},
      {"a link to an accepted file", {a.native(), (user_ / "a-link.txt").native()}, std::string(kDuplicateFilePaths)},
      {"a second path through a linked folder",
       {(user_ / "docs-link/b.txt").native(), (user_ / "docs//b.txt").native()},
       std::string(kDuplicateFilePaths)},
      // Order decides: the duplicate comes before the unavailable entry.
      {"duplicate before a later fault", {a.native(), a.native(), "relative"}, std::string(kDuplicateFilePaths)},
      {"fault before a later duplicate", {a.native(), "relative", a.native()}, std::string(kAiPathNotAbsolute)},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.paths), c.expected) << c.name;
}

TEST_F(DeviceSendPathsTest, TheFileAccessPolicyDecidesBeforeTheFileCheck) {
  const fs::path inside = args_write(user_ / "allowed/a.txt");
  const fs::path outside = args_write(user_ / "elsewhere/b.txt");
  settings_.restrict_file_access = true;
  settings_.allowed_folders = {(user_ / "allowed").native()};
  // Refused by the policy even though the file check would refuse it too: the policy speaks.
  twin_.refuse_file(outside.native(), "SYNC_FILE_INVALID");
  EXPECT_EQ(check({inside.native()}), inside.native());
  EXPECT_EQ(check({inside.native(), outside.native()}), kAiOutsideAllowedFolders);
  // The program's own folders are never sent, restriction or not.
  const fs::path own = args_write(config_.folder() / "settings.json");
  settings_.restrict_file_access = false;
  EXPECT_EQ(check({own.native()}), kAiInternalDataRefused);
  EXPECT_EQ(check({outside.native()}), "SYNC_FILE_INVALID");
}

// ---------------------------------------------------------------------------------------------
// Device list and the assistant's switch

TEST(DeviceListEntriesTest, ListsEveryOtherPeerInSessionOrder) {
  lan_sync::LanSyncStatus status = args_session({"b", "a"});
  std::swap(status.peers[0], status.peers[1]);  // this device need not come first
  EXPECT_EQ(json::to_compact(device_list_entries(status)),
            R"([{"id":"b","name":"Desk b"},{"id":"a","name":"Desk a"}])");
  EXPECT_EQ(json::to_compact(device_list_entries(args_session({}))), "[]");
  lan_sync::LanSyncStatus stopped;
  EXPECT_EQ(json::to_compact(device_list_entries(stopped)), "[]");
  stopped.peers = {{"x", "X \"quoted\""}};
  EXPECT_EQ(json::to_compact(device_list_entries(stopped)), R"([{"id":"x","name":"X \"quoted\""}])");
}

class AssistantSwitchReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_config_dir_override(config_.path());
  }
  void TearDown() override {
    set_assistant_services(std::nullopt);
    set_config_dir_override(std::nullopt);
  }
  tova::testing::ScratchDir config_;
};

TEST_F(AssistantSwitchReadTest, AsksTheAssistantAboutTheConfigurationFolderInForce) {
  std::vector<fs::path> asked;
  AssistantServices services = tova::testing::assistant_services_twin();
  services.allow_settings_diagnosis = [&](const fs::path& dir) -> Result<bool> {
    asked.push_back(dir);
    if (asked.size() == 1) return false;
    return err(std::string("settings unreadable"));
  };
  set_assistant_services(services);
  auto first = read_assistant_allow_settings_diagnosis();
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(*first);
  auto second = read_assistant_allow_settings_diagnosis();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "settings unreadable");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], resolve_config_dir());
  EXPECT_EQ(asked[0], config_.path());
}

}  // namespace
}  // namespace tova::automation::device_args_tests
