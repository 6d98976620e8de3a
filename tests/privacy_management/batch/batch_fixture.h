// A scratch record store for the batch tests: records of both batch kinds seeded by plain SQL,
// the privacy settings in force, a fake privacy model whose wait can be used to change the world,
// the job slot emptied around each test, and an event recorder.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/json.h"
#include "privacy_management/batch/job.h"
#include "privacy_management/batch/worker.h"
#include "privacy_management/model_seam.h"
#include "privacy_management/state/state.h"
#include "settings/settings.h"
#include "storage/store.h"
#include "privacy_management/store_access.h"
#include "support/scoped_env.h"
#include "support/scratch.h"

namespace tova::privacy::batch_testing {

// The payload is kept as compact JSON text, the same form in which the command tests hold replies,
// so the two can be compared directly.
struct RecordedEvent {
  std::string name;
  std::string payload;
};

// Records events for as long as it lives. The listener captures this object, so the destructor
// takes it off the emitter, and the emitter must outlive the log.
class EventLog {
 public:
  explicit EventLog(EventEmitter& emitter) : emitter_(emitter) {
    id_ = emitter_.add_listener([this](std::string_view name, const json::Value& payload, std::string_view) {
      // Events can arrive from a job's worker thread while the test reads the list.
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), json::to_compact(payload)});
    });
  }
  ~EventLog() { emitter_.remove_listener(id_); }
  // Returns copies in order of arrival, so front is the earliest payload of that name and back the
  // latest. An unknown name gives an empty list.
  std::vector<std::string> payloads(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }

 private:
  EventEmitter& emitter_;
  int id_ = 0;
  std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

// The fake model: its answer, and what happens while it "waits" (between its two progress reports).
struct FakeBatchModel {
  // Guards the other fields, which the test sets while a worker may be reading them.
  std::mutex mutex;
  // When empty, a check succeeds with a default result.
  std::function<Result<privacy_model::ModelCheckResult>(std::string_view)> answer;
  std::function<void()> during;
  // Holds the text of each check that began, including those that were then cancelled.
  std::vector<std::string> texts;
  bool ready = true;
};

// The options of one seeded record. The defaults give a live, untagged record at 1000 ms. The
// image flag is read by add_paste alone, ocr_status by add_ocr alone.
struct Seed {
  std::int64_t time_ms = 1000;
  bool archived = false;
  bool tagged = false;
  std::string unknown_json = "{}";
  bool image = false;
  std::optional<std::string> ocr_status;
};
struct PrivacySeed {
  bool model_enabled = false;
  bool combine_rules = false;
  std::vector<PrivacyRegexRule> custom;
};

// Base of the tests that need a real store. SetUp opens storage in a scratch directory and puts a
// fake model behind the two model seams; TearDown removes the fakes again. The slot, the seams and
// the settings cache are shared by the whole process, so what a test leaves in them would reach
// the next one.
class BatchStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    batch_seam::reset_slot();
    auto opened = open_storage(dir_.path() / "data");
    ASSERT_TRUE(opened) << opened.error().display();
    // The raw pointer is taken before ownership moves into state_ on the next line, and it is
    // valid for as long as state_ keeps the storage.
    storage_ = opened->get();
    state_ = std::make_unique<StorageState>(std::move(opened).value());
    set_privacy({});
    // The lambdas hold their own share of the model and do not capture the fixture.
    auto model = model_;
    model_seam::set_model_checker([model](const PrivacyManagementSettings&, std::string_view text,
                                          const privacy_model::CancelFlag* cancel,
                                          const privacy_model::ModelCheckProgress& progress)
                                      -> Result<privacy_model::ModelCheckResult> {
      std::function<void()> during;
      std::function<Result<privacy_model::ModelCheckResult>(std::string_view)> answer;
      {
        // The hooks are copied out under the lock and run after it is released. A hook may
        // therefore block, or call set_model itself, without a deadlock on this mutex.
        std::lock_guard lock(model->mutex);
        model->texts.emplace_back(text);
        during = model->during;
        answer = model->answer;
      }
      if (cancel && cancel->load()) return err(std::string("privacy_model_cancelled"));
      if (progress) progress(0);
      if (during) during();
      // The flag is looked at again after the hook, so a cancel that arrives during the wait ends
      // the check before the second progress report and before any answer.
      if (cancel && cancel->load()) return err(std::string("privacy_model_cancelled"));
      if (progress) progress(1);
      if (answer) return answer(text);
      return privacy_model::ModelCheckResult{};
    });
    model_seam::set_model_readiness([model](std::string_view) {
      std::lock_guard lock(model->mutex);
      return model->ready;
    });
  }
  void TearDown() override {
    model_seam::set_model_checker(nullptr);
    model_seam::set_model_readiness(nullptr);
    update_settings_cache(AppSettings{});
    batch_seam::reset_slot();
  }

  // Replaces the whole settings cache instead of changing single fields. A field left out of the
  // seed returns to its default, so an empty seed switches the model and rule combining off. Both
  // modes stay at "detect".
  void set_privacy(const PrivacySeed& seed) {
    AppSettings settings;
    settings.privacy_management.clipboard_mode = "detect";
    settings.privacy_management.screenshot_mode = "detect";
    settings.privacy_management.model_enabled = seed.model_enabled;
    settings.privacy_management.combine_rules = seed.combine_rules;
    settings.privacy_management.custom_regex_rules = seed.custom;
    update_settings_cache(settings);
  }

  // For the inserts below, the returned number serves as the key of the new row.
  std::int64_t exec(std::string_view sql, const std::vector<db::SqlValue>& params = {}) {
    return testing::exec_on_writer(*storage_, sql, params);
  }
  std::string text_of(std::string_view sql, const std::vector<db::SqlValue>& params = {}) {
    return testing::text_on_writer(*storage_, sql, params);
  }

  std::int64_t private_tag() { return testing::private_tag_pk(*storage_); }

  // Inserts the asset, its file and then the item, since the later rows refer to the keys of the
  // earlier ones. For an image the text column is null and the text argument is ignored. Returns
  // the item's key.
  std::int64_t add_paste(const std::string& id, const std::string& text, const Seed& seed = {}) {
    const std::int64_t asset = exec("INSERT INTO assets (kind, created_at_ms) VALUES ('text', 1)");
    const std::int64_t file = exec("INSERT INTO asset_files (asset_pk, managed_path) VALUES (?1, ?2)",
                                   {asset, "assets/" + id + ".txt"});
    const std::int64_t pk = exec(
        "INSERT INTO paste_items (id, kind, text_content, asset_file_pk, filename, modified_at_ms, archived_month, "
        "unknown_json) VALUES (?1, ?2, ?3, ?4, 'clip', ?5, ?6, ?7)",
        {id, seed.image ? "image" : "text", seed.image ? db::SqlValue(nullptr) : db::SqlValue(text), file,
         seed.time_ms, seed.archived ? db::SqlValue("2020-01") : db::SqlValue(nullptr), seed.unknown_json});
    if (seed.tagged) exec("INSERT INTO paste_item_tags (item_pk, tag_pk) VALUES (?1, ?2)", {pk, private_tag()});
    return pk;
  }
  // The sort key is one above the highest in the table. On an empty table MAX gives null, COALESCE
  // turns it into 0, and the first record gets 1.
  std::int64_t add_ocr(const std::string& id, const std::string& result, const Seed& seed = {}) {
    const std::int64_t pk = exec(
        "INSERT INTO ocr_records (id, timestamp_ms, result, ocr_status, sort_key, archived_month, unknown_json, "
        "created_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, (SELECT COALESCE(MAX(sort_key),0)+1 FROM "
        "ocr_records), ?5, ?6, 1, 1)",
        {id, seed.time_ms, result, seed.ocr_status ? db::SqlValue(*seed.ocr_status) : db::SqlValue(nullptr),
         seed.archived ? db::SqlValue("2020-01") : db::SqlValue(nullptr), seed.unknown_json});
    if (seed.tagged) exec("INSERT INTO ocr_record_tags (record_pk, tag_pk) VALUES (?1, ?2)", {pk, private_tag()});
    return pk;
  }

  Metadata state_of(RecordKind kind, const std::string& id) { return testing::stored_state(*storage_, kind, id); }
  bool is_private(RecordKind kind, const std::string& id) { return testing::carries_private_tag(*storage_, kind, id); }

  // Replaces both hooks together, so leaving out the second argument also clears a wait hook set
  // earlier.
  void set_model(std::function<Result<privacy_model::ModelCheckResult>(std::string_view)> answer,
                 std::function<void()> during = {}) {
    std::lock_guard lock(model_->mutex);
    model_->answer = std::move(answer);
    model_->during = std::move(during);
  }
  void set_model_ready(bool ready) {
    std::lock_guard lock(model_->mutex);
    model_->ready = ready;
  }

  // Puts a new job for `filter` into the slot and runs its worker here; the slot's copy after it.
  PrivacyBatchJob run_job(const BatchFilter& filter, bool model_ready = true, EventEmitter* app = nullptr) {
    PrivacyBatchJob job;
    // The job and its cancel flag go into the slot in one step. The worker starts after this
    // callback has returned, because it works with the same slot.
    auto slot = with_privacy_batch_slot([&](PrivacyBatchSlotContents& contents) {
      job = new_privacy_batch_job(filter);
      // A new flag for each run, so an earlier cancel does not carry over. The fixture keeps a
      // share of it, which lets a wait hook cancel the running job.
      cancel_ = std::make_shared<BatchCancelFlag>(false);
      contents.job = job;
      contents.cancel = cancel_;
    });
    EXPECT_TRUE(slot);
    run_privacy_batch(*state_, job, cancel_, app, model_ready, current_privacy_settings());
    // The outcome is read from the slot, since the local job is still the snapshot from before the
    // run.
    return slot_job().value_or(PrivacyBatchJob{});
  }
  // Copies the job out under the slot's lock. On a poisoned slot the callback does not run, so the
  // expectation fails and the result is empty.
  std::optional<PrivacyBatchJob> slot_job() {
    std::optional<PrivacyBatchJob> job;
    auto slot = with_privacy_batch_slot([&](PrivacyBatchSlotContents& contents) { job = contents.job; });
    EXPECT_TRUE(slot);
    return job;
  }

  static BatchFilter filter_of(std::vector<BatchKind> kinds, bool include_private = false) {
    BatchFilter f;
    f.kinds = std::move(kinds);
    f.include_private = include_private;
    return f;
  }

  // Must stay the first member: the variables below build their paths from it, and members are
  // initialised in this order. Destruction runs the other way, so the storage in state_ goes
  // before its directory does.
  tova::testing::ScratchDir dir_;
  tova::testing::ScopedEnvVar home_{"HOME", (dir_.path() / "home").string()};
  tova::testing::ScopedEnvVar config_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  tova::testing::ScopedEnvVar data_{"XDG_DATA_HOME", (dir_.path() / "share").string()};
  // Time ranges are judged by whole days, so a fixed zone gives the same result on any machine.
  tova::testing::ScopedEnvVar tz_{"TZ", "UTC"};
  // Not owned; state_ holds the storage.
  Storage* storage_ = nullptr;
  std::unique_ptr<StorageState> state_;
  std::shared_ptr<FakeBatchModel> model_ = std::make_shared<FakeBatchModel>();
  std::shared_ptr<BatchCancelFlag> cancel_;
};

}  // namespace tova::privacy::batch_testing
