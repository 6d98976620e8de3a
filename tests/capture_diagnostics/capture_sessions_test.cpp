// Capture sessions, renderer leases and their expiry, OCR activity, recording events with exactly
// one completion, and the renderer and event-logging commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "capture_diagnostics/capture_diagnostics.h"
#include "capture_diagnostics/commands.h"
#include "support/diag_fixture.h"
#include "core/events.h"
#include "commands/managed_state.h"
#include "commands/shell_utils.h"

namespace tova::diag {
namespace {

using testing::DiagTest;
using namespace std::chrono_literals;

// Gives each test fresh diagnostics with a running log writer, and collects the payloads of the
// shortcut event. Tests move `clock_` by hand instead of waiting, act through the free functions,
// then check return values, the registry under its mutex, and the records that `stored()` reads
// back.
class CaptureSessionsTest : public DiagTest {
 protected:
  // The base set-up has to come first, since the writer is started on the directory that `logs()`
  // returns. The listener keeps only the one event name the tests count.
  void SetUp() override {
    DiagTest::SetUp();
    d_ = CaptureDiagnostics::create(true, 14);
    start_capture_log_writer(*d_, logs());
    listener_ = events().add_listener([this](std::string_view name, const json::Value& payload, std::string_view) {
      if (name == "screenshot-shortcut-triggered") {
        std::lock_guard lock(emitted_mutex_);
        emitted_.push_back(payload);
      }
    });
  }
  void TearDown() override {
    // The listener captures `this`, so it must be gone before the fixture is destroyed. The hooks
    // are reset because a test may have installed lambdas that refer to its own local vectors,
    // which must not be reached from a later test.
    events().remove_listener(listener_);
    set_capture_service_hooks({});
    stop_capture_log_writer(*d_);
    DiagTest::TearDown();
  }

  // Every record the writer has stored so far (a read goes behind every queued line).
  std::vector<CaptureLogRecord> stored() {
    auto [sender, receiver] = OneShot<CaptureReadResult>::make();
    CaptureLogMessage m;
    m.kind = CaptureLogMessage::Kind::ReadLogFiles;
    m.read_reply = std::move(sender);
    // EXPECT is used because ASSERT can only appear in functions returning void. A refused request
    // is reported here, and the function still goes on to the bounded wait below.
    EXPECT_EQ(submit_capture_log_request(*d_->log_queue(), std::move(m), std::chrono::steady_clock::now() + 2s),
              SubmitOutcome::Queued);
    std::optional<CaptureReadResult> reply;
    // If no answer comes within five seconds, `reply` stays empty and the function returns no
    // records. An empty result can therefore mean a failed read as well as an empty log, which is
    // why tests check the size before they index.
    receiver.wait_until(std::chrono::steady_clock::now() + 5s, reply);
    std::vector<CaptureLogRecord> out;
    if (!reply || !reply->ok()) return out;
    for (const auto& content : reply->value().contents) {
      std::string_view rest = content;
      // Splits on newlines: "a\nb" gives "a", then "b" with `nl` at npos, which empties `rest`. A
      // trailing newline leaves nothing over, so no blank line is parsed. Lines that do not parse
      // are skipped and only show up as a lower count.
      while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto r = read_capture_log_record(rest.substr(0, nl));
        if (r) out.push_back(*r);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      }
    }
    return out;
  }

  // The session starts without a renderer lease; tests that need an owner claim it afterwards with
  // `renew_capture_session_lease`.
  std::string open_session() {
    return begin_capture_session(*d_, CaptureMode::Region, std::nullopt, std::nullopt, false, std::nullopt).capture_id;
  }

  // Leaves all other details at their defaults, so a test sets just the field it is about.
  static CaptureEvent event(const std::string& id, CaptureStage stage,
                            std::optional<CaptureOutcome> outcome = std::nullopt) {
    CaptureEvent e;
    e.capture_id = id;
    e.details.stage = stage;
    e.details.outcome = outcome;
    return e;
  }

  std::size_t emitted_count() {
    // The listener appends under this same mutex, so the count is never read in the middle of a
    // push.
    std::lock_guard lock(emitted_mutex_);
    return emitted_.size();
  }

  std::shared_ptr<CaptureDiagnostics> d_;
  StateRegistry states_;
  int listener_ = 0;
  std::mutex emitted_mutex_;
  std::vector<json::Value> emitted_;
};

TEST_F(CaptureSessionsTest, SessionIdsAndTheOpenSessionBound) {
  // Pinning the clock makes the ids predictable: the millisecond time, the process id, then a
  // counter that starts at 1.
  clock_->set_now_ms(1'768'464'309'042);
  const std::string first = open_session();
  const std::string second = open_session();
  const std::string prefix = "cap-1768464309042-" + std::to_string(getpid()) + "-";
  EXPECT_EQ(first, prefix + "1");
  EXPECT_EQ(second, prefix + "2");
  // Two sessions plus 511 make 513, one over the bound of 512. The oldest loses its open state but
  // stays a known id, so later events that name it can still be matched.
  for (int i = 0; i < 511; ++i) open_session();
  std::lock_guard lock(d_->registry_mutex);
  EXPECT_EQ(d_->registry.open_sessions.size(), 512u);
  EXPECT_FALSE(d_->registry.has_open_session(first));
  EXPECT_TRUE(d_->registry.known_capture_ids.count(first));
  EXPECT_EQ(d_->registry.active_capture_id, prefix + "513");
}

TEST_F(CaptureSessionsTest, ClaimingRenewingAndCompleting) {
  const std::string id = open_session();
  // True means a new claim, false means the same renderer extended a lease it already had. A
  // second renderer gets an error and does not take the lease over.
  EXPECT_EQ(renew_capture_session_lease(*d_, "renderer-a", id).value(), true);
  EXPECT_EQ(renew_capture_session_lease(*d_, "renderer-a", id).value(), false);
  EXPECT_EQ(renew_capture_session_lease(*d_, "renderer-b", id).error(), CaptureDiagnosticsCommandError::invalid_request());
  EXPECT_EQ(complete_capture_session_for_renderer(*d_, "renderer-b", id).value(), false);
  EXPECT_EQ(complete_capture_session_for_renderer(*d_, "renderer-a", id).value(), true);
  // Still the last renderer: an unleased known capture counts as its own.
  EXPECT_EQ(complete_capture_session_for_renderer(*d_, "renderer-a", id).value(), true);
  // A well-formed id that was never opened is answered with false, while an id of 97 characters or
  // a renderer name with an underscore is an error. Renewing is stricter: there the unknown id is
  // an error too.
  EXPECT_EQ(complete_capture_session_for_renderer(*d_, "renderer-a", "cap-1-2-3").value(), false);
  EXPECT_FALSE(complete_capture_session_for_renderer(*d_, "renderer-a", std::string(97, 'a')).ok());
  EXPECT_FALSE(complete_capture_session_for_renderer(*d_, "renderer_a", id).ok());
  EXPECT_FALSE(renew_capture_session_lease(*d_, "renderer-a", "cap-1-2-3").ok());

  // An open, unclaimed capture can be completed by the renderer that registered last only.
  const std::string open = open_session();
  ASSERT_TRUE(register_capture_diagnostics_renderer(states_, d_, "renderer-c", {open}).ok());
  EXPECT_EQ(complete_capture_session_for_renderer(*d_, "renderer-a", open).value(), false);
  EXPECT_EQ(complete_capture_session_for_renderer(*d_, "renderer-c", open).value(), true);
}

TEST_F(CaptureSessionsTest, SessionKeysForCallers) {
  // No session is open here, yet the caller gets a usable id, and the next call returns the same
  // one instead of making another.
  const std::string fresh = resolve_capture_session_key(d_.get(), std::nullopt);
  EXPECT_TRUE(is_capture_id_form(fresh));
  EXPECT_EQ(resolve_capture_session_key(d_.get(), std::nullopt), fresh);
  // A malformed id is treated like a missing one and gets the current key. A well-formed but
  // unknown id maps to "unknown-session", so that it is not mixed up with the current capture.
  EXPECT_EQ(resolve_capture_session_key(d_.get(), std::string("bad_id")), fresh);
  EXPECT_EQ(resolve_capture_session_key(d_.get(), std::string("cap-1-2-3")), "unknown-session");
  EXPECT_EQ(resolve_capture_session_key(d_.get(), fresh), fresh);
  EXPECT_EQ(resolve_capture_session_key(nullptr, fresh), "unknown-session");
}

TEST_F(CaptureSessionsTest, OcrActivityHoldsALeaseUntilItEnds) {
  const std::string id = open_session();
  ASSERT_TRUE(renew_capture_session_lease(*d_, "r1", id).ok());
  // Held through a pointer so that the test can end the activity at a chosen second with
  // `reset()`.
  auto guard = std::make_unique<CaptureActivityGuard>(acquire_capture_activity(d_, id));
  EXPECT_TRUE(guard->active());
  clock_->advance(350s);
  // At second 350 a plain lease of 300 seconds would have run out; the running activity is what
  // keeps it.
  EXPECT_EQ(expire_capture_sessions(*d_, true), 0u);
  clock_->advance(50s);  // second 400: the request ends
  guard.reset();
  // The end of the activity starts the 300 seconds anew at second 400. At 650 only 250 have
  // passed, so nothing expires; at 700 exactly 300 have passed, and reaching the limit is enough.
  clock_->advance(250s);  // second 650
  EXPECT_EQ(expire_capture_sessions(*d_, true), 0u);
  clock_->advance(50s);  // second 700
  EXPECT_EQ(expire_capture_sessions(*d_, true), 1u);
  auto records = stored();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().details.stage, CaptureStage::FinalOutcome);
  // The error kind tells a capture whose renderer went quiet from one that no renderer ever
  // claimed, which expires as `ShortcutDeliveryExpired`.
  EXPECT_EQ(records.back().details.error_kind, CaptureErrorKind::RendererLeaseExpired);
  std::lock_guard lock(d_->registry_mutex);
  EXPECT_TRUE(d_->registry.renderer_leases.empty());
  EXPECT_FALSE(d_->registry.active_capture_id);
}

TEST_F(CaptureSessionsTest, CompletedCapturesCannotBeClaimedOrGetActivity) {
  const std::string id = open_session();
  ASSERT_TRUE(renew_capture_session_lease(*d_, "r1", id).ok());
  EXPECT_TRUE(record_capture_event(*d_, CaptureEventSource::Frontend, event(id, CaptureStage::FinalOutcome, CaptureOutcome::Success),
                                   std::string("r1")));
  // The final outcome ended the capture. Its former owner cannot claim it again, and asking for
  // activity yields an inactive guard instead of an error.
  EXPECT_FALSE(renew_capture_session_lease(*d_, "r1", id).ok());
  EXPECT_FALSE(acquire_capture_activity(d_, id).active());
  EXPECT_FALSE(acquire_capture_activity(d_, std::nullopt).active());
}

TEST(CaptureRegistry, EvictionKeepsIdsInUseAndActiveFallsBack) {
  CaptureSessionRegistry r;
  for (std::uint64_t i = 1; i <= 4096; ++i) register_capture_session(r, "cap-1-1-" + std::to_string(i), i);
  // Ids 1 and 2 are the oldest but are in use, one by the back end and one by a lease. Registering
  // id 4097 must therefore evict id 3, together with its sequence entry.
  r.backend_captures.insert("cap-1-1-1");
  r.renderer_leases["cap-1-1-2"] = RendererLease{"r", {}, 2, 0, true};
  register_capture_session(r, "cap-1-1-4097", 4097);
  EXPECT_EQ(r.known_capture_order.size(), 4096u);
  EXPECT_TRUE(r.known_capture_ids.count("cap-1-1-1"));
  EXPECT_TRUE(r.known_capture_ids.count("cap-1-1-2"));
  EXPECT_FALSE(r.known_capture_ids.count("cap-1-1-3"));
  EXPECT_FALSE(r.capture_sequences.count("cap-1-1-3"));

  CaptureSessionRegistry busy;
  for (std::uint64_t i = 1; i <= 4097; ++i) {
    const std::string id = "cap-1-1-" + std::to_string(i);
    // Each id is marked in use before it is registered, so there is nothing to evict and the list
    // grows to 4097. The bound of 4096 gives way rather than forget a capture in use.
    busy.backend_captures.insert(id);
    register_capture_session(busy, id, i);
  }
  EXPECT_EQ(busy.known_capture_order.size(), 4097u);

  // Id 4097 is the newest but is passed over; the choice falls on the leased id 2, then on the
  // back-end capture 1, then on nothing. Releasing id 1 works although it has no lease, so
  // `release_capture_lease` also ends back-end use.
  recompute_active_capture_id(r);
  EXPECT_EQ(r.active_capture_id, "cap-1-1-2");
  release_capture_lease(r, "cap-1-1-2");
  recompute_active_capture_id(r);
  EXPECT_EQ(r.active_capture_id, "cap-1-1-1");
  release_capture_lease(r, "cap-1-1-1");
  recompute_active_capture_id(r);
  EXPECT_FALSE(r.active_capture_id);
}

TEST(CaptureRegistry, TriggerPayload) {
  ScreenshotShortcutTrigger t{"cap-1-2-3", 5, CaptureMode::ScrollAuto, std::nullopt, std::nullopt, true, std::nullopt};
  // Unset options are left out of the object rather than written as null. The whole string is
  // compared, so key order is part of what is checked.
  EXPECT_EQ(json::to_compact(trigger_json(t)),
            "{\"captureId\":\"cap-1-2-3\",\"shortcutAtMs\":5,\"captureMode\":\"scroll_auto\",\"annotate\":true}");
  t.copy_mode = CaptureCopyMode::ImagePath;
  t.ocr_engine = CaptureOcrEngine::Ollama;
  t.frozen = FrozenTriggerOptions{true, false, "en"};
  EXPECT_EQ(json::to_compact(trigger_json(t)),
            "{\"captureId\":\"cap-1-2-3\",\"shortcutAtMs\":5,\"captureMode\":\"scroll_auto\",\"copyMode\":"
            "\"image_path\",\"ocrEngine\":\"ollama\",\"annotate\":true,\"frozen\":{\"hideMain\":true,"
            "\"hideHud\":false,\"language\":\"en\"}}");
}

TEST_F(CaptureSessionsTest, RecordingResolvesSessionKeys) {
  const std::string id = open_session();
  // An empty id stands for an event outside any capture: it is stored under "lifecycle" with no
  // error. A malformed id is stored too, but as "unknown-session" with the `UnknownSession` error
  // kind.
  EXPECT_TRUE(record_backend_capture_event(d_.get(), event("", CaptureStage::ListenerReady)));
  EXPECT_TRUE(record_backend_capture_event(d_.get(), event("cap_bad", CaptureStage::ListenerReady)));
  auto own = event("cap-1-2-3", CaptureStage::CopyFailed);
  // This event names an unknown capture but brings its own error kind, which must survive and not
  // be replaced by `UnknownSession`.
  own.details.error_kind = CaptureErrorKind::CopyFailed;
  EXPECT_TRUE(record_backend_capture_event(d_.get(), own));
  auto normalised = event(id, CaptureStage::PreviewUpdated);
  // Out-of-range values do not cost the event its record: the depth of 250,000 is capped at
  // 100,000 and the negative key is dropped.
  normalised.details.queue_depth = 250'000;
  normalised.details.asset_file_pk = -3;
  EXPECT_TRUE(record_backend_capture_event(d_.get(), normalised));
  auto records = stored();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].event_sequence, 1u);
  EXPECT_EQ(records[0].capture_id, "lifecycle");
  EXPECT_FALSE(records[0].session_known);
  EXPECT_FALSE(records[0].details.error_kind);
  EXPECT_FALSE(records[0].dropped_events);
  EXPECT_EQ(records[0].run_id, d_->current_run_id());
  EXPECT_EQ(records[0].process_id, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(records[0].timestamp_ms, clock_->now_ms());
  EXPECT_EQ(records[1].capture_id, "unknown-session");
  EXPECT_EQ(records[1].details.error_kind, CaptureErrorKind::UnknownSession);
  EXPECT_EQ(records[2].details.error_kind, CaptureErrorKind::CopyFailed);
  EXPECT_EQ(records[3].capture_id, id);
  EXPECT_TRUE(records[3].session_known);
  EXPECT_EQ(records[3].details.queue_depth, 100'000u);
  EXPECT_FALSE(records[3].details.asset_file_pk);
  for (const auto& r : records) EXPECT_TRUE(validate_capture_log_record(r));
}

TEST_F(CaptureSessionsTest, AFinalOutcomeIsRecordedExactlyOnce) {
  const std::string id = open_session();
  ASSERT_TRUE(renew_capture_session_lease(*d_, "r1", id).ok());
  const auto final_event = event(id, CaptureStage::FinalOutcome, CaptureOutcome::Success);
  // A renderer that does not hold the lease is refused, and the refusal must leave the owner's
  // lease in place so that the owner can still finish.
  EXPECT_FALSE(record_capture_event(*d_, CaptureEventSource::Frontend, final_event, std::string("r2")));
  {
    std::lock_guard lock(d_->registry_mutex);
    EXPECT_TRUE(d_->registry.renderer_leases.count(id));
  }
  EXPECT_TRUE(record_capture_event(*d_, CaptureEventSource::Frontend, final_event, std::string("r1")));
  {
    std::lock_guard lock(d_->registry_mutex);
    EXPECT_FALSE(d_->registry.renderer_leases.count(id));
    EXPECT_EQ(d_->registry.completions.at(id).state, CompletionState::Recorded);
  }
  // The repeat is not written; it answers whether the writer runs.
  EXPECT_TRUE(record_capture_event(*d_, CaptureEventSource::Frontend, final_event, std::string("r1")));
  // Without a renderer id the repeat is refused, even though the capture is already completed.
  EXPECT_FALSE(record_capture_event(*d_, CaptureEventSource::Frontend, final_event, std::nullopt));
  auto records = stored();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].source, CaptureLogSource::Frontend);

  // With recording off a back-end final outcome releases the capture without writing.
  const std::string other = open_session();
  d_->set_recording_enabled(false);
  // True here means the outcome was dealt with, not that a line was written. An ordinary event has
  // nothing to release, so with recording off it returns false.
  EXPECT_TRUE(record_backend_capture_event(d_.get(), event(other, CaptureStage::FinalOutcome, CaptureOutcome::Failed)));
  EXPECT_FALSE(record_backend_capture_event(d_.get(), event(other, CaptureStage::PreviewUpdated)));
  {
    std::lock_guard lock(d_->registry_mutex);
    EXPECT_FALSE(d_->registry.has_open_session(other));
  }
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(CaptureSessionsTest, AnExpiryThatCannotBeQueuedIsTriedAgain) {
  const std::string id = open_session();
  // One second past the 300 an unclaimed session is given.
  clock_->advance(301s);
  // Stop the writer's queue from accepting: the expiry record is refused and the session stays.
  {
    std::lock_guard lock(d_->log_queue()->mutex);
    d_->log_queue()->accepting = false;
  }
  // The writer looks at the queue meanwhile (as it does after each line it writes): a refusal is
  // not a stop.
  d_->log_queue()->work_ready.notify_all();
  // Gives the writer thread time to wake and see `accepting` as false. Without the pause the queue
  // could be accepting again before the writer had looked, and the test would prove nothing about
  // it.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(expire_capture_sessions(*d_, false), 0u);
  {
    std::lock_guard lock(d_->registry_mutex);
    EXPECT_TRUE(d_->registry.has_open_session(id));
    // The completion has to fall back to `NotRecorded`. If it stayed marked as under way or done,
    // the second attempt below could not write the expiry.
    EXPECT_EQ(d_->registry.completions.at(id).state, CompletionState::NotRecorded);
  }
  {
    std::lock_guard lock(d_->log_queue()->mutex);
    d_->log_queue()->accepting = true;
  }
  EXPECT_EQ(expire_capture_sessions(*d_, false), 1u);
  {
    std::lock_guard lock(d_->registry_mutex);
    EXPECT_FALSE(d_->registry.has_open_session(id));
  }
  // And the writer, still running, stored it.
  EXPECT_FALSE(stored().empty());
}

TEST_F(CaptureSessionsTest, RendererRegistrationRedeliversAndExpires) {
  // When the renderer registers, this session is 301 seconds old and the next one is new.
  // Registration expires the first and emits the second again, in that order, as the stored
  // records show.
  const std::string stale = open_session();
  clock_->advance(301s);
  const std::string fresh = open_session();
  auto r = register_capture_diagnostics_renderer(states_, d_, "renderer-1", {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(json::to_compact(*r), "{\"releasedCaptureCount\":1}");
  EXPECT_EQ(emitted_count(), 1u);  // only the open one is redelivered
  auto records = stored();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].capture_id, stale);
  EXPECT_EQ(records[0].details.error_kind, CaptureErrorKind::ShortcutDeliveryExpired);
  EXPECT_EQ(records[1].capture_id, fresh);
  EXPECT_EQ(records[1].details.stage, CaptureStage::ShortcutEventEmitted);
  EXPECT_EQ(records[1].details.outcome, CaptureOutcome::Success);

  // Listing the capture renews it and stops its redelivery.
  clock_->advance(200s);
  // The id is listed twice but counts as one renewal.
  auto renewed = renew_capture_diagnostics_leases(states_, d_, "renderer-1", {fresh, fresh});
  EXPECT_EQ(json::to_compact(*renewed), "{\"renewedCaptureCount\":1,\"rendererRegistered\":true}");
  EXPECT_EQ(emitted_count(), 1u);
  clock_->advance(200s);
  // The capture is now 400 seconds old but was renewed 200 seconds ago, so it is still held by
  // renderer-1. The other renderer renews nothing, is told it is not registered, and causes no
  // redelivery.
  auto other = renew_capture_diagnostics_leases(states_, d_, "renderer-2", {fresh});
  EXPECT_EQ(json::to_compact(*other), "{\"renewedCaptureCount\":0,\"rendererRegistered\":false}");
  EXPECT_EQ(emitted_count(), 1u);
  // All 513 entries are the same id and the call is still rejected, so the limit applies to the
  // list as sent, before duplicates are merged.
  std::vector<std::string> too_many(513, fresh);
  EXPECT_EQ(register_capture_diagnostics_renderer(states_, d_, "renderer-1", too_many).error(),
            CaptureDiagnosticsCommandError::invalid_request());
  EXPECT_EQ(renew_capture_diagnostics_leases(states_, d_, "renderer-1", {std::string(97, 'c')}).error(),
            CaptureDiagnosticsCommandError::invalid_request());
  EXPECT_EQ(register_capture_diagnostics_renderer(states_, nullptr, "renderer-1", {}).error(),
            CaptureDiagnosticsCommandError::unavailable());
}

TEST_F(CaptureSessionsTest, CompletingAndLoggingEndTheCaptureInOtherServices) {
  std::vector<std::string> sources, frozen;
  CaptureServiceHooks hooks;
  hooks.forget_capture_source = [&](StateRegistry&, const std::string& id) { sources.push_back(id); };
  hooks.close_frozen_capture_for = [&](StateRegistry&, const std::string& id) { frozen.push_back(id); };
  set_capture_service_hooks(hooks);
  const std::string id = open_session();
  ASSERT_TRUE(renew_capture_session_lease(*d_, "r1", id).ok());
  // Each refusal has its own message: no diagnostics, a malformed renderer name, and a well-formed
  // renderer that is not the owner. None of them may reach the hooks, as the empty `sources`
  // confirms.
  EXPECT_EQ(complete_capture_session(states_, nullptr, id, "r1").error(), "capture coordinator is unavailable");
  EXPECT_EQ(complete_capture_session(states_, d_, id, "r_1").error(), "capture session completion was rejected");
  EXPECT_EQ(complete_capture_session(states_, d_, id, "r2").error(), "capture session is no longer owned by this window");
  EXPECT_TRUE(sources.empty());
  {
    auto& b = capture_bookkeeping();
    std::lock_guard slot(b.slot_mutex);
    // Puts the capture in the pending slot so that the test can see completion clear it along with
    // calling both hooks.
    b.pending_capture = id;
  }
  ASSERT_TRUE(complete_capture_session(states_, d_, id, "r1").ok());
  EXPECT_EQ(sources, std::vector<std::string>{id});
  EXPECT_EQ(frozen, std::vector<std::string>{id});
  EXPECT_FALSE(capture_bookkeeping().pending_capture);

  const std::string logged = open_session();
  ASSERT_TRUE(renew_capture_session_lease(*d_, "r1", logged).ok());
  auto final_event = event(logged, CaptureStage::FinalOutcome, CaptureOutcome::Success);
  // A final outcome needs a well-formed renderer id. Missing, empty, too long at 97 characters,
  // and containing a space are all answered with "written": false rather than an error.
  for (const auto& bad : {std::optional<std::string>(), std::optional<std::string>(""),
                          std::optional<std::string>(std::string(97, 'r')), std::optional<std::string>("r 1")})
    EXPECT_EQ(json::to_compact(log_capture_event(states_, d_, final_event, bad)), "{\"written\":false}");
  EXPECT_EQ(json::to_compact(log_capture_event(states_, d_, final_event, std::string("r2"))), "{\"written\":false}");
  // Still the one entry from the completion above: a refused final outcome must not end the
  // capture in the other services.
  EXPECT_EQ(sources.size(), 1u);
  EXPECT_EQ(json::to_compact(log_capture_event(states_, d_, final_event, std::string("r1"))), "{\"written\":true}");
  EXPECT_EQ(sources.back(), logged);
  EXPECT_EQ(json::to_compact(log_capture_event(states_, nullptr, final_event, std::string("r1"))), "{\"written\":false}");
  // Ordinary events need no renderer id and are still written after the capture has ended.
  EXPECT_EQ(json::to_compact(log_capture_event(states_, d_, event(logged, CaptureStage::PreviewUpdated), std::nullopt)),
            "{\"written\":true}");
}

TEST_F(CaptureSessionsTest, FailedLaunchLetsTheLaunchBeClaimedAgain) {
  const std::string id = open_session();
  ASSERT_EQ(renew_capture_session_lease(*d_, "r1", id).value(), true);
  // The message comes back unchanged for the caller to pass on, while the failure is recorded with
  // code 2 and the claim is given up. That is why the next renewal by the same renderer returns
  // true, a new claim, and not false.
  EXPECT_EQ(touch_capture_session(d_.get(), id, std::string("r1"), "launch failed", 2), "launch failed");
  EXPECT_EQ(renew_capture_session_lease(*d_, "r1", id).value(), true);
  auto records = stored();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].details.stage, CaptureStage::ScreenclipLaunchRequested);
  EXPECT_EQ(records[0].details.error_kind, CaptureErrorKind::ScreenclipLaunchFailed);
  EXPECT_EQ(records[0].details.os_error_code, 2);
}

TEST_F(CaptureSessionsTest, DroppedEventsAppearOnLaterRecords) {
  auto& q = *d_->log_queue();
  // Stands in for two earlier losses; the next record written carries the count. When nothing was
  // lost the field is absent, as `RecordingResolvesSessionKeys` checks.
  q.dropped_events = 2;
  EXPECT_TRUE(record_backend_capture_event(d_.get(), event("", CaptureStage::ListenerReady)));
  auto records = stored();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].dropped_events, 2u);
}

TEST(CaptureEventProtection, ProtectedEvents) {
  CaptureEventDetails d;
  d.stage = CaptureStage::PreviewUpdated;
  EXPECT_FALSE(is_protected_capture_event(d));
  // Success alone does not protect an event. After this, each case resets the previous cause
  // first, so a `Timeout` outcome, an error kind (even `Unknown`) and the `WaitCancelled` stage
  // are each shown to be enough by themselves.
  d.outcome = CaptureOutcome::Success;
  EXPECT_FALSE(is_protected_capture_event(d));
  d.outcome = CaptureOutcome::Timeout;
  EXPECT_TRUE(is_protected_capture_event(d));
  d.outcome.reset();
  d.error_kind = CaptureErrorKind::Unknown;
  EXPECT_TRUE(is_protected_capture_event(d));
  d.error_kind.reset();
  d.stage = CaptureStage::WaitCancelled;
  EXPECT_TRUE(is_protected_capture_event(d));
}

}  // namespace
}  // namespace tova::diag
