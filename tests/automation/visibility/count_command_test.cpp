// get_device_transfer_ai_record_counts: in process (the saved settings it reads, its locks, its
// errors) and through the executable (its answer, the main-window check).

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "automation/config/files.h"
#include "automation/config/model.h"
#include "automation/state/automation_state.h"
#include "automation/state/fields.h"
#include "automation/visibility/count_command.h"
#include "automation/visibility/privacy_hook.h"
#include "core/json.h"
#include "records/record_pages/seed.h"
#include "settings/settings.h"
#include "storage/config_dir.h"
#include "support/app_home.h"
#include "support/bridge_session.h"
#include "support/scratch.h"
#include "zone_guard.h"

namespace tova::automation {
namespace {

using tova::testing::ScratchDir;
using tova::testing::SeedStore;

// Runs the record count command in two ways and compares its full JSON answer, or its exact error
// text, with literals. The in-process tests point the config directory at a scratch folder, seed a
// store and call the blocking entry point through counts(), so settings come from disk and records
// from the seeded store. The directory override and the privacy hook outlive a test object, so
// TearDown resets both. The second fixture seeds an application home, starts the built program
// against it once per window name, and ends with a bridge session whose requests carry their own
// window label.
class RecordCountCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_config_dir_override(config_.path());
    private_tag_ = store_.add_tag("system:private", "private");
    tag_a_ = store_.add_tag("tag-a", "A");
  }
  void TearDown() override {
    set_config_dir_override(std::nullopt);
    set_resolve_record_privacy_hook({});
  }

  // Folds the outcome into one value: compact JSON on success, the error text otherwise, so a test
  // can check the whole answer in one comparison.
  Result<std::string> counts() {
    auto r = get_device_transfer_ai_record_counts_blocking(automation_, store_.state());
    if (!r) return err(r.error());
    return json::to_compact(*r);
  }

  ScratchDir config_;
  SeedStore store_;
  AutomationState automation_;
  std::int64_t private_tag_ = 0;
  std::int64_t tag_a_ = 0;
};

TEST_F(RecordCountCommandTest, CountsUnderTheSavedSettingsWithBothLocksHeld) {
  // tag-a is excluded below, so of these three images the plain one and the redacted private one
  // make up the expected 2.
  store_.tag("ocr", store_.add_image({.id = "img-tagged", .timestamp_ms = 1000}), tag_a_);
  store_.add_image({.id = "img-plain", .timestamp_ms = 1000});
  store_.tag("ocr", store_.add_image({.id = "img-private", .timestamp_ms = 1000}), private_tag_);
  store_.add_path_ref({.id = "ref", .original_path = "/a/b.txt", .created_at_ms = 1000});

  Config saved;
  saved.permissions = Permissions{};  // every grant off: the counts still show each workspace
  // Text access to images is what lets the private image join the count, by way of the resolver
  // below.
  saved.permissions.read_text.images = true;
  saved.record_filter.private_records = PrivateRecordsMode::Redact;
  saved.record_filter.excluded_tag_ids = {"tag-a"};
  ASSERT_TRUE(write_automation_config(saved, config_.path()));

  int asked = 0;
  set_resolve_record_privacy_hook([&](const db::Connection&, RecordKind, const std::string& id)
                                      -> Result<std::optional<std::string>, StorageError> {
    ++asked;
    // The configuration lock and the automation state are held while the store is read.
    EXPECT_FALSE(settings_write_lock().try_lock());
    EXPECT_FALSE(automation_.mutex.try_lock());
    EXPECT_EQ(id, "img-private");
    return std::optional<std::string>("[REDACTED]");
  });
  // Timestamp 1000 is one second into 1970-01-01 in UTC; a zone west of it would give 1969-12-31.
  const tova::testing::ZoneGuard utc("UTC");
  auto r = counts();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r,
            R"({"images":2,"paste":0,"references":1,"timeline":{"images":[{"date":"1970-01-01","count":2}],)"
            R"("paste":[],"references":[{"date":"1970-01-01","count":1}]},"referenceFolders":[{"path":"/a/","count":1}]})");
  // One call means the resolver was consulted for the private image and not for the other two.
  EXPECT_EQ(asked, 1);
  // Both locks are free again.
  ASSERT_TRUE(settings_write_lock().try_lock());
  // A successful try_lock takes the lock, so it has to be given back or later users of this shared
  // lock would block.
  settings_write_lock().unlock();
  ASSERT_TRUE(automation_.mutex.try_lock());
  automation_.mutex.unlock();
}

TEST_F(RecordCountCommandTest, LoaderAndStateFailures) {
  // Malformed JSON must come out as a read error, not fall back to default settings.
  tova::testing::write_file(config_.path() / std::string(kMainSettingsFileName), "{not json");
  auto broken = counts();
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "TRANSFER_SETTINGS_READ_FAILED");
  // A failed load must leave no settings behind in the automation state. The fields may not exist
  // at all yet, so that is tested first.
  EXPECT_FALSE(automation_.fields && automation_.fields->settings.has_value());

  std::filesystem::remove(config_.path() / std::string(kMainSettingsFileName));
  // A missing file is no error, unlike an unreadable one. This success also shows that the earlier
  // failure does not stick, so the next error comes from the poisoned mutex alone.
  ASSERT_TRUE(counts().ok());
  automation_.mutex.mark_poisoned();
  auto poisoned = counts();
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.error(), "TRANSFER_STATE_UNAVAILABLE");
}

// Through the executable, with its own scratch home.
class RecordCountCommandRunTest : public tova::testing::AppHomeTest {
 protected:
  // Works on a copy of the home's environment. The child process derives the local days itself, so
  // the zone has to travel with it.
  std::map<std::string, std::string> run_env() const {
    auto e = env();
    e["TZ"] = "UTC";
    return e;
  }
  tova::testing::ProcessResult invoke_as(const std::string& window) const {
    return tova::testing::run_process(TOVALINE_EXE, {"invoke", "get_device_transfer_ai_record_counts", "{}", "--window", window},
                                run_env());
  }
  bool any_settings_file() const {
    for (std::string_view name : {kMainSettingsFileName, kAiSettingsFileName, kNoteAccessFileName})
      if (std::filesystem::exists(data() / std::string(name))) return true;
    return false;
  }
};

TEST_F(RecordCountCommandRunTest, AnswersTheMainWindowOnly) {
  // 86400000 ms is the first instant of 1970-01-02 in UTC and the second image is 1 ms later, so
  // both share a day; the references, at 5 ms, fall on 1970-01-01. The id built from lan-file- and
  // 64 hex digits makes its reference a received one, which is why /in/ appears as a member and
  // not as a folder.
  seed(
      "INSERT INTO ocr_records(id, timestamp_ms, result, sort_key, unknown_json, created_at_ms, updated_at_ms) "
      "VALUES ('img-1', 86400000, 'text', 1, '{}', 1, 1), ('img-2', 86400001, 'text', 2, '{\"favoriteAtMs\":3}', 1, 1);"
      "INSERT INTO path_references(id, original_path, filename, byte_size, created_at_ms) "
      "VALUES ('ref-1', 'C:/Docs/a.txt', 'a.txt', 1, 5), ('lan-file-" +
      std::string(64, 'c') + "', '/in/b.txt', 'b.txt', 1, 5);");

  const tova::testing::ProcessResult main = invoke_as("main");
  ASSERT_EQ(main.exit_code, 0) << main.err;
  EXPECT_EQ(main.out,
            R"({"images":2,"paste":0,"references":2,"timeline":{"images":[{"date":"1970-01-02","count":2}],)"
            R"("paste":[],"references":[{"date":"1970-01-01","count":2}]},"referenceFolders":[{"path":"C:\\Docs\\",)"
            R"("count":1},{"path":"tovaline:received/","count":1,"members":["/in/"]}]})"
            "\n");

  // "Main" shows that the label is compared with case.
  for (const char* other : {"other", "Main", "settings"}) {
    const tova::testing::ProcessResult refused = invoke_as(other);
    EXPECT_EQ(refused.exit_code, 1) << other;
    EXPECT_EQ(refused.err, "TRANSFER_ACCESS_DENIED\n") << other;
    EXPECT_EQ(refused.out, "") << other;
  }
  // Counting reads; it writes no settings file.
  EXPECT_FALSE(any_settings_file());

  // The check is on the web view's label alone: the main web view embedded beside others passes.
  tova::testing::BridgeSession bridge(run_env());
  // The two requests set label and soleWebview against each other: main with false is answered,
  // pdf with true is refused, so the flag cannot be what decides.
  bridge.write(json::parse(R"({"id":1,"cmd":"get_device_transfer_ai_record_counts","window":"main","soleWebview":false})").value());
  bridge.write(json::parse(R"({"id":2,"cmd":"get_device_transfer_ai_record_counts","window":"pdf","soleWebview":true})").value());
  const json::Value embedded = bridge.reply(1);
  ASSERT_NE(embedded.get("ok"), nullptr) << json::to_compact(embedded);
  // The executable ends its answer with a newline and the bridge value has none, so the last
  // character is cut before comparing.
  EXPECT_EQ(json::to_compact(*embedded.get("ok")), main.out.substr(0, main.out.size() - 1));
  const json::Value refused = bridge.reply(2);
  ASSERT_NE(refused.get("error"), nullptr) << json::to_compact(refused);
  EXPECT_EQ(json::to_compact(*refused.get("error")), "\"TRANSFER_ACCESS_DENIED\"");
  // A refused request is an ordinary reply, so the session still ends with exit code 0.
  EXPECT_EQ(bridge.finish(), 0);
}

}  // namespace
}  // namespace tova::automation
