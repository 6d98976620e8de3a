#include "lan_sync/data/live/sync_thread.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "commands/shell_utils.h"
#include "core/hook_slot.h"
#include "lan_sync/codes.h"
#include "lan_sync/hub/live_text_poll.h"
#include "lan_sync/data/live/snapshot.h"
#include "lan_sync/data/receive/clipboard.h"
#include "lan_sync/data/receive/events.h"
#include "lan_sync/hub/exchange_errors.h"
#include "lan_sync/hub/hub_status.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/status/status_event.h"
#include "lan_sync/status/lan_status.h"

namespace tova::lan_sync {

namespace {

HookSlot<LiveTextEnvironment>& environment_slot() {
  static HookSlot<LiveTextEnvironment> slot;
  return slot;
}

// Unreadable settings count as every switch off.
std::optional<LiveTextSettings> read_live_settings() {
  const LiveTextEnvironment environment = environment_slot().get();
  if (!environment.settings) return std::nullopt;
  auto settings = environment.settings();
  if (!settings) return std::nullopt;
  return std::move(settings).value();
}

// A poll failure, told apart by what it may do to the session.
struct PollFailure {
  std::string text;
  bool local = false;  // this device's own fault: reported, never ends the session
};

Result<Response, PollFailure> ask_hub(const LiveTextThreadContext& context, std::uint64_t cursor) {
  const LiveTextEndpoint& endpoint = context.live->endpoint;
  Result<Response> answer = err(std::string(kSyncStateUnavailable));
  if (endpoint.room) {
    auto room = lock_hub_room(*endpoint.room);
    if (!room) return err(PollFailure{std::move(room).error(), true});
    answer = collect_live_text_updates(**room, context.local_peer_id, cursor);
    // The host's member list follows its room under the room's lock, as every other change of the
    // membership writes it: written after the lock, this older list could replace a join's.
    if (answer && !answer->error && context.status &&
        lan_sync_status_snapshot(*context.status).peers != answer->peers) {
      update_and_emit_lan_sync_status(*context.status,
                                      [&](LanSyncStatus& status) { status.peers = answer->peers; });
    }
  } else if (endpoint.send) {
    answer = endpoint.send(Request{Request::LiveTextPoll{context.local_peer_id, cursor}});
  }
  if (!answer) return err(PollFailure{std::move(answer).error(), false});
  if (answer->error) return err(PollFailure{*answer->error, false});
  return std::move(answer).value();
}

// The answer speaks for this device, does not go back, and every text lies in the new range,
// comes from another device and keeps its own limits.
Status<> check_poll_answer(const Response& answer, const std::string& local_peer_id, std::uint64_t cursor) {
  if (!answer.live_cursor || answer.peer_id != local_peer_id || *answer.live_cursor < cursor)
    return err(std::string(kSyncInvalidResponse));
  for (const LiveText& text : answer.live_texts) {
    if (text.version <= cursor || text.version > *answer.live_cursor || text.source_peer_id == local_peer_id)
      return err(std::string(kSyncInvalidResponse));
    TOVA_CHECK(check_live_text(text));
  }
  return ok_status();
}

void report_local_failure(std::string_view text) {
  std::fprintf(stderr, "LAN live text: %.*s\n", static_cast<int>(text.size()), text.data());
}

// A failure of the poll itself: the host keeps polling; a member keeps polling through
// transport failures until the host would have expired it, and ends the session on any other.
LivePollOutcome poll_failed(const LiveTextThreadContext& context, LiveTextPollState& state, PollFailure failure) {
  if (context.live->stopped()) return LivePollOutcome::Stopped;
  const bool hosting = context.live->endpoint.room != nullptr;
  bool fatal = false;
  if (!hosting && !failure.local) {
    fatal = true;
    if (is_transport_error_code(failure.text)) {
      const std::uint32_t interval = context.status ? lan_sync_status_snapshot(*context.status).interval_seconds : 5;
      const MonoInstant now = clock().monotonic();
      fatal = now >= state.last_success && now - state.last_success >= exchange_failure_window(interval);
    }
  }
  if (!fatal) {
    if (state.last_logged != failure.text) report_local_failure(failure.text);
    state.last_logged = failure.text;
    return LivePollOutcome::Retrying;
  }
  if (context.status) {
    fail_lan_session(*context.status, *context.live->stop, "disconnected", failure.text, context.lan,
                     context.session_number);
  } else {
    context.live->stop->store(true);
  }
  return LivePollOutcome::SessionEnded;
}

struct AppliedPoll {
  HistoryChangeSummary summary;
  bool history_saved = false;
  bool content_written = false;
};

// Applies the texts in answer order; false once the stop flag was seen.
bool apply_poll_texts(const LiveTextThreadContext& context, LiveTextPollState& state,
                      const std::vector<LiveText>& texts, const std::optional<LiveTextSettings>& settings,
                      AppliedPoll& applied) {
  const std::atomic<bool>& stop = *context.live->stop;
  if (settings && settings->save_received_text) {
    LiveHistoryPass pass{&texts, &stop, &state.apply, &settings->retention, &applied.summary};
    Status<> saved = context.storage ? save_live_texts_to_history(*context.storage, context.database_path, pass)
                                     : Status<>(err(std::string(kSyncStorageChanged)));
    if (stop.load()) return false;
    if (!saved) {
      // The texts still reach the slot; only their history copy is missing.
      report_local_failure(saved.error());
      pass.history_saved = false;
      pass.content_written = false;
    }
    applied.history_saved = pass.history_saved;
    applied.content_written = pass.content_written;
  } else {
    const RetentionSettings none;
    for (const LiveText& text : texts) {
      if (stop.load()) return false;
      // The texts were checked with the answer, so only the version memory moves here.
      (void)apply_received_live_text(state.apply, text, nullptr, none);
    }
  }
  return !stop.load();
}

// The newest text becomes the slot's, with its notice, clipboard copy and events.
void show_newest_text(const LiveTextThreadContext& context, const LiveText& newest,
                      const std::optional<LiveTextSettings>& settings, const AppliedPoll& applied) {
  auto stored = store_live_text(*context.live, newest, applied.history_saved);
  if (!stored) {
    report_local_failure(stored.error());
    return;
  }
  if (!*stored) return;
  const bool blank = is_white_space_only(newest.text);
  if (!blank) emit_lan_sync_received(settings && settings->receive_sound);
  copy_live_text_to_clipboard(newest.text);
  emit_live_text_changed(**stored);
  if (!blank && (!applied.history_saved || applied.content_written))
    emit_workspace_content_added(applied.history_saved ? "paste" : "transfer", "background");
}

void refresh_status(const LiveTextThreadContext& context, const Response& answer) {
  if (!context.status) return;
  // A host alone in its room synchronises with nobody: its last sync time stays as it was, as the
  // host's own exchanges leave it.
  const bool others = answer.peers.size() > 1;
  update_and_emit_lan_sync_status(*context.status, [&](LanSyncStatus& status) {
    status.received_changes += answer.live_texts.size();
    if (others) status.last_sync_at = clock().now_ms();
  });
  // The host's own list was written under its room's lock by the poll.
  if (context.live->endpoint.room || lan_sync_status_snapshot(*context.status).peers == answer.peers) return;
  update_and_emit_lan_sync_status(*context.status, [&](LanSyncStatus& status) { status.peers = answer.peers; });
}

}  // namespace

void set_live_text_environment(LiveTextEnvironment environment) { environment_slot().set(std::move(environment)); }

LivePollOutcome poll_live_text_once(const LiveTextThreadContext& context, LiveTextPollState& state) {
  if (context.live->stopped()) return LivePollOutcome::Stopped;
  auto asked = ask_hub(context, state.live_cursor);
  if (!asked) return poll_failed(context, state, std::move(asked).error());
  const Response& answer = *asked;
  // A room being re-keyed answers every request with the handover; the member's exchange worker
  // follows it and this session ends with it, so the poll only waits.
  if (answer.rekey) return LivePollOutcome::Polled;
  if (answer.cursor > state.highest_change_cursor) {
    if (context.exchange_request) context.exchange_request->store(true);
    state.highest_change_cursor = answer.cursor;
  }
  if (auto checked = check_poll_answer(answer, context.local_peer_id, state.live_cursor); !checked)
    return poll_failed(context, state, PollFailure{std::move(checked).error(), false});
  state.last_success = clock().monotonic();
  state.last_logged.reset();

  AppliedPoll applied;
  if (!answer.live_texts.empty()) {
    const std::optional<LiveTextSettings> settings = read_live_settings();
    if (!apply_poll_texts(context, state, answer.live_texts, settings, applied)) return LivePollOutcome::Stopped;
    show_newest_text(context, answer.live_texts.back(), settings, applied);
  }
  if (!applied.summary.received_paste_ids.empty()) emit_lan_sync_history_changed(applied.summary);
  refresh_status(context, answer);
  state.live_cursor = *answer.live_cursor;
  return LivePollOutcome::Polled;
}

void run_live_text_sync(LiveTextThreadContext context) {
  if (!context.live) return;
  LiveTextPollState state(clock().monotonic());
  while (!context.live->stopped()) {
    const LivePollOutcome outcome = poll_live_text_once(context, state);
    if (outcome == LivePollOutcome::Stopped || outcome == LivePollOutcome::SessionEnded) return;
    for (int pause = 0; pause < 5; ++pause) {
      if (context.live->stopped()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

void copy_live_text_to_clipboard(const std::string& text) {
  if (is_white_space_only(text)) return;
  // Shared with the received-file copies, so the two never write the clipboard at once; a
  // poisoned lock still serialises.
  PoisonLock lock(received_clipboard_mutex());
  const LiveTextEnvironment environment = environment_slot().get();
  if (!environment.settings || !environment.write_clipboard) return;
  auto settings = environment.settings();
  if (!settings || !settings->copy_received_text) return;
  const auto written = environment.write_clipboard(text);
  if (!written) report_local_failure(written.error());
  if (written && !*written) return;
  emit_lan_clipboard_event(kLanTransferClipboardEvent, LanClipboardReport{"text", written.ok(), 1, ""});
}

}  // namespace tova::lan_sync
