#include "lan_sync/trust/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lan_sync/codes.h"
#include "support/scratch.h"

namespace tova::lan_sync {
namespace {

namespace fs = std::filesystem;
using ::tova::testing::read_file;
using ::tova::testing::ScratchDir;
using ::tova::testing::write_file;

const std::string kTrustOwnId = "00112233445566778899aabbccddeeff";
const std::string kTrustPeerA = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
const std::string kTrustPeerB = "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf";

std::string trust_upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A distinct valid peer id for each number.
std::string trust_numbered_peer(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n + 1);
  return buf;
}

std::vector<std::string> trust_folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PeerId, Reads32HexDigitsOfEitherCase) {
  auto lower = validate_peer_id(kTrustPeerA);
  auto mixed = validate_peer_id("A0a1A2a3A4a5A6a7A8a9AAABACADAEAF");
  ASSERT_TRUE(lower && mixed);
  EXPECT_EQ(*lower, *mixed);
  EXPECT_EQ((*lower)[0], 0xa0);
  EXPECT_EQ((*lower)[15], 0xaf);
  for (const std::string& refused : {kTrustPeerA.substr(0, 31), kTrustPeerA + "0", kTrustPeerA.substr(0, 31) + "g",
                                     " " + kTrustPeerA.substr(1), std::string()}) {
    auto id = validate_peer_id(refused);
    ASSERT_FALSE(id) << refused;
    EXPECT_EQ(id.error(), kSyncInvalidPeer);
  }
}

TEST(DeviceName, CountsCharactersOfTheUntrimmedTextAndRefusesControls) {
  std::string cjk64;
  for (int i = 0; i < 64; ++i) cjk64 += "\u684c";  // three bytes each
  const struct {
    std::string name;
    bool accepted;
  } cases[] = {
      {"Office laptop", true},
      {cjk64, true},
      {cjk64 + "\u684c", false},
      {std::string(64, 'a'), true},
      {std::string(64, 'a') + " ", false},
      {"  padded  ", true},
      {"", false},
      {"    ", false},
      {"\u3000\u3000", false},
      {"tab\there", false},
      {"next\u0085line", false},
      {"delete\x7f", false},
      {"nul" + std::string(1, '\0'), false},
      {"\u00a0visible", true},
      {"broken \xff utf8", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(validate_device_name(c.name)), c.accepted) << c.name;
    if (!c.accepted) EXPECT_EQ(validate_device_name(c.name).error(), kSyncInvalidDeviceName);
  }
}

class DeviceIdentityFile : public ::testing::Test {
 protected:
  fs::path file() const { return scratch_.path() / kDeviceIdentityFileName; }
  ScratchDir scratch_;
};

TEST_F(DeviceIdentityFile, WritesCompactJsonInKeyOrderWithPrivateMode) {
  const trust::Document document{1, kTrustOwnId, {{kTrustPeerA, "Desk \"one\""}, {kTrustPeerB, "桌面"}}};
  ASSERT_TRUE(write_device_identity_file(file(), document));
  EXPECT_EQ(read_file(file()), R"({"version":1,"id":")" + kTrustOwnId + R"(","peers":[{"id":")" + kTrustPeerA +
                                   R"(","name":"Desk \"one\""},{"id":")" + kTrustPeerB + R"(","name":"桌面"}]})");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(trust_folder_names(scratch_.path()), std::vector<std::string>{std::string(kDeviceIdentityFileName)});

  auto loaded = load_or_create_device_identity(scratch_.path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, document);
}

TEST_F(DeviceIdentityFile, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  const trust::Document old_document{1, kTrustOwnId, {}};
  ASSERT_TRUE(write_device_identity_file(file(), old_document));
  const std::string old_bytes = read_file(file());
  const trust::Document next{1, kTrustOwnId, {{kTrustPeerA, "A"}}};

  // The rename fails over a folder that holds something.
  const fs::path blocked = scratch_.path() / "taken";
  fs::create_directories(blocked / "inside");
  auto over_folder = write_device_identity_file(blocked, next);
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error(), kSyncTrustSaveFailed);
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));

  // The temporary file cannot be made in a folder that does not exist (and is not created).
  auto no_folder = write_device_identity_file(scratch_.path() / "missing" / kDeviceIdentityFileName, next);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), kSyncTrustSaveFailed);
  EXPECT_FALSE(fs::exists(scratch_.path() / "missing"));

  EXPECT_EQ(read_file(file()), old_bytes);
  EXPECT_EQ(trust_folder_names(scratch_.path()),
            (std::vector<std::string>{std::string(kDeviceIdentityFileName), "taken"}));
}

TEST_F(DeviceIdentityFile, AMissingFileBecomesANewIdentityInANewFolder) {
  const fs::path config = scratch_.path() / "nested" / "config";
  auto made = load_or_create_device_identity(config);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->version, 1u);
  EXPECT_TRUE(made->peers.empty());
  EXPECT_EQ(made->id.size(), 32u);
  EXPECT_EQ(made->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(read_file(config / kDeviceIdentityFileName), R"({"version":1,"id":")" + made->id + R"(","peers":[]})");

  auto again = load_or_create_device_identity(config);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made);

  // A folder that cannot be made: a dangling link stands in its way.
  fs::create_symlink(scratch_.path() / "nowhere" / "config", scratch_.path() / "link");
  auto blocked = load_or_create_device_identity(scratch_.path() / "link");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), kSyncTrustSaveFailed);
  // A path through a plain file is no missing file but an unreadable one.
  write_file(scratch_.path() / "plain", "x");
  auto through_file = load_or_create_device_identity(scratch_.path() / "plain" / "config");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error(), kSyncTrustLoadFailed);
}

TEST_F(DeviceIdentityFile, RefusesEveryMalformedOrInvalidFileAndLeavesItAlone) {
  const std::string peer_a = R"({"id":")" + kTrustPeerA + R"(","name":"A"})";
  const auto doc = [&](const std::string& peers, const std::string& tail = "") {
    return R"({"version":1,"id":")" + kTrustOwnId + R"(","peers":[)" + peers + "]" + tail + "}";
  };
  std::string sixty_five;
  for (int i = 0; i < 65; ++i)
    sixty_five += (i ? "," : "") + std::string(R"({"id":")") + trust_numbered_peer(i) + R"(","name":"n"})";
  const std::vector<std::string> refused = {
      doc(peer_a, R"(,"extra":1)"),
      R"({"version":1,"peers":[]})",
      R"({"version":1,"id":")" + kTrustOwnId + R"(","id":")" + kTrustOwnId + R"(","peers":[]})",
      R"({"version":"1","id":")" + kTrustOwnId + R"(","peers":[]})",
      R"({"version":-1,"id":")" + kTrustOwnId + R"(","peers":[]})",
      R"({"version":2,"id":")" + kTrustOwnId + R"(","peers":[]})",
      R"({"version":1,"id":"00112233","peers":[]})",
      R"({"version":1,"id":")" + kTrustOwnId + R"(","peers":{}})",
      doc(R"({"id":")" + kTrustPeerA + R"(","name":"A","extra":true})"),
      doc(R"({"id":")" + kTrustPeerA + R"("})"),
      doc(R"([")" + kTrustPeerA + R"(","A"])"),
      doc(R"({"id":")" + kTrustPeerA + R"(","name":"A","name":"B"})"),
      doc(R"({"id":")" + trust_upper(kTrustOwnId) + R"(","name":"me"})"),
      doc(peer_a + R"(,{"id":")" + trust_upper(kTrustPeerA) + R"(","name":"again"})"),
      doc(R"({"id":")" + kTrustPeerA + R"(","name":" "})"),
      doc(sixty_five),
      doc(peer_a) + " x",
      "[1,\"" + kTrustOwnId + "\",[]]",
      "",
  };
  for (const auto& text : refused) {
    write_file(file(), text);
    auto loaded = load_or_create_device_identity(scratch_.path());
    ASSERT_FALSE(loaded) << text;
    EXPECT_EQ(loaded.error(), kSyncTrustLoadFailed) << text;
    EXPECT_EQ(read_file(file()), text);
  }

  // White space between tokens and around the object is fine.
  write_file(file(), " \n" + doc(" " + peer_a + " ") + "\n");
  auto spaced = load_or_create_device_identity(scratch_.path());
  ASSERT_TRUE(spaced) << spaced.error();
  EXPECT_EQ(spaced->peers, (std::vector<trust::Peer>{{kTrustPeerA, "A"}}));
}

TEST_F(DeviceIdentityFile, ReadsUpTo128KiB) {
  const std::string body = R"({"version":1,"id":")" + kTrustOwnId + R"(","peers":[]})";
  write_file(file(), body + std::string(131'072 - body.size(), ' '));
  EXPECT_TRUE(load_or_create_device_identity(scratch_.path()));
  write_file(file(), body + std::string(131'073 - body.size(), ' '));
  auto over = load_or_create_device_identity(scratch_.path());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kSyncTrustLoadFailed);
}

class TrustedPeers : public DeviceIdentityFile {
 protected:
  void SetUp() override {
    state_.path = file();
    state_.document = trust::Document{1, kTrustOwnId, {}};
    ASSERT_TRUE(write_device_identity_file(file(), state_.document));
  }
  std::vector<trust::Peer> on_disk() {
    auto document = read_device_identity_document(read_file(file()));
    EXPECT_TRUE(document);
    return document ? document->peers : std::vector<trust::Peer>{};
  }
  DeviceTrustState state_;
};

TEST_F(TrustedPeers, AddsMovesAndBoundsTheListOnDiskAndInMemory) {
  ASSERT_TRUE(register_trusted_peer(state_, kTrustPeerA, "First A", 0));
  ASSERT_TRUE(register_trusted_peer(state_, trust_upper(kTrustPeerB), "B", 0));
  // Paired again (its id in the other case): moved to the end with its new name.
  ASSERT_TRUE(register_trusted_peer(state_, trust_upper(kTrustPeerA), "Second A", 0));
  const std::vector<trust::Peer> expected = {{kTrustPeerB, "B"}, {kTrustPeerA, "Second A"}};
  EXPECT_EQ(state_.document.peers, expected);
  EXPECT_EQ(on_disk(), expected);

  for (int i = 0; i < 62; ++i) ASSERT_TRUE(register_trusted_peer(state_, trust_numbered_peer(i), "n", 0));
  ASSERT_EQ(state_.document.peers.size(), 64u);
  EXPECT_EQ(state_.document.peers.front().id, kTrustPeerB);
  ASSERT_TRUE(register_trusted_peer(state_, trust_numbered_peer(100), "newest", 0));
  ASSERT_EQ(state_.document.peers.size(), 64u);
  EXPECT_EQ(state_.document.peers.front().id, kTrustPeerA);
  EXPECT_EQ(state_.document.peers.back(), (trust::Peer{trust_numbered_peer(100), "newest"}));
  EXPECT_EQ(on_disk(), state_.document.peers);
}

TEST_F(TrustedPeers, RefusesBadArgumentsAndPairingsOverlappingAForget) {
  state_.trust_generation = 7;
  state_.trust_reset_generation = 5;
  state_.forgotten_peer_generations[kTrustPeerB] = 7;
  const struct {
    std::string peer;
    std::string name;
    std::uint64_t generation;
    std::string_view expected;  // empty: registered
  } cases[] = {
      {"not-an-id", "A", 7, kSyncInvalidPeer},
      {kTrustPeerA, "\t", 7, kSyncInvalidDeviceName},
      {kTrustOwnId, "me", 7, kSyncInvalidPeer},
      {trust_upper(kTrustOwnId), "me", 7, kSyncInvalidPeer},
      {kTrustPeerA, "A", 4, kSyncPairExpired},
      {kTrustPeerA, "A", 5, {}},
      {kTrustPeerB, "B", 6, kSyncPairExpired},
      {trust_upper(kTrustPeerB), "B", 6, kSyncPairExpired},
      {kTrustPeerB, "B", 7, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer + " at " + std::to_string(c.generation));
    const auto before = state_.document;
    auto registered = register_trusted_peer(state_, c.peer, c.name, c.generation);
    if (c.expected.empty()) {
      EXPECT_TRUE(registered) << registered.error();
    } else {
      ASSERT_FALSE(registered);
      EXPECT_EQ(registered.error(), c.expected);
      EXPECT_EQ(state_.document, before);
    }
  }
  EXPECT_EQ(on_disk(), (std::vector<trust::Peer>{{kTrustPeerA, "A"}, {kTrustPeerB, "B"}}));
}

TEST_F(TrustedPeers, AFailedSaveChangesOnlyTheSaveError) {
  ASSERT_TRUE(register_trusted_peer(state_, kTrustPeerA, "A", 0));
  const auto before = state_.document;
  const std::string bytes_before = read_file(file());
  state_.path = scratch_.path() / "gone" / kDeviceIdentityFileName;

  auto failed = register_trusted_peer(state_, kTrustPeerB, "B", 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kSyncTrustSaveFailed);
  EXPECT_EQ(state_.document, before);
  EXPECT_EQ(state_.last_trust_save_error, std::string(kSyncTrustSaveFailed));
  EXPECT_EQ(read_file(file()), bytes_before);

  state_.path = file();
  ASSERT_TRUE(register_trusted_peer(state_, kTrustPeerB, "B", 0));
  EXPECT_EQ(state_.last_trust_save_error, std::nullopt);
}

TEST_F(TrustedPeers, APoisonedLockRefusesRegisteringButNotReadingTheOwnId) {
  state_.mutex.mark_poisoned();
  auto own = local_device_id(state_);
  EXPECT_EQ(own, *validate_peer_id(kTrustOwnId));
  auto registered = register_trusted_peer(state_, kTrustPeerA, "A", 0);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), kSyncStateUnavailable);
  EXPECT_TRUE(state_.document.peers.empty());
}

}  // namespace
}  // namespace tova::lan_sync
