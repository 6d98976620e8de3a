// A scratch record store with private records in chosen privacy states, the privacy settings in
// force and a fake privacy model, for the background scan's tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "privacy_management/model_seam.h"
#include "privacy_management/rules/config_hash.h"
#include "privacy_management/state/state.h"
#include "settings/settings.h"
#include "storage/store.h"
#include "privacy_management/store_access.h"
#include "support/scoped_env.h"
#include "support/scratch.h"

namespace tova::privacy::scan_testing {

// The fields of a stored state the tests set; the rest keep their defaults.
struct StateSeed {
  // The defaults describe a clipboard record that was marked automatically and still waits for the
  // model. Optional fields that stay unset are stored as JSON null.
  bool automatic = true;
  std::string reason = "model_pending";
  bool redaction_pending = false;
  std::optional<std::string> redaction_checked;
  std::optional<std::int64_t> marked_at_ms;
  std::string source = "clipboard";
  std::optional<std::string> token;
  std::optional<std::string> content_hash;
  std::optional<std::string> config_hash;
  std::vector<std::string> categories;
};

// Builds the text for a record's unknown_json column, with the state nested under
// "privacyManagement". The names must match what the state reader expects; tests also reach into
// this object by path, for example to change the token.
inline std::string state_json(const StateSeed& seed) {
  json::Object s;
  auto opt_text = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); };
  s.append("redaction", nullptr);
  s.append("redaction_pending", seed.redaction_pending);
  s.append("redaction_checked", opt_text(seed.redaction_checked));
  // The cast names one integer type for the JSON value, since std::int64_t is not long long on
  // every platform. Both branches are json::Value because a conditional expression needs one
  // common type.
  s.append("marked_at_ms", seed.marked_at_ms ? json::Value(static_cast<long long>(*seed.marked_at_ms)) : json::Value(nullptr));
  s.append("automatic", seed.automatic);
  s.append("reason", seed.reason);
  json::Array categories;
  for (const auto& c : seed.categories) categories.emplace_back(c);
  s.append("categories", std::move(categories));
  s.append("source", seed.source);
  s.append("token", opt_text(seed.token));
  s.append("content_hash", opt_text(seed.content_hash));
  s.append("config_hash", opt_text(seed.config_hash));
  s.append("awaiting_text_hash", nullptr);
  s.append("ocr_incomplete", false);
  json::Object root;
  root.append("privacyManagement", std::move(s));
  return json::to_compact(json::Value(std::move(root)));
}

// What the fake model answers and what it does while it "runs".
struct FakeModel {
  // Guards the answer, the hook and the recorded texts, which the test and a check on another
  // thread may touch at once. The release counter is atomic and needs no lock.
  std::mutex mutex;
  // By default the check succeeds and finds nothing.
  Result<privacy_model::ModelCheckResult> answer = privacy_model::ModelCheckResult{};
  std::function<void()> during;  // runs between the two progress reports
  std::vector<std::string> texts;
  std::atomic<int> releases{0};
};

// Gives each test a new database in its own scratch directory and puts the fake model behind the
// seams that the scan calls.
class ScanStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_storage(dir_.path() / "data");
    ASSERT_TRUE(opened) << opened.error().display();
    // Taken before the storage is moved into state_, which owns it from then on; this pointer is
    // only borrowed and must not be used after state_ is gone.
    storage_ = opened->get();
    state_ = std::make_unique<StorageState>(std::move(opened).value());
    set_privacy({});
    // The callbacks hold their own share of the fake model instead of the fixture pointer, so the
    // model's data lives as long as a callback does.
    auto model = model_;
    model_seam::set_model_checker([model](const PrivacyManagementSettings&, std::string_view text,
                                          const privacy_model::CancelFlag*, const privacy_model::ModelCheckProgress& progress) {
      std::function<void()> during;
      Result<privacy_model::ModelCheckResult> answer = privacy_model::ModelCheckResult{};
      {
        // The answer and the hook are copied under the lock and used after it is released. A hook
        // that called set_model or model_texts with the lock held would block itself, and an
        // answer changed by a hook applies from the next check on.
        std::lock_guard lock(model->mutex);
        model->texts.emplace_back(text);
        during = model->during;
        answer = model->answer;
      }
      if (progress) progress(0);
      if (during) during();
      if (progress) progress(1);
      return answer;
    });
    model_seam::set_worker_release([model] { model->releases.fetch_add(1); });
  }
  // The two seams and the settings cache are not part of the fixture object, so they would carry
  // over into the next test if they were not reset here.
  void TearDown() override {
    model_seam::set_model_checker(nullptr);
    model_seam::set_worker_release(nullptr);
    update_settings_cache(AppSettings{});
  }

  // The privacy settings in force: model on, clipboard records checked, unless told otherwise.
  struct PrivacySeed {
    std::string clipboard_mode = "detect";
    std::string screenshot_mode = "detect";
    bool model_enabled = true;
    bool combine_rules = false;
  };
  // Replaces the whole cached settings: whatever the seed does not name returns to its default,
  // and nothing remains from an earlier call.
  void set_privacy(const PrivacySeed& seed) {
    AppSettings settings;
    settings.privacy_management.clipboard_mode = seed.clipboard_mode;
    settings.privacy_management.screenshot_mode = seed.screenshot_mode;
    settings.privacy_management.model_enabled = seed.model_enabled;
    settings.privacy_management.combine_rules = seed.combine_rules;
    update_settings_cache(settings);
  }
  // The hash follows the settings in force and the retry generation, so ask for it after
  // set_privacy and after any raise of the generation.
  std::string current_hash() { return privacy_config_hash(current_privacy_settings().settings); }

  // For an INSERT the callers below use the result as the new row's key.
  std::int64_t exec(std::string_view sql, const std::vector<db::SqlValue>& params = {}) {
    return testing::exec_on_writer(*storage_, sql, params);
  }
  std::string query_text(std::string_view sql, const std::vector<db::SqlValue>& params = {}) {
    return testing::text_on_writer(*storage_, sql, params);
  }

  std::int64_t private_tag() { return testing::private_tag_pk(*storage_); }

  // Inserts an asset, its file, the item and the tag link in that order, because each row refers
  // to a key returned by an earlier insert. With tagged false the state is stored but the record
  // lacks the private tag.
  void add_paste(const std::string& id, const std::string& text, const StateSeed& state, bool tagged = true) {
    const std::int64_t asset = exec("INSERT INTO assets (kind, created_at_ms) VALUES ('text', 1)");
    const std::int64_t file = exec("INSERT INTO asset_files (asset_pk, managed_path) VALUES (?1, ?2)",
                                   {asset, "assets/" + id + ".txt"});
    const std::int64_t pk = exec(
        "INSERT INTO paste_items (id, kind, text_content, asset_file_pk, filename, modified_at_ms, unknown_json) "
        "VALUES (?1, 'text', ?2, ?3, 'clip', 1, ?4)",
        {id, text, file, state_json(state)});
    if (tagged) exec("INSERT INTO paste_item_tags (item_pk, tag_pk) VALUES (?1, ?2)", {pk, private_tag()});
  }
  void add_ocr(const std::string& id, const std::string& result, const StateSeed& state,
               std::optional<std::string> status = std::nullopt) {
    // The new sort key is one above the largest present, and 1 in an empty table, where MAX gives
    // NULL and COALESCE turns it into 0. A missing status is stored as NULL.
    const std::int64_t pk = exec(
        "INSERT INTO ocr_records (id, timestamp_ms, result, ocr_status, sort_key, unknown_json, created_at_ms, "
        "updated_at_ms) VALUES (?1, 1, ?2, ?3, (SELECT COALESCE(MAX(sort_key),0)+1 FROM ocr_records), ?4, 1, 1)",
        {id, result, status ? db::SqlValue(*status) : db::SqlValue(nullptr), state_json(state)});
    exec("INSERT INTO ocr_record_tags (record_pk, tag_pk) VALUES (?1, ?2)", {pk, private_tag()});
  }
  // This record carries a path and a file name but no text, so there is nothing to hand to the
  // model.
  void add_path_ref(const std::string& id, const StateSeed& state) {
    const std::int64_t pk = exec(
        "INSERT INTO path_references (id, original_path, filename, byte_size, created_at_ms, unknown_json) "
        "VALUES (?1, '/tmp/x', 'x', 0, 1, ?2)",
        {id, state_json(state)});
    exec("INSERT INTO path_reference_tags (path_ref_pk, tag_pk) VALUES (?1, ?2)", {pk, private_tag()});
  }

  // The stored state of a record, as the state reader gives it.
  Metadata state_of(RecordKind kind, const std::string& id) { return testing::stored_state(*storage_, kind, id); }
  // The table and key names are joined into the SQL, so pass only fixed names; the id is bound as
  // a parameter. The key column has the same name in the record table and its link table. The
  // count is cast because query_text reads text, and "1" means exactly one private link.
  bool is_tagged(const std::string& table, const std::string& key, const std::string& id) {
    const std::string link = table == "paste_items" ? "paste_item_tags" : table == "ocr_records" ? "ocr_record_tags" : "path_reference_tags";
    return query_text("SELECT CAST(COUNT(*) AS TEXT) FROM " + link + " l JOIN " + table + " r ON r." + key + "=l." +
                      key + " JOIN tags t ON t.tag_pk=l.tag_pk WHERE t.id='system:private' AND r.id=?1",
                      {id}) == "1";
  }

  // Sets the answer and the hook together: leaving out the second argument removes an earlier
  // hook, which tests rely on when they run a second, undisturbed check.
  void set_model(Result<privacy_model::ModelCheckResult> answer, std::function<void()> during = {}) {
    std::lock_guard lock(model_->mutex);
    model_->answer = std::move(answer);
    model_->during = std::move(during);
  }
  std::vector<std::string> model_texts() {
    std::lock_guard lock(model_->mutex);
    return model_->texts;
  }

  // Declared first because the environment variables below are built from its path. Members are
  // destroyed in reverse order, so the storage closes and the variables are undone before the
  // directory object goes.
  tova::testing::ScratchDir dir_;
  tova::testing::ScopedEnvVar home_{"HOME", (dir_.path() / "home").string()};
  tova::testing::ScopedEnvVar config_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  tova::testing::ScopedEnvVar data_{"XDG_DATA_HOME", (dir_.path() / "share").string()};
  Storage* storage_ = nullptr;
  std::unique_ptr<StorageState> state_;
  std::shared_ptr<FakeModel> model_ = std::make_shared<FakeModel>();
};

}  // namespace tova::privacy::scan_testing
