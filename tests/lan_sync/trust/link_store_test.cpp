#include "lan_sync/session/session_steps_twin.h"
#include "lan_sync/trust/link_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "lan_sync/codes.h"
#include "lan_sync/discovery/identity_commands.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/trust/failing_writes.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"
#include "storage/config_dir.h"
#include "storage/store.h"
#include "support/scratch.h"

namespace tova::lan_sync {
namespace {

namespace fs = std::filesystem;
using ::tova::testing::read_file;
using ::tova::testing::ScratchDir;
using ::tova::testing::write_file;

const std::string kLinkOwnId = "00112233445566778899aabbccddeeff";
const std::string kLinkDeviceA = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
const std::string kLinkDeviceB = "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf";

DeviceLinkSecret link_secret(std::uint8_t seed) {
  DeviceLinkSecret secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(seed + i);
  return secret;
}

std::string link_numbered_device(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n + 1);
  return buf;
}

std::string link_upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class DeviceLinkStore : public ::testing::Test {
 protected:
  fs::path file() const { return scratch_.path() / kDeviceLinksFileName; }
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(scratch_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> linked_ids() const {
    std::vector<std::string> ids;
    for (const auto& [id, secret] : load_device_links(scratch_.path())) ids.push_back(id);
    return ids;
  }
  // The identity file beside the store, trusting `peers`.
  void trust(const std::vector<std::string>& peers) {
    trust::Document document{1, kLinkOwnId, {}};
    for (const auto& id : peers) document.peers.push_back({id, "Device"});
    ASSERT_TRUE(write_device_identity_file(scratch_.path() / kDeviceIdentityFileName, document));
  }

  ScratchDir scratch_;
};

TEST_F(DeviceLinkStore, KeepsOneSecretPerDeviceInACompactPrivateFile) {
  EXPECT_TRUE(load_device_links(scratch_.path()).empty());
  EXPECT_EQ(device_link_secret(scratch_.path(), kLinkDeviceA), std::nullopt);

  ASSERT_TRUE(remember_device_link(scratch_.path(), kLinkDeviceB, link_secret(2)));
  // Given in upper case, stored as the program writes ids.
  ASSERT_TRUE(remember_device_link(scratch_.path(), link_upper(kLinkDeviceA), link_secret(1)));
  EXPECT_EQ(read_file(file()), R"({"version":1,"links":{")" + kLinkDeviceA + R"(":")" +
                                   hex_encode_bytes(link_secret(1)) + R"(",")" + kLinkDeviceB + R"(":")" +
                                   hex_encode_bytes(link_secret(2)) + R"("}})");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(folder_names(), std::vector<std::string>{std::string(kDeviceLinksFileName)});

  // A device paired again gets its new secret; either case finds it.
  ASSERT_TRUE(remember_device_link(scratch_.path(), kLinkDeviceA, link_secret(9)));
  EXPECT_EQ(device_link_secret(scratch_.path(), link_upper(kLinkDeviceA)), link_secret(9));
  EXPECT_EQ(device_link_secret(scratch_.path(), kLinkDeviceB), link_secret(2));
  EXPECT_EQ(linked_ids(), (std::vector<std::string>{kLinkDeviceA, kLinkDeviceB}));

  auto bad = remember_device_link(scratch_.path(), "not-a-device", link_secret(3));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kSyncInvalidPeer);
  EXPECT_EQ(device_link_secret(scratch_.path(), "not-a-device"), std::nullopt);
}

TEST_F(DeviceLinkStore, AFileThatBreaksARuleIsEmptyAndLeftAsItIs) {
  const std::string secret = hex_encode_bytes(link_secret(1));
  const std::string entry = "\"" + kLinkDeviceA + "\":\"" + secret + "\"";
  std::string sixty_five;
  for (int i = 0; i < 65; ++i) sixty_five += (i ? "," : "") + ("\"" + link_numbered_device(i) + "\":\"" + secret + "\"");
  const std::string oversized = R"({"version":1,"links":{)" + entry + "}}" + std::string(16'384, ' ');
  const struct {
    const char* why;
    std::string text;
    bool text_valid = false;  // refused for the file's size alone
  } cases[] = {
      {"not JSON", "{"},
      {"an extra key", R"({"version":1,"links":{)" + entry + R"(},"more":1})"},
      {"no links", R"({"version":1})"},
      {"version 2", R"({"version":2,"links":{)" + entry + "}}"},
      {"a repeated key", R"({"version":1,"version":1,"links":{)" + entry + "}}"},
      {"a repeated device", R"({"version":1,"links":{)" + entry + "," + entry + "}}"},
      {"one device in two cases", R"({"version":1,"links":{)" + entry + ",\"" + link_upper(kLinkDeviceA) + "\":\"" +
                                      secret + "\"}}"},
      {"a malformed id", R"({"version":1,"links":{"a0a1":")" + secret + "\"}}"},
      {"a short secret", R"({"version":1,"links":{")" + kLinkDeviceA + "\":\"" + secret.substr(2) + "\"}}"},
      {"a secret that is not text", R"({"version":1,"links":{")" + kLinkDeviceA + "\":7}}"},
      {"65 links", R"({"version":1,"links":{)" + sixty_five + "}}"},
      {"text after the object", R"({"version":1,"links":{)" + entry + "}}x"},
      {"the size cap reached", oversized, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(read_device_links(c.text).ok(), c.text_valid);
    write_file(file(), c.text);
    EXPECT_TRUE(load_device_links(scratch_.path()).empty());
    EXPECT_EQ(device_link_secret(scratch_.path(), kLinkDeviceA), std::nullopt);
    EXPECT_EQ(read_file(file()), c.text);
  }
  // The same entry, well formed and with white space, is read.
  auto read = read_device_links(" {\"version\" : 1, \"links\" : {" + entry + "} } ");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->at(kLinkDeviceA), link_secret(1));
}

TEST_F(DeviceLinkStore, HoldsAtMost64DroppingTheLinksOfDevicesNoLongerTrusted) {
  std::vector<std::string> devices;
  for (int i = 0; i < 64; ++i) devices.push_back(link_numbered_device(i));
  for (const auto& id : devices) ASSERT_TRUE(remember_device_link(scratch_.path(), id, link_secret(1)));
  // The trust store dropped its oldest device for the 65th (devices[0] is gone from it).
  std::vector<std::string> trusted(devices.begin() + 1, devices.end());
  trusted.push_back(kLinkDeviceA);
  trust(trusted);

  ASSERT_TRUE(remember_device_link(scratch_.path(), kLinkDeviceA, link_secret(5)));
  auto links = load_device_links(scratch_.path());
  EXPECT_EQ(links.size(), kMaxDeviceLinks);
  EXPECT_FALSE(links.contains(devices[0]));
  EXPECT_EQ(links.at(kLinkDeviceA), link_secret(5));
  EXPECT_TRUE(links.contains(devices[63]));

  // Replacing a kept device's secret at the cap drops nothing.
  ASSERT_TRUE(remember_device_link(scratch_.path(), devices[5], link_secret(6)));
  EXPECT_EQ(load_device_links(scratch_.path()).size(), kMaxDeviceLinks);

  // Without a readable identity file the cap still holds and the new device is kept.
  fs::remove(scratch_.path() / kDeviceIdentityFileName);
  ASSERT_TRUE(remember_device_link(scratch_.path(), kLinkDeviceB, link_secret(7)));
  links = load_device_links(scratch_.path());
  EXPECT_EQ(links.size(), kMaxDeviceLinks);
  EXPECT_EQ(links.at(kLinkDeviceB), link_secret(7));
}

TEST_F(DeviceLinkStore, ForgettingDropsOneOrAllAndWritesOnlyWhenSomethingGoes) {
  // Nothing to forget: no file appears.
  ASSERT_TRUE(forget_device_link(scratch_.path(), kLinkDeviceA));
  ASSERT_TRUE(forget_all_device_links(scratch_.path()));
  EXPECT_FALSE(fs::exists(file()));

  ASSERT_TRUE(remember_device_link(scratch_.path(), kLinkDeviceA, link_secret(1)));
  ASSERT_TRUE(remember_device_link(scratch_.path(), kLinkDeviceB, link_secret(2)));
  ASSERT_TRUE(forget_device_link(scratch_.path(), link_upper(kLinkDeviceA)));
  EXPECT_EQ(linked_ids(), std::vector<std::string>{kLinkDeviceB});

  const std::string before = read_file(file());
  ASSERT_TRUE(forget_device_link(scratch_.path(), kLinkDeviceA));
  EXPECT_EQ(read_file(file()), before);
  auto bad = forget_device_link(scratch_.path(), "zz");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kSyncInvalidPeer);

  ASSERT_TRUE(forget_all_device_links(scratch_.path()));
  EXPECT_EQ(read_file(file()), R"({"version":1,"links":{}})");

  // A store that cannot be read is cleared too: its secrets must not outlive a reset.
  write_file(file(), "{broken " + hex_encode_bytes(link_secret(3)));
  ASSERT_TRUE(forget_all_device_links(scratch_.path()));
  EXPECT_EQ(read_file(file()), R"({"version":1,"links":{}})");
}

TEST_F(DeviceLinkStore, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  ASSERT_TRUE(remember_device_link(scratch_.path(), kLinkDeviceA, link_secret(1)));
  const std::string before = read_file(file());
  {
    lan_sync::testing::FailingWrites failing;
    auto added = remember_device_link(scratch_.path(), kLinkDeviceB, link_secret(2));
    auto dropped = forget_device_link(scratch_.path(), kLinkDeviceA);
    auto cleared = forget_all_device_links(scratch_.path());
    for (const auto* result : {&added, &dropped, &cleared}) {
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error(), kSyncTrustSaveFailed);
    }
  }
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(folder_names(), std::vector<std::string>{std::string(kDeviceLinksFileName)});
  EXPECT_EQ(device_link_secret(scratch_.path(), kLinkDeviceA), link_secret(1));
}

// The commands that stop trusting devices take their links along: one for a forgotten device,
// all when every device is forgotten and at an identity reset.
class DeviceLinkCommands : public DeviceLinkStore {
 protected:
  void SetUp() override {
    set_config_dir_override(scratch_.path());
    lan_ = new_lan_sync_state(scratch_.path(), "Desk", test_session_steps());
    trust_ = std::make_shared<DeviceTrustState>();
    trust_->path = scratch_.path() / kDeviceIdentityFileName;
    trust_->document = trust::Document{1, kLinkOwnId, {{kLinkDeviceA, "A"}, {kLinkDeviceB, "B"}}};
    ASSERT_TRUE(write_device_identity_file(trust_->path, trust_->document));
    ASSERT_TRUE(load_group_recovery_state(*lan_->runtime->recovery, scratch_.path(), kLinkOwnId));
    auto runtime = std::make_unique<LanRuntime>();
    runtime->context = std::make_shared<LanRuntimeContext>(LanRuntimeContext{lan_, lan_->runtime, nullptr, trust_, 0});
    discovery_.runtime = std::move(runtime);
    ASSERT_TRUE(remember_device_link(scratch_.path(), kLinkDeviceA, link_secret(1)));
    ASSERT_TRUE(remember_device_link(scratch_.path(), kLinkDeviceB, link_secret(2)));
  }
  void TearDown() override { set_config_dir_override(std::nullopt); }

  std::shared_ptr<LanSyncState> lan_;
  std::shared_ptr<DeviceTrustState> trust_;
  DiscoveryState discovery_;
};

TEST_F(DeviceLinkCommands, ForgettingOneDeviceDropsItsLinkOnly) {
  ASSERT_TRUE(forget_lan_device(discovery_, link_upper(kLinkDeviceA)));
  EXPECT_EQ(linked_ids(), std::vector<std::string>{kLinkDeviceB});
}

TEST_F(DeviceLinkCommands, ForgettingEveryDeviceDropsEveryLink) {
  ASSERT_TRUE(forget_lan_devices(discovery_));
  EXPECT_TRUE(linked_ids().empty());
  EXPECT_TRUE(fs::exists(file()));
}

TEST_F(DeviceLinkCommands, TheIdentityResetDropsEveryLink) {
  // Without a runtime the reset makes its own identity in the same folder.
  discovery_.runtime.reset();
  auto opened = open_storage(scratch_.path() / "data");
  ASSERT_TRUE(opened);
  auto storage = std::make_shared<StorageState>(std::move(opened).value());
  ASSERT_TRUE(reset_lan_device_identity(discovery_, lan_, storage));
  EXPECT_TRUE(linked_ids().empty());
}

}  // namespace
}  // namespace tova::lan_sync
