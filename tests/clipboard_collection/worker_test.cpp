// The collection worker on the in-memory clipboard with the test clock and a scratch store: the
// baseline, own writes, empty reads, the back-off, content given up, retries, exclusion,
// attribution, the transcript import's place in a tick, quitting mid-read and the thread itself.
#include "clipboard_collection/worker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "clipboard_collection/attribution.h"
#include "clipboard_collection/pasteboard_access.h"
#include "clipboard_collection/source_apps/registry.h"
#include "core/clock.h"
#include "image_codec/image_codec.h"
#include "platform/memory_clipboard_host.h"
#include "records/history/clipboard_collection.h"
#include "saving_fixture.h"
#include "storage/config_dir.h"
#include "support/scratch.h"

namespace tova::testing {
namespace {

using namespace std::chrono_literals;

// The clipboard of another application; `on_text_read` runs on the clipboard thread just before
// a text is read (the user quitting, or switching applications, in the middle of a read).
class ScriptedClipboard : public MemoryClipboardHost {
 public:
  std::function<void()> on_text_read;
  ClipResult<std::optional<std::string>> text(std::uint64_t max_bytes) override {
    if (on_text_read) on_text_read();
    return MemoryClipboardHost::text(max_bytes);
  }
};

ApplicationInfo app(const std::string& tag) {
  return ApplicationInfo{"linux:" + tag, tag + " app", "/apps/" + tag + ".desktop", "linux"};
}

// The transcript import as the worker sees it: counts its runs and claims one text as a transcript.
class FakeTranscripts final : public TranscriptImportSession {
 public:
  struct Log {
    int polling = 0;
    int forced = 0;
    int made_inactive = 0;
    std::vector<std::string> collected;
  };
  FakeTranscripts(std::shared_ptr<Log> log, std::string transcript) : log_(std::move(log)), transcript_(std::move(transcript)) {}
  void run(StateRegistry&, ClipboardCollector&, Storage&, bool, std::uint64_t, bool forced) override {
    ++(forced ? log_->forced : log_->polling);
  }
  void make_inactive() override { ++log_->made_inactive; }
  bool is_recent_transcript_text(std::string_view text) override { return text == transcript_; }
  std::optional<std::string> text_fingerprint(std::string_view text) const override { return "fp:" + std::string(text); }
  void remember_collected_text_fingerprint(const std::optional<std::string>& fingerprint, MonoInstant) override {
    if (fingerprint) log_->collected.push_back(*fingerprint);
  }

 private:
  std::shared_ptr<Log> log_;
  std::string transcript_;
};

class WorkerTest : public SavingTest {
 protected:
  void SetUp() override {
    SavingTest::SetUp();
    set_config_dir_override(config_.path());
    clock_ = std::make_shared<TestClock>();
    set_clock(clock_);
    host_ = std::make_shared<ScriptedClipboard>();
    install_clipboard_host(host_);
    clear_pending_recording_inputs();
    collector_ = std::make_shared<ClipboardCollector>(ClipboardCollectionStatus{});
    CollectionConfig config;
    config.enabled = config.text = config.images = config.files = true;
    collector_->replace_config(config);
    states_.manage(collector_);
    states_.manage(std::make_shared<StorageState>(store_.state()));
    // As at start-up: what is on the clipboard now is never collected.
    collector_->set_baseline(clipboard_count());
    AttributionLookups lookups;
    lookups.application_of_process = [this](int pid) -> std::optional<ApplicationInfo> {
      const auto it = apps_by_pid_.find(pid);
      if (it == apps_by_pid_.end()) return std::nullopt;
      return it->second;
    };
    lookups.application_of_identifier = [](std::string_view identifier) -> std::optional<ApplicationInfo> {
      return app(std::string(identifier));
    };
    lookups.frontmost_process_id = [this] { return frontmost_.load() ? std::optional<int>(frontmost_.load()) : std::nullopt; };
    set_attribution_lookups(std::move(lookups));
  }
  void TearDown() override {
    set_attribution_lookups({});
    set_transcript_import_hook({});
    install_clipboard_host(std::make_shared<MemoryClipboardHost>());
    clear_pending_recording_inputs();
    set_clock(nullptr);
    set_config_dir_override(std::nullopt);
    SavingTest::TearDown();
  }

  CollectionWorker& worker() {
    if (!worker_) worker_ = std::make_unique<CollectionWorker>(states_);
    return *worker_;
  }
  TickEnd tick() { return run_collection_tick(worker()); }
  // Another application copies a text (one clipboard change); its process owns the clipboard.
  std::int64_t copy_text(const std::string& text, std::optional<std::int64_t> owner = std::nullopt,
                         std::vector<std::pair<std::string, std::string>> extra = {}) {
    MemoryClipContent content;
    content.entries = std::move(extra);
    content.entries.emplace_back(std::string(clip_type::kUtf8Text), text);
    content.owner_pid = owner;
    host_->set_content(std::move(content));
    return *host_->change_count();
  }
  std::int64_t clipboard_count() { return *host_->change_count(); }
  std::int64_t pastes() { return store_.query_i64("SELECT COUNT(*) FROM paste_items"); }
  std::vector<std::string> paste_texts() {
    std::vector<std::string> out;
    const auto n = pastes();
    for (std::int64_t i = 0; i < n; ++i)
      out.push_back(text_of("SELECT text_content FROM paste_items ORDER BY item_pk LIMIT 1 OFFSET ?1", {i}));
    return out;
  }
  std::pair<std::string, std::optional<std::string>> status() {
    const auto s = collector_->status();
    return {s.state, s.error_code};
  }
  // Makes every attempt fail with save_failed until `restore_capture_switch`.
  void break_capture_switch() { store_.exec("DELETE FROM source_app_settings"); }
  void restore_capture_switch() { store_.exec("INSERT INTO source_app_settings(singleton,enabled) VALUES(1,1)"); }
  std::int64_t count_events(std::string_view name) {
    std::int64_t n = 0;
    for (const auto& [event, payload] : events_seen()) n += event == name;
    return n;
  }

  ScratchDir config_;
  std::shared_ptr<TestClock> clock_;
  std::shared_ptr<ScriptedClipboard> host_;
  std::shared_ptr<ClipboardCollector> collector_;
  StateRegistry states_;
  std::map<int, ApplicationInfo> apps_by_pid_;
  std::atomic<int> frontmost_{0};
  std::unique_ptr<CollectionWorker> worker_;
};

TEST_F(WorkerTest, WhatIsOnTheClipboardAtTheBaselineIsNeverCollected) {
  collector_->set_baseline(copy_text("there before the start"));
  EXPECT_EQ(tick(), TickEnd::Continue);
  EXPECT_EQ(pastes(), 0);
  EXPECT_EQ(status(), std::make_pair(std::string("watching"), std::optional<std::string>()));

  copy_text("copied afterwards");
  tick();
  EXPECT_EQ(paste_texts(), std::vector<std::string>{"copied afterwards"});
  EXPECT_EQ(collector_->status().saved_count, 1u);
  EXPECT_EQ(count_events("clipboard-collection-saved"), 1);

  // Switching collection on again takes a new baseline: the content present then stays out.
  copy_text("present at the switch");
  collector_->set_baseline(clipboard_count());
  collector_->generation.fetch_add(1);
  tick();
  EXPECT_EQ(pastes(), 1);
  // Without a baseline (the count could not be read at the switch) the current content is collected.
  collector_->set_baseline(std::nullopt);
  collector_->generation.fetch_add(1);
  tick();
  EXPECT_EQ(pastes(), 2);
}

TEST_F(WorkerTest, TheProgramsOwnChangesAreNotCollected) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"own text write",
       [this] {
         std::lock_guard lock(content_write_lock());
         const auto written = write_pasteboard_text(states_, "written by the program", std::nullopt);
         ASSERT_TRUE(written && *written);
       }},
      {"content already saved for the change",
       [this] {
         const auto count = copy_text("saved by a shortcut");
         std::lock_guard lock(content_write_lock());
         push_pending_recording_input(
             PendingRecordingInput{pending_input_key(store_.storage()), "key", {}, static_cast<std::uint64_t>(count)});
       }},
  };
  tick();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // The write's own read-back is done; the worker reads nothing of it.
    const auto reads = host_->content_reads();
    tick();
    EXPECT_EQ(pastes(), 0);
    EXPECT_EQ(host_->content_reads(), reads);
    EXPECT_EQ(worker().pending.handled, clipboard_count());
    EXPECT_EQ(status().first, "watching");
  }
}

TEST_F(WorkerTest, AnEmptyReadIsTriedThreeMoreTimesThenCountsAsHandled) {
  tick();
  copy_text(" \t\n ");
  const auto count = clipboard_count();
  const std::vector<std::chrono::milliseconds> delays = {50ms, 100ms, 200ms};
  for (const auto delay : delays) {
    const auto reads = host_->content_reads();
    tick();
    EXPECT_GT(host_->content_reads(), reads);
    ASSERT_TRUE(worker().pending.retry_deadline);
    EXPECT_EQ(*worker().pending.retry_deadline - clock_->monotonic(), delay);
    EXPECT_NE(worker().pending.handled, count);
    // Not read again before the delay has passed.
    clock_->advance(delay - 1ms);
    const auto early = host_->content_reads();
    tick();
    EXPECT_EQ(host_->content_reads(), early);
    clock_->advance(1ms);
  }
  const auto reads = host_->content_reads();
  tick();  // the fourth read gives up
  EXPECT_GT(host_->content_reads(), reads);
  EXPECT_EQ(worker().pending.handled, count);
  EXPECT_FALSE(worker().pending.retry_deadline);
  clock_->advance(10s);
  const auto after = host_->content_reads();
  tick();
  EXPECT_EQ(host_->content_reads(), after);
  EXPECT_EQ(pastes(), 0);
  EXPECT_EQ(status().first, "watching");
}

TEST_F(WorkerTest, AFailingSaveBacksOffAndANewChangeClearsTheBackOff) {
  tick();
  copy_text("kept failing");
  break_capture_switch();
  const std::vector<std::chrono::milliseconds> delays = {50ms,  100ms,  200ms,  500ms,  1s,   2s,
                                                         4s,    8s,     16s,    32s,    32s,  32s};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE(i);
    tick();
    EXPECT_EQ(worker().pending.failure_attempts, i + 1);
    EXPECT_EQ(status(), std::make_pair(std::string("blocked"), std::optional<std::string>("save_failed")));
    ASSERT_TRUE(worker().pending.retry_deadline);
    EXPECT_EQ(*worker().pending.retry_deadline - clock_->monotonic(), delays[i]);
    clock_->advance(delays[i] - 1ms);
    tick();  // still backing off
    EXPECT_EQ(worker().pending.failure_attempts, i + 1);
    clock_->advance(1ms);
  }
  tick();
  ASSERT_EQ(*worker().pending.retry_deadline - clock_->monotonic(), std::chrono::milliseconds(32s));
  // A new change is tried at once, without waiting out the back-off.
  restore_capture_switch();
  copy_text("the next copy");
  tick();
  EXPECT_EQ(paste_texts(), std::vector<std::string>{"the next copy"});
  EXPECT_EQ(status().first, "watching");
  EXPECT_EQ(worker().pending.failure_attempts, 0);
}

TEST_F(WorkerTest, FailureDelaysFollowTheTable) {
  const std::vector<std::pair<unsigned, std::chrono::milliseconds>> table = {
      {1, 50ms}, {2, 100ms}, {3, 200ms}, {4, 500ms}, {5, 1s}, {6, 2s}, {7, 4s},
      {8, 8s},   {9, 16s},   {10, 32s},  {11, 32s},  {40, 32s}, {255, 32s}};
  for (const auto& [attempt, delay] : table) EXPECT_EQ(collection_failure_delay(attempt), delay) << attempt;

  PendingChange pending;
  for (int i = 0; i < 300; ++i) record_collection_failure(pending, 7, "save_failed", MonoInstant(0));
  EXPECT_EQ(pending.failure_attempts, 255);
  // Another change starts counting again; an empty retry ends a failure and the other way round.
  record_collection_failure(pending, 8, "save_failed", MonoInstant(0));
  EXPECT_EQ(pending.failure_attempts, 1);
  EXPECT_TRUE(schedule_empty_retry(pending, 8, MonoInstant(0)));
  EXPECT_FALSE(pending.failure_code);
  record_collection_failure(pending, 8, "clipboard_unavailable", MonoInstant(0));
  EXPECT_FALSE(pending.empty_retry_active);
  EXPECT_FALSE(pending.handled);
}

TEST_F(WorkerTest, ContentGivenUpStaysBlockedUntilTheClipboardChanges) {
  struct Case {
    const char* name;
    std::function<void()> copy;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"image over the limit",
       [this] {
         auto config = collector_->config();
         config.image_limit_bytes = 16;
         collector_->replace_config(config);
         MemoryClipContent content;
         image::Image img{4, 4, image::ColorType::Rgba8, std::vector<std::uint8_t>(64, 200)};
         const auto png = *image::encode_png(img);
         content.entries.emplace_back(std::string(clip_type::kPng), std::string(png.begin(), png.end()));
         host_->set_content(content);
       },
       "too_large"},
      {"image that does not decode",
       [this] {
         MemoryClipContent content;
         content.entries.emplace_back(std::string(clip_type::kPng), std::string("\x89PNG\r\n\x1a\nbroken", 14));
         host_->set_content(content);
       },
       "unsupported_content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tick();
    c.copy();
    tick();
    EXPECT_EQ(status(), std::make_pair(std::string("blocked"), std::optional<std::string>(c.code)));
    EXPECT_EQ(worker().pending.handled, clipboard_count());
    // Never read again, however long it waits; the status keeps the code.
    clock_->advance(1h);
    const auto reads = host_->content_reads();
    tick();
    EXPECT_EQ(host_->content_reads(), reads);
    EXPECT_EQ(status().second, c.code);
    copy_text(std::string("after ") + c.name);
    tick();
    EXPECT_EQ(status(), std::make_pair(std::string("watching"), std::optional<std::string>()));
    auto config = collector_->config();
    config.image_limit_bytes = kCollectionImageLimitBytes;
    collector_->replace_config(config);
  }
  EXPECT_EQ(pastes(), 2);
}

TEST_F(WorkerTest, ARetryDuringTheBackOffTriesAtOnceAndIsAnsweredWithTheOutcome) {
  tick();
  copy_text("retried");
  break_capture_switch();
  for (int i = 0; i < 10; ++i) {
    tick();
    clock_->advance(*worker().pending.retry_deadline - clock_->monotonic());
  }
  tick();
  ASSERT_EQ(*worker().pending.retry_deadline - clock_->monotonic(), std::chrono::milliseconds(32s));

  // Still failing: tried at once, answered with the failure; the back-off is not cleared.
  auto first = std::make_shared<StatusWaiter>();
  collector_->add_waiter(first);
  tick();
  EXPECT_EQ(worker().pending.failure_attempts, 12);
  bool timed_out = false;
  auto answer = first->wait(0ms, timed_out);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->state, "blocked");
  EXPECT_EQ(answer->error_code, std::optional<std::string>("save_failed"));

  restore_capture_switch();
  auto second = std::make_shared<StatusWaiter>();
  collector_->add_waiter(second);
  auto abandoned = std::make_shared<StatusWaiter>();
  abandoned->give_up();
  collector_->add_waiter(abandoned);
  tick();
  answer = second->wait(0ms, timed_out);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->state, "watching");
  EXPECT_EQ(answer->saved_count, 1u);
  EXPECT_EQ(paste_texts(), std::vector<std::string>{"retried"});
  EXPECT_FALSE(abandoned->wait(0ms, timed_out));
}

// A change that failed and is then dealt with on a later attempt leaves its failure behind: the
// status shows "watching" from then on, not "blocked" again at the next tick.
TEST_F(WorkerTest, AChangeDealtWithAfterAFailureStaysWatching) {
  auto log = std::make_shared<FakeTranscripts::Log>();
  set_transcript_import_hook([log] { return std::make_unique<FakeTranscripts>(log, "dictated words"); });
  const std::filesystem::path paste_folder = store_.data_dir() / "assets" / "paste";
  struct Case {
    const char* name;
    std::function<void()> copy;
    std::function<void()> fail;  // makes the first attempt fail with save_failed
    std::function<void()> mend;
    std::int64_t saved;  // records the retry adds
  };
  const auto block_capture = [this] { break_capture_switch(); };
  const auto unblock_capture = [this] { restore_capture_switch(); };
  const std::vector<Case> cases = {
      {"saved once the paste folder can be made", [this] { copy_text("new text"); },
       [this, paste_folder] {
         // A file where the paste folder must go.
         std::filesystem::create_directories(paste_folder.parent_path());
         std::ofstream(paste_folder) << "x";
       },
       [paste_folder] { std::filesystem::remove(paste_folder); }, 1},
      {"saved once the capture switch reads", [this] { copy_text("second text"); }, block_capture, unblock_capture, 1},
      {"a copy of stored content", [this] { copy_text("new text"); }, block_capture, unblock_capture, 0},
      {"content marked concealed",
       [this] { copy_text("a password", std::nullopt, {{std::string(clip_type::kConcealed), ""}}); }, block_capture,
       unblock_capture, 0},
      {"a transcript the import stored", [this] { copy_text("dictated words"); }, block_capture, unblock_capture, 0},
      {"content of an excluded application",
       [this] {
         store_.exec("INSERT INTO source_apps(id,name,path,platform,excluded) VALUES(?1,'Vault','/apps/vault','linux',1)",
                     {std::string("linux:org.example.Vault")});
         copy_text("from the vault", std::nullopt, {{std::string(clip_type::kSource), "org.example.Vault"}});
       },
       block_capture, unblock_capture, 0},
      {"content a shortcut saved meanwhile", [this] { copy_text("saved by a shortcut"); }, block_capture,
       [this] {
         restore_capture_switch();
         std::lock_guard lock(content_write_lock());
         push_pending_recording_input(PendingRecordingInput{pending_input_key(store_.storage()), "key", {},
                                                            static_cast<std::uint64_t>(clipboard_count())});
       },
       0},
  };
  const auto watching = std::make_pair(std::string("watching"), std::optional<std::string>());
  tick();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.copy();
    c.fail();
    tick();
    ASSERT_EQ(status(), std::make_pair(std::string("blocked"), std::optional<std::string>("save_failed")));
    c.mend();
    const auto before = pastes();
    auto waiter = std::make_shared<StatusWaiter>();
    collector_->add_waiter(waiter);
    tick();
    bool timed_out = false;
    const auto answer = waiter->wait(0ms, timed_out);
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::make_pair(answer->state, answer->error_code), watching);
    EXPECT_EQ(pastes() - before, c.saved);
    EXPECT_EQ(worker().pending.handled, clipboard_count());
    // The ticks that follow, before and after the old back-off would have run out, keep it.
    tick();
    EXPECT_EQ(status(), watching);
    clock_->advance(1s);
    tick();
    EXPECT_EQ(status(), watching);
  }
}

TEST_F(WorkerTest, QuittingWhileContentIsReadSavesNothing) {
  tick();
  copy_text("read while quitting");
  host_->on_text_read = [this] { collector_->shutdown.store(true); };
  auto waiter = std::make_shared<StatusWaiter>();
  collector_->add_waiter(waiter);
  EXPECT_EQ(tick(), TickEnd::Stop);
  EXPECT_EQ(pastes(), 0);
  EXPECT_NE(worker().pending.handled, clipboard_count());
  // The waiter is let go rather than left waiting for a tick that never comes.
  bool timed_out = true;
  EXPECT_FALSE(waiter->wait(0ms, timed_out));
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(tick(), TickEnd::Stop);
}

TEST_F(WorkerTest, ExclusionFollowsTheEvidence) {
  struct Case {
    const char* name;
    bool declared;      // the clipboard names its source
    bool owner_known;   // else only the process in front is known
    int excluded, allow_inferred, inference_confirmed;
    bool collected;
  };
  const std::vector<Case> cases = {
      {"declared, excluded", true, false, 1, 0, 0, false},
      {"clipboard owner, excluded", false, true, 1, 0, 0, false},
      {"front process, excluded only", false, false, 1, 0, 0, true},
      {"front process, inference allowed but unconfirmed", false, false, 1, 1, 0, true},
      {"front process, inference allowed and confirmed", false, false, 1, 1, 1, false},
      {"clipboard owner, not excluded", false, true, 0, 1, 1, true},
  };
  tick();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = "editor" + std::to_string(++n);
    const ApplicationInfo info = app(c.declared ? "org.example." + tag : tag);
    store_.exec(
        "INSERT INTO source_apps(id,name,path,platform,excluded,allow_inferred,inference_confirmed) "
        "VALUES(?1,?2,?3,'linux',?4,?5,?6)",
        {info.id, info.name, info.path, std::int64_t{c.excluded}, std::int64_t{c.allow_inferred},
         std::int64_t{c.inference_confirmed}});
    const int pid = 5000 + n;
    apps_by_pid_[pid] = info;
    frontmost_ = c.owner_known ? 0 : pid;
    std::vector<std::pair<std::string, std::string>> extra;
    if (c.declared) extra.emplace_back(std::string(clip_type::kSource), "org.example." + tag);
    const auto before = pastes();
    const auto reads = host_->content_reads();
    copy_text("from " + tag, c.owner_known ? std::optional<std::int64_t>(pid) : std::nullopt, extra);
    tick();
    EXPECT_EQ(pastes() - before, c.collected ? 1 : 0);
    EXPECT_EQ(worker().pending.handled, clipboard_count());
    EXPECT_EQ(status().first, "watching");
    // Content of an excluded application is never read (the declared marker is all that is read).
    if (!c.collected) EXPECT_EQ(host_->content_reads() - reads, c.declared ? 1u : 0u);
  }
}

TEST_F(WorkerTest, TheDeclaredSourceIsRecordedEvenWithAnotherOwnerAndFrontProcess) {
  tick();
  apps_by_pid_[71] = app("owner");
  apps_by_pid_[72] = app("front");
  frontmost_ = 72;
  copy_text("declared copy", 71, {{std::string(clip_type::kSource), "org.example.Notes"}});
  tick();
  EXPECT_EQ(pastes(), 1);
  EXPECT_EQ(text_of("SELECT id || ' ' || last_evidence FROM source_apps"), "linux:org.example.Notes application_declared");
  EXPECT_EQ(count_events(kSourceApplicationsChanged), 1);

  // A guess from the front process that no longer holds once the content is read is dropped.
  apps_by_pid_[73] = app("switched");
  host_->on_text_read = [this] { frontmost_ = 73; };
  copy_text("copied while switching");
  tick();
  EXPECT_EQ(pastes(), 2);
  EXPECT_EQ(store_.query_i64("SELECT COUNT(*) FROM source_apps"), 1);
}

TEST_F(WorkerTest, TheTranscriptImportRunsEveryTickAndClaimsItsTexts) {
  auto log = std::make_shared<FakeTranscripts::Log>();
  set_transcript_import_hook([log] { return std::make_unique<FakeTranscripts>(log, "dictated words"); });
  tick();
  EXPECT_EQ(log->polling, 1);
  copy_text("dictated words");
  tick();
  EXPECT_EQ(log->polling, 2);
  EXPECT_EQ(log->forced, 1);
  EXPECT_EQ(pastes(), 0);
  EXPECT_EQ(worker().pending.handled, clipboard_count());

  copy_text("typed words");
  tick();
  EXPECT_EQ(log->forced, 2);
  EXPECT_EQ(paste_texts(), std::vector<std::string>{"typed words"});
  EXPECT_EQ(log->collected, std::vector<std::string>{"fp:typed words"});

  // Collection off: the import is made inactive and the clipboard is left alone.
  auto config = collector_->config();
  config.enabled = false;
  collector_->replace_config(config);
  copy_text("while off");
  const auto reads = host_->content_reads();
  tick();
  EXPECT_EQ(log->made_inactive, 1);
  EXPECT_EQ(log->polling, 3);
  EXPECT_EQ(host_->content_reads(), reads);
  EXPECT_EQ(worker().pending, PendingChange{});
  EXPECT_EQ(collection_wait(worker()), 2000ms);
}

TEST_F(WorkerTest, AnUnreadableChangeCountBlocksUntilItCanBeReadAgain) {
  tick();
  copy_text("behind a broken count");
  host_->fail_change_count(ClipboardError{ClipboardFailure::Unavailable, {}});
  tick();
  tick();
  EXPECT_EQ(status(), std::make_pair(std::string("blocked"), std::optional<std::string>("clipboard_unavailable")));
  host_->fail_change_count(std::nullopt);
  tick();
  EXPECT_EQ(paste_texts(), std::vector<std::string>{"behind a broken count"});
  EXPECT_EQ(status().first, "watching");
}

TEST_F(WorkerTest, TheWaitShortensToAPendingDeadline) {
  EXPECT_EQ(collection_wait(worker()), 100ms);
  worker().pending.retry_deadline = clock_->monotonic() + 30ms;
  EXPECT_EQ(collection_wait(worker()), 30ms);
  clock_->advance(30ms);
  EXPECT_EQ(collection_wait(worker()), 0ms);
  EXPECT_FALSE(worker().pending.retry_deadline);
}

TEST_F(WorkerTest, TheDailyCountRollsOverWithTheLocalDate) {
  tick();
  copy_text("today");
  tick();
  EXPECT_EQ(collector_->status().saved_count, 1u);
  // A day later the first tick after the day check republishes with the new day's count.
  clock_->advance(std::chrono::hours(24));
  tick();
  EXPECT_EQ(collector_->status().saved_count, 0u);
  EXPECT_EQ(status().first, "watching");
}

TEST_F(WorkerTest, WhatIsOnTheClipboardWhenTheStoreMovesIsNotCollected) {
  ScratchDir first_dir, second_dir;
  auto first = open_storage(first_dir.path());
  ASSERT_TRUE(first) << first.error().display();
  auto moving = std::make_shared<StorageState>(std::move(first).value());
  StateRegistry states;
  states.manage(collector_);
  states.manage(moving);
  CollectionWorker mover(states);
  run_collection_tick(mover);

  copy_text("on the clipboard during the move");
  {
    auto second = open_storage(second_dir.path());
    ASSERT_TRUE(second) << second.error().display();
    auto guard = write_storage_state(*moving);
    ASSERT_TRUE(guard);
    guard->slot() = std::move(second).value();
  }
  run_collection_tick(mover);
  EXPECT_EQ(mover.pending.handled, clipboard_count());
  EXPECT_EQ(mover.last_data_dir, second_dir.path().string());
  copy_text("after the move");
  run_collection_tick(mover);
  auto guard = read_storage_state(*moving);
  ASSERT_TRUE(guard);
  auto conn = lock_read_connection(**guard);
  ASSERT_TRUE(conn);
  EXPECT_EQ((**conn).query_text("SELECT group_concat(text_content) FROM paste_items").value(), "after the move");
}

TEST_F(WorkerTest, TheStartedWorkerAnswersRetriesAndEndsOnShutdown) {
  copy_text("on the clipboard at start");
  ASSERT_TRUE(start_collection_worker(states_));
  EXPECT_EQ(collector_->baseline(), clipboard_count());
  auto answer = retry_clipboard_collection(states_, 10s);
  ASSERT_TRUE(answer) << answer.error();
  // Having answered, the thread has named itself (as much of the name as the system keeps).
  bool named = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    named = named || read_file(task.path() / "comm") == std::string(kCollectionThreadName.substr(0, 15)) + "\n";
  EXPECT_TRUE(named);
  EXPECT_EQ(answer->state, "watching");
  EXPECT_EQ(pastes(), 0);

  copy_text("copied while running");
  answer = retry_clipboard_collection(states_, 10s);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->saved_count, 1u);
  EXPECT_EQ(paste_texts(), std::vector<std::string>{"copied while running"});

  collector_->shutdown.store(true);
  (void)collector_->wake();
  // The worker lets go of the wake channel as it ends; retries then fail at once.
  for (int i = 0; i < 1000 && collector_->wake(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(collector_->wake());
  collector_->shutdown.store(false);
  EXPECT_EQ(retry_clipboard_collection(states_, 10s).error(), "clipboard collection unavailable");
}

// A save that fails is tried again with the back-off while its change is the newest read; a newer
// change takes its place at once, as a new copy on the clipboard always has.
TEST_F(WorkerTest, AFailedSaveBacksOffUntilANewerChangeTakesItsPlace) {
  const std::filesystem::path paste_folder = store_.data_dir() / "assets" / "paste";
  std::filesystem::create_directories(paste_folder.parent_path());
  std::ofstream(paste_folder) << "x";  // a file where the paste folder must go
  tick();
  copy_text("not saved yet");
  tick();
  EXPECT_EQ(status(), std::make_pair(std::string("blocked"), std::optional<std::string>("save_failed")));
  ASSERT_TRUE(worker().saver->retry_deadline);
  EXPECT_EQ(*worker().saver->retry_deadline - clock_->monotonic(), 50ms);
  EXPECT_EQ(worker().queue->size(), 1u);
  clock_->advance(50ms);
  tick();
  EXPECT_EQ(worker().saver->failure_attempts, 2);
  EXPECT_EQ(*worker().saver->retry_deadline - clock_->monotonic(), 100ms);
  // Still blocked while the back-off runs, though the reading half has nothing to do.
  tick();
  EXPECT_EQ(worker().saver->failure_attempts, 2);
  EXPECT_EQ(status().second, std::optional<std::string>("save_failed"));

  std::filesystem::remove(paste_folder);
  copy_text("the newer copy");
  tick();
  EXPECT_EQ(paste_texts(), std::vector<std::string>{"the newer copy"});
  EXPECT_EQ(status(), std::make_pair(std::string("watching"), std::optional<std::string>()));
  EXPECT_FALSE(worker().saver->retry_deadline);
  EXPECT_EQ(worker().queue->size(), 0u);
}

// What was read and not yet saved has a budget: past it the next change waits on the clipboard
// (unread, still pending) until the saving half has caught up, and is read then.
TEST_F(WorkerTest, AChangeWaitsOnTheClipboardWhileTheQueueIsOverItsBudget) {
  // A budget of 4 bytes stands for the real one.
  const auto small = std::make_shared<CollectionSaveQueue>(4);
  worker().queue = small;
  worker().saver->queue = small;
  tick();
  const auto saving = std::exchange(worker().saver, nullptr);  // the saving half stops for a while
  copy_text("first");
  tick();
  // A change alone is always taken, whatever its size; with it queued the next one is not read.
  ASSERT_EQ(small->size(), 1u);
  EXPECT_FALSE(small->has_room());
  const auto count = copy_text("second");
  const auto reads = host_->content_reads();
  tick();
  EXPECT_EQ(host_->content_reads(), reads);
  EXPECT_NE(worker().pending.handled, count);
  EXPECT_EQ(small->size(), 1u);

  worker().saver = saving;
  tick();  // saves the first, after which there is room
  tick();  // reads the second and saves it
  EXPECT_EQ(paste_texts(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(worker().pending.handled, count);
  EXPECT_EQ(small->size(), 0u);
}

// The saving of one change may wait seconds for the store's writer (a long transaction elsewhere,
// or another saver holding the content write lock while it waits for the writer); the clipboard
// meanwhile changes again and again, and every change is read while it is there and saved once the
// writer is free.
TEST_F(WorkerTest, ChangesMadeWhileASaveWaitsForTheWriterAreAllCollected) {
  struct Case {
    const char* name;
    bool content_lock_held;  // a save elsewhere holds the content write lock, waiting for the writer
  };
  const std::vector<Case> cases = {{"a long write transaction", false}, {"a save elsewhere waiting", true}};
  ASSERT_TRUE(start_collection_worker(states_));
  ASSERT_TRUE(retry_clipboard_collection(states_, 10s));
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto guard = read_storage_state(store_.state());
    ASSERT_TRUE(guard);
    std::optional<ConnectionGuard> writer;
    {
      auto taken = lock_writer_connection(**guard);
      ASSERT_TRUE(taken);
      writer.emplace(std::move(taken).value());
    }
    std::thread other_save;
    if (c.content_lock_held) {
      std::promise<void> holding;
      other_save = std::thread([this, &holding] {
        std::lock_guard content(content_write_lock());
        holding.set_value();
        auto storage = read_storage_state(store_.state());
        ASSERT_TRUE(storage);
        auto waited = lock_writer_connection(**storage);
        EXPECT_TRUE(waited);
      });
      holding.get_future().wait();
    }
    // The first copy's save waits for the writer; the copies after it come while it waits.
    for (int i = 0; i < 4; ++i) {
      expected.push_back(std::string(c.name) + " " + std::to_string(i));
      copy_text(expected.back());
      std::this_thread::sleep_for(300ms);
    }
    writer.reset();
    if (other_save.joinable()) other_save.join();
    const auto answer = retry_clipboard_collection(states_, 10s);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(paste_texts(), expected);
    EXPECT_EQ(answer->state, "watching");
    EXPECT_EQ(answer->saved_count, expected.size());
  }
  collector_->shutdown.store(true);
  (void)collector_->wake();
  EXPECT_TRUE(collector_->wait_for_worker_end(10s));
}

}  // namespace
}  // namespace tova::testing
