// A rejoin after a five-minute cut between two devices of a group that share a library of text
// snippets: the bytes their reconciliation puts on the wire and the wall time until their ledgers
// agree again.
//
// BM_LanReconcileAfterCut/records:N: two scratch stores, a HOST and a MEMBER, each naming its
// device in its ledger. The host saves N snippets (as the snippet command saves them), and a first
// session carries them to the member through reconciliation rounds until one reports the two
// agreed: both stores hold the N snippets under the same ledger rows, and the member's marks say
// how far it agreed. That session then ends as a kill or a room switch ends it (the session's
// change tracking goes), so during the cut only the ledgers note what changes. In the cut each
// side saves 1,500 snippets (5 a second for 300 s, the outside test rig's rate) and edits 300 of
// the shared ones, through the snippet editor's save (with a note, saved as the note command
// does, on every third); 60 of the edited ones are edited on both sides. Then the rejoin: a new
// hosted room with both devices and new storage sessions, and rounds of the member's
// reconciliation (run_reconcile_round) with the host's real handler (answer_member_request) until
// a round reports `agreed`. Every request is written as JSON and read back before the handler
// takes it, and every answer the same way back. Between two rounds the member exchanges with the
// host (its collection sent, the events the host queued for it delivered into its store) while,
// at the same time as on two machines, the host runs its own exchange (run_host_member_exchange),
// which takes the records the member sent.
// The member is put in the room as a join puts it there (no join request crosses). Setup, the
// cut and the checks afterwards are outside the timing; the loops' waits (the host's tick, the
// member worker's wake-up) are not modelled, the work between rounds is all timed. A step that
// fails ends the rejoin as it ends a member worker's session (a host that expired the member
// answers SYNC_SESSION_EXPIRED, say): the run then reports `agreed` 0 with the counters up to
// there, and its label names the step and the code.
//
// Counters:
//   records                    N, the snippets both devices held before the cut
//   made_per_side              snippets each side saved during the cut (1,500)
//   edited_per_side            shared snippets each side edited during the cut (300)
//   rounds                     reconciliation rounds up to and including the agreed one
//   wire_bytes                 every request and answer of the rejoin, JSON and attachments, both
//                              ways: the comparisons, the records themselves and the exchanges
//   summary_bytes              the ledger_read and ledger_offer requests and their answers only:
//                              what comparing the two ledgers costs
//   library_bytes              the size of one device's library: every file of the host's data
//                              folder (its database after a checkpoint, and the snippets' files)
//                              as the rejoin starts
//   wire_share_of_library      wire_bytes / library_bytes (target <= 0.01)
//   summary_share_of_library   summary_bytes / library_bytes
//   messages                   requests sent (each one has one answer)
//   seconds_to_agreement       wall time from the first round to the agreed one, everything
//                              between rounds included (target <= 10); also the benchmark's time
//   round_seconds, member_exchange_seconds, host_exchange_seconds
//                              how it divides: the rounds, the member's exchanges, the host's
//                              (the two exchanges overlap, as two devices' do; both share this
//                              machine's disk and cores)
//   agreed                     1 when a round reported agreement, both ledgers hold the same rows
//                              with the same versions, every snippet saved in the cut is on both
//                              devices exactly once and every edited one holds the same text and
//                              note on both; else 0
// The two runs, 1,000 and 100,000 records, do the same cut: the rejoin's bytes and time must not
// grow with the library. The 100,000 run takes about a quarter of an hour, nearly all of it the
// setup (saving the library and carrying it to the member).
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "bench_support.h"
#include "lan_sync/data/receive/delivery.h"
#include "lan_sync/local/record_organization.h"
#include "lan_sync/data/selection/outgoing_changes.h"
#include "lan_sync/data/receive/applier_binding.h"
#include "lan_sync/data/tracking/tracking.h"
#include "lan_sync/files/session_tables.h"
#include "lan_sync/hub/batching.h"
#include "lan_sync/hub/change_tracking.h"
#include "lan_sync/hub/exchange_transaction.h"
#include "lan_sync/hub/follow_up.h"
#include "lan_sync/hub/host_loop.h"
#include "lan_sync/hub/member_request.h"
#include "lan_sync/hub/member_transfers.h"
#include "lan_sync/hub/member_worker.h"
#include "lan_sync/session/outbox.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/ledger/ledger.h"
#include "lan_sync/model/request.h"
#include "lan_sync/model/response.h"
#include "lan_sync/hub/reconcile_round.h"
#include "lan_sync/session/storage_session.h"
#include "lan_sync/status/lan_status.h"
#include "paste_snippets/text_edit.h"
#include "paste_snippets/text_snippets.h"
#include "records/history/notes.h"
#include "settings/settings.h"
#include "storage/retention.h"
#include "storage/store.h"

namespace {

using namespace tova;
using namespace tova::lan_sync;
using tova::bench::die;
using tova::bench::must;

constexpr std::size_t kMadePerSide = 1'500;   // 5 a second for 300 s
constexpr std::size_t kEditedPerSide = 300;
constexpr std::size_t kEditedByBoth = 60;      // of those, edited on both sides
constexpr std::size_t kNoteEvery = 3;          // every third edit also sets a note
constexpr std::size_t kEditStride = 7'919;     // spreads the edits over the library (a prime)
constexpr int kRejoinRoundLimit = 50;

const std::string kHostPeer = "3b9f0c5e7a214d68b1e0f2a4c6d8e0f1";
const std::string kMemberPeer = "8c1d2e3f4a5b6c7d8e9f0a1b2c3d4e5f";
const std::string kHostDevice = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::string kMemberDevice = "a1b2c3d4e5f60718293a4b5c6d7e8f90";

// What the room shares: text snippets with their notes, tags and favourite marks.
SyncScope room_switches() {
  SyncScope scope;
  scope.paste = scope.paste_text = scope.paste_favorites = true;
  scope.paste_notes = scope.paste_tags = true;
  return scope;
}

// A snippet's text as people keep them, a line or a short paragraph (60 to 420 bytes), different
// for every tag and number and the same every run.
std::string snippet_text(std::string_view tag, std::uint64_t n) {
  static constexpr std::array<std::string_view, 24> kWords = {
      "invoice", "meeting", "address", "tomorrow", "password", "reference", "shipping", "the",
      "draft",   "budget",  "review",  "please",   "call",     "station",   "order",    "and",
      "notes",   "release", "client",  "update",   "ticket",   "morning",   "project",  "of"};
  std::uint64_t x = (n + 1) * 0x9E3779B97F4A7C15ULL;
  for (char c : tag) x = (x ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  std::string text = std::string(tag) + " " + std::to_string(n) + ":";
  const std::size_t length = 60 + next() % 361;
  while (text.size() < length) {
    text += ' ';
    text += kWords[next() % kWords.size()];
  }
  return text;
}

// Settings and stores kept out of the way: every record is kept (the count limits would archive
// the library).
void install_once() {
  static const bool installed = [] {
    pin_settings(AppSettings{});
    set_retention_settings_reader([]() -> Result<RetentionSettingsKeys, std::string> {
      RetentionSettingsKeys keys;
      keys.history_retention_mode = "keep";
      return keys;
    });
    return true;
  }();
  (void)installed;
}

// The follow-up both sessions are given: received changes delivered without the clipboard or
// sounds.
std::shared_ptr<const FollowUpSteps> quiet_follow_up() {
  static const std::shared_ptr<const FollowUpSteps> steps = [] {
    ReceivedDeliveryEnvironment environment;
    environment.settings = [] { return Result<ReceivedCopySettings>(ReceivedCopySettings{}); };
    environment.status = [] { return ReceivedStatusView{"connected", room_switches()}; };
    environment.write_clipboard = [](const std::string&) { return Result<bool>(false); };
    environment.retention = [] {
      return Result<RetentionSettings, std::string>(must(load_retention_settings(), "retention"));
    };
    return std::make_shared<const DeliveryFollowUpSteps>(std::move(environment),
                                                         application_received_change_appliers());
  }();
  return steps;
}

// One device: its store in a scratch folder (removed with it) and its ledger identity.
struct Device {
  Device(const std::string& tag, std::string peer_id, std::string device_id)
      : folder(tova::bench::make_scratch(tag)), peer(std::move(peer_id)) {
    storage = std::make_shared<StorageState>(must(open_storage(folder / "data"), "open the store"));
    auto guard = must(read_storage_state(*storage), "the store");
    database_path = *(*guard).database_path();
    must(run_write_transaction(*guard,
                               [&](db::Connection& conn) -> Result<Unit, StorageError> {
                                 TOVA_CHECK(ensure_sync_ledger(conn));
                                 TOVA_CHECK(set_ledger_identity(conn, LedgerIdentity{device_id, peer, true}));
                                 return Unit{};
                               }),
         "the ledger");
  }
  ~Device() {
    storage.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Saved as the snippet command saves one; the new item's id (texts are never repeated, so the
  // save writes a new item, and nothing else writes the store meanwhile).
  std::string save_snippet(const std::string& text) {
    must(run_save_text_snippet(*storage, TextSnippetSaveContext{nullptr, nullptr}, text), "save a snippet");
    auto guard = must(read_storage_state(*storage), "the store");
    auto conn = must(lock_writer_connection(*guard), "the writer");
    const auto newest = must(conn->query_optional<std::pair<std::string, std::string>>(
                                 "SELECT id, text_content FROM paste_items ORDER BY item_pk DESC LIMIT 1", {},
                                 [](const db::Statement& s) -> Result<std::pair<std::string, std::string>, StorageError> {
                                   TOVA_TRY(std::string id, s.get_text(0));
                                   TOVA_TRY(std::string saved, s.get_text(1));
                                   return std::pair{std::move(id), std::move(saved)};
                                 }),
                             "the saved snippet");
    if (!newest || newest->second != text) die("the save wrote no new snippet");
    return newest->first;
  }

  // A new text saved through the snippet editor, as its save command does.
  void edit_text(const std::string& id, const std::string& text) {
    const PasteTextSnapshot snapshot = must(get_paste_text_snapshot(*storage, id), "the editor's snapshot");
    PasteTextMutation mutation;
    mutation.record_id = id;
    mutation.storage_revision = storage->generation().load();
    mutation.request_id = "edit-" + id;
    mutation.action.action = PasteTextAction::Save{text};
    mutation.token = snapshot.token;
    bool committed = false;
    must(run_paste_text_mutation(*storage, mutation, {}, committed), "edit a snippet");
  }

  // The note saved as the note command saves it, under the row version it read.
  void save_note(const std::string& id, const std::string& content) {
    auto guard = must(read_storage_state(*storage), "the store");
    const std::uint64_t revision = storage->generation().load();
    const RecordNoteDto current = must(get_record_note_body(*guard, revision, RecordKind::Paste, id), "the note");
    SaveRecordNoteArgs args;
    args.kind = RecordKind::Paste;
    args.record_id = id;
    args.expected_row_version = current.row_version;
    args.storage_revision = revision;
    args.content = content;
    bool changed = false;
    must(save_record_note_body(*guard, revision, args, changed), "save a note");
  }

  // The record a wire key stands for here, as the ledger names it.
  std::string local_id_of(const std::string& wire_key) {
    auto guard = must(read_storage_state(*storage), "the store");
    const auto row = must(run_write_transaction(*guard, [&](db::Connection& conn) { return read_ledger_row(conn, wire_key); }),
                          "a ledger row");
    if (!row) die("no ledger row for " + wire_key);
    return row->local_id;
  }

  std::filesystem::path folder;
  std::string peer;
  std::shared_ptr<StorageState> storage;
  std::filesystem::path database_path;
};

bool is_summary(const Request& request) {
  return std::holds_alternative<Request::LedgerRead>(request.message) ||
         std::holds_alternative<Request::LedgerOffer>(request.message);
}

std::uint64_t message_bytes(const SyncMessageText& text) {
  return text.json.size() + (text.attachment ? text.attachment->size() : 0);
}

// `work`'s answer, its wall time added to `total`.
template <typename Work>
auto timed(double& total, Work&& work) {
  struct Add {
    double& total;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~Add() { total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); }
  } add{total};
  return work();
}

// One session of the pair: the hosted room with both devices in it, their storage sessions with
// change tracking, the host's handler and loop context, and the member's side of its exchanges.
// Every request crosses as the wire carries it: written, read back, handled, answered, read back.
class PairSession {
 public:
  PairSession(Device& host, Device& member) : host_(host), member_(member) {
    host_storage_ = must(install_session_change_tracking(*host.storage, host.peer), "the host's tracking");
    member_storage_ = must(install_session_change_tracking(*member.storage, member.peer), "the member's tracking");
    host_storage_->parts = application_storage_session_parts();
    member_storage_->parts = application_storage_session_parts();

    room_ = std::make_shared<SharedHubRoom>();
    HubRoom& room = room_->room;
    room = new_hub_room(host.peer, "Host", 5);
    room.scope = room_switches();
    sync_host_member_scope(room);
    if (auto table = session_file_table(host_storage_->tables)) room.file_table = std::move(table);
    room.join_count += 1;
    insert_room_member(room, member.peer, "Member");
    room.members.at(host.peer).epoch = room.join_count;
    // What the member's join answer handed it: its rule with the room's kinds.
    member_scope_ = member_answer_scope(room, member.peer);

    lock_ = std::make_shared<HostStorageLock>();
    lock_->session = host_storage_;
    lock_->database_path = host.database_path;
    lock_->storage = host.storage;
    LanSyncStatus hosting;
    hosting.state = "hosting";
    hosting.interval_seconds = 5;
    hosting.scope = room.scope;
    status_ = std::make_shared<LanSyncStatusHandle>(hosting);

    hub_.storage = lock_;
    hub_.room = room_;
    hub_.stop = stop_;
    hub_.status = status_;

    host_session_ = new_lan_session_state(LanSessionValues{stop_, host.storage, host.database_path, host.peer, room_,
                                                           {}, host_storage_->tables, nullptr, nullptr,
                                                           quiet_follow_up()});
    member_session_ = new_lan_session_state(LanSessionValues{member_stop_, member.storage, member.database_path,
                                                             member.peer, nullptr, {}, member_storage_->tables, nullptr,
                                                             nullptr, quiet_follow_up()});
    host_loop_.emplace(HostLoopContext{make_session_command_channel().receiver, std::string(64, 'e'), stop_,
                                       std::make_shared<std::atomic<bool>>(false), status_, lock_, room_, host_session_,
                                       std::make_shared<TransferTable>(), nullptr, nullptr, 0});
  }

  // The end of the session as a kill or a room switch ends it: the change tracking goes with the
  // session, so what either side writes next is known to its ledger alone.
  ~PairSession() {
    stop_->store(true);
    member_stop_->store(true);
    for (auto [device, session] : {std::pair{&host_, host_storage_}, std::pair{&member_, member_storage_}}) {
      auto guard = must(write_storage_state(*device->storage), "the store");
      must(remove_sync_change_tracking(*session, *guard), "remove the tracking");
    }
    join_lan_session_workers(*host_session_);
    join_lan_session_workers(*member_session_);
  }

  // The member's request to the host and the host's answer, both through their JSON text.
  Result<Response> send(const Request& request) {
    const SyncMessageText sent = must(write_sync_request_json(request), "the request's JSON");
    Request received = must(read_sync_request(sent.json), "the request read back");
    const Response answer = answer_member_request(hub_, std::move(received));
    const SyncMessageText back = must(write_sync_response_json(answer), "the answer's JSON");
    auto read = read_sync_response_json(back.json, back.attachment);
    const std::uint64_t bytes = message_bytes(sent) + message_bytes(back);
    wire_bytes += bytes;
    if (is_summary(request)) summary_bytes += bytes;
    ++messages;
    return read;
  }

  // One round of the member's reconciliation.
  Result<ReconcileRound> reconcile() {
    ReconcileInputs inputs{[this](const Request& request) { return send(request); }, member_.peer, member_.storage,
                           member_storage_, member_scope_};
    return run_reconcile_round(inputs);
  }

  // The member's exchange as its worker runs one: its collection in the outbox, every batch sent,
  // and the events of each answer delivered into its store.
  Status<> member_exchange() {
    SyncOutbox& outbox = member_storage_->outbox;
    if (outbox_empty(outbox)) {
      OutgoingExchange prepared;
      {
        TOVA_TRY(StorageWriteGuard guard, lock_session_storage(*member_.storage, *member_storage_));
        TOVA_TRY(prepared, prepare_outgoing_exchange(*member_storage_, *guard, member_scope_));
      }
      ExchangeBatches split = split_exchange_batches(std::move(prepared.changes));
      if (!split.refused.empty()) return err("the member's collection holds a change the hub refuses");
      fill_outbox(outbox, std::move(split.batches), std::move(prepared.file_changes));
    }
    while (const OutboxBatch* front = outbox_front(outbox)) {
      const std::uint64_t sequence = outbox_front_sequence(outbox);
      Request request;
      if (outbox_front_is_last(outbox))
        request.message = Request::Exchange{member_.peer, sequence, member_cursor_, front->changes, std::nullopt, std::nullopt};
      else
        request.message = Request::ExchangePartial{member_.peer, sequence, member_cursor_, front->changes};
      TOVA_TRY(const Response answer, send(request));
      if (answer.error) return err(*answer.error);
      acknowledge_outbox_front(outbox);
      TOVA_TRY(std::vector<SyncEvent> events,
               receive_answer_events(member_session_, answer.events, answer.scope, answer.peers));
      TOVA_TRY(const std::uint64_t delivered,
               deliver_received_changes(*member_session_, *member_storage_, *member_.storage, member_.database_path,
                                        std::move(events), answer.scope));
      (void)delivered;
      {
        TOVA_TRY(StorageWriteGuard guard, lock_session_storage(*member_.storage, *member_storage_));
        TOVA_CHECK(commit_selection_rule(*member_storage_, *guard, answer.scope));
      }
      member_scope_ = answer.scope;
      member_cursor_ = answer.cursor;
    }
    (void)take_outbox_file_changes(outbox);
    return ok_status();
  }

  // The host's own exchange as its loop runs one, under the storage lock the loop holds.
  Status<> host_exchange() {
    PoisonLock held(lock_->mutex);
    return run_host_member_exchange(*host_loop_, *host_storage_);
  }

  struct Outcome {
    int rounds = 0;
    bool agreed = false;
    std::optional<std::string> failure;  // the step that failed and its code; the rejoin ends there
  };
  // Rounds until one reports agreement; between two, the member's exchange and the host's. A
  // failure ends the session as it ends a member worker's.
  Outcome run_until_agreed(int limit) {
    Outcome outcome;
    while (outcome.rounds < limit) {
      ++outcome.rounds;
      auto round = timed(round_seconds, [&] { return reconcile(); });
      if (!round) {
        outcome.failure = "round " + std::to_string(outcome.rounds) + ": " + round.error();
        break;
      }
      if (round->agreed) {
        outcome.agreed = true;
        break;
      }
      // Two devices do their exchanges at once, the host's loop taking what the round sent it
      // while the member's worker delivers what the host queued for it.
      auto host_done = std::async(std::launch::async, [&] { return timed(host_exchange_seconds, [&] { return host_exchange(); }); });
      auto member_done = timed(member_exchange_seconds, [&] { return member_exchange(); });
      auto host_result = host_done.get();
      if (!member_done) {
        outcome.failure = "the member's exchange after round " + std::to_string(outcome.rounds) + ": " + member_done.error();
        break;
      }
      if (!host_result) {
        outcome.failure = "the host's exchange after round " + std::to_string(outcome.rounds) + ": " + host_result.error();
        break;
      }
    }
    return outcome;
  }

  std::uint64_t wire_bytes = 0;
  std::uint64_t summary_bytes = 0;
  std::uint64_t messages = 0;
  // Where the time went: the rounds, the member's exchanges, the host's.
  double round_seconds = 0;
  double member_exchange_seconds = 0;
  double host_exchange_seconds = 0;

 private:
  Device& host_;
  Device& member_;
  std::shared_ptr<SyncStorageSession> host_storage_;
  std::shared_ptr<SyncStorageSession> member_storage_;
  std::shared_ptr<SharedHubRoom> room_;
  std::shared_ptr<HostStorageLock> lock_;
  std::shared_ptr<LanSyncStatusHandle> status_;
  SyncStopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  SyncStopFlag member_stop_ = std::make_shared<std::atomic<bool>>(false);
  HubHandlerContext hub_;
  std::shared_ptr<LanSession> host_session_;
  std::shared_ptr<LanSession> member_session_;
  std::optional<HostLoopContext> host_loop_;
  SyncScope member_scope_;
  std::uint64_t member_cursor_ = 0;
};

// --- Reading the stores back ------------------------------------------------------------------

template <typename T, typename Read>
T read_store(Device& device, Read&& read) {
  auto guard = must(read_storage_state(*device.storage), "the store");
  return must(run_write_transaction(*guard, [&](db::Connection& conn) -> Result<T, StorageError> { return read(conn); }),
              "read the store");
}

// Every ledger row as (state, version), by wire key.
std::map<std::string, std::pair<int, std::string>> ledger_versions(Device& device) {
  using Versions = std::map<std::string, std::pair<int, std::string>>;
  return read_store<Versions>(device, [](db::Connection& conn) -> Result<Versions, StorageError> {
    Versions out;
    TOVA_TRY(const std::vector<LedgerRow> rows, ledger_rows_after(conn, 0, std::size_t{1} << 40));
    for (const LedgerRow& row : rows) out[row.wire_key] = {static_cast<int>(row.state), ledger_row_version(row)};
    return out;
  });
}

// How many snippets hold each text.
std::unordered_map<std::string, int> text_counts(Device& device) {
  using Counts = std::unordered_map<std::string, int>;
  return read_store<Counts>(device, [](db::Connection& conn) -> Result<Counts, StorageError> {
    Counts out;
    TOVA_TRY(auto stmt, conn.prepare("SELECT text_content FROM paste_items WHERE text_content IS NOT NULL"));
    for (;;) {
      TOVA_TRY(const bool more, stmt.step());
      if (!more) break;
      TOVA_TRY(std::string text, stmt.get_text(0));
      ++out[std::move(text)];
    }
    return out;
  });
}

// The snippet's text and note ("" without one).
std::pair<std::string, std::string> text_and_note(Device& device, const std::string& id) {
  using Pair = std::pair<std::string, std::string>;
  return read_store<Pair>(device, [&](db::Connection& conn) -> Result<Pair, StorageError> {
    TOVA_TRY(std::string text, conn.query_text("SELECT text_content FROM paste_items WHERE id = ?1", {db::SqlValue(id)}));
    TOVA_TRY(const std::optional<std::string> note,
             conn.query_optional<std::string>("SELECT content FROM record_notes WHERE kind = 'paste' AND record_id = ?1",
                                              {db::SqlValue(id)}, [](const db::Statement& s) { return s.get_text(0); }));
    return Pair{std::move(text), note.value_or("")};
  });
}

// Every file of the device's data folder, its database checkpointed first.
std::uint64_t library_bytes(Device& device) {
  {
    auto guard = must(read_storage_state(*device.storage), "the store");
    auto conn = must(lock_writer_connection(*guard), "the writer");
    must(conn->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  }
  std::uint64_t bytes = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(device.folder / "data"))
    if (entry.is_regular_file()) bytes += entry.file_size();
  return bytes;
}

// --- The benchmark -------------------------------------------------------------------------------

void BM_LanReconcileAfterCut(benchmark::State& state) {
  install_once();
  const auto records = static_cast<std::size_t>(state.range(0));
  if (records < kEditedPerSide * 2 - kEditedByBoth)
    die("the library is smaller than the edits");

  for (auto _ : state) {
    Device host("lan-reconcile-host", kHostPeer, kHostDevice);
    Device member("lan-reconcile-member", kMemberPeer, kMemberDevice);

    // The shared library: made on the host, carried to the member by a first session.
    std::vector<std::string> host_ids;
    host_ids.reserve(records);
    for (std::size_t i = 0; i < records; ++i) host_ids.push_back(host.save_snippet(snippet_text("library", i)));
    {
      PairSession first(host, member);
      const auto carried = first.run_until_agreed(static_cast<int>(records / 500 + 20));
      if (!carried.agreed) die("the first session did not carry the library: " + carried.failure.value_or("no agreement"));
    }

    // The cut: both sides save and edit while apart, interleaved as two devices in use are.
    struct Edit {
      std::size_t shared;  // index into the library
      std::string text;
      std::optional<std::string> note;
    };
    std::vector<std::string> made_texts;
    std::vector<Edit> host_edits, member_edits;
    for (std::size_t i = 0; i < kEditedPerSide; ++i) {
      const std::size_t host_index = (i * kEditStride) % records;
      const std::size_t member_index = ((i + kEditedPerSide - kEditedByBoth) * kEditStride) % records;
      const bool noted = i % kNoteEvery == 0;
      host_edits.push_back(Edit{host_index, snippet_text("host edit", i),
                                noted ? std::optional<std::string>("host note " + std::to_string(i)) : std::nullopt});
      member_edits.push_back(Edit{member_index, snippet_text("member edit", i),
                                  noted ? std::optional<std::string>("member note " + std::to_string(i)) : std::nullopt});
    }
    std::vector<std::string> member_ids(records);
    for (const auto* edits : {&host_edits, &member_edits})
      for (const Edit& edit : *edits)
        member_ids[edit.shared] = member.local_id_of(kHostPeer + ":" + host_ids[edit.shared]);
    const std::size_t edit_every = kMadePerSide / kEditedPerSide;
    for (std::size_t t = 0; t < kMadePerSide; ++t) {
      for (Device* device : {&host, &member}) {
        const bool on_host = device == &host;
        made_texts.push_back(snippet_text(on_host ? "host cut" : "member cut", t));
        device->save_snippet(made_texts.back());
        if (t % edit_every != 0) continue;
        const Edit& edit = (on_host ? host_edits : member_edits)[t / edit_every];
        const std::string& id = on_host ? host_ids[edit.shared] : member_ids[edit.shared];
        device->edit_text(id, edit.text);
        if (edit.note) device->save_note(id, *edit.note);
      }
    }

    // The rejoin.
    const std::uint64_t library = library_bytes(host);
    PairSession rejoin(host, member);
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = rejoin.run_until_agreed(kRejoinRoundLimit);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.SetIterationTime(seconds);

    // The checks: equal ledgers, every new snippet once on each side, every edit the same on both.
    bool agreed = outcome.agreed;
    const auto host_rows = ledger_versions(host);
    const auto member_rows = ledger_versions(member);
    if (host_rows != member_rows) agreed = false;
    if (host_rows.size() != records + 2 * kMadePerSide) agreed = false;
    for (Device* device : {&host, &member}) {
      const auto counts = text_counts(*device);
      for (const std::string& text : made_texts) {
        const auto found = counts.find(text);
        if (found == counts.end() || found->second != 1) agreed = false;
      }
    }
    // An edited snippet holds one of its edits' texts, and their note when one set a note.
    struct Expected {
      std::set<std::string> texts;
      std::set<std::string> notes;
    };
    std::map<std::size_t, Expected> expected;
    for (const auto* edits : {&host_edits, &member_edits}) {
      for (const Edit& edit : *edits) {
        expected[edit.shared].texts.insert(edit.text);
        if (edit.note) expected[edit.shared].notes.insert(*edit.note);
      }
    }
    for (const auto& [shared, want] : expected) {
      const auto on_host = text_and_note(host, host_ids[shared]);
      const auto on_member = text_and_note(member, member_ids[shared]);
      if (on_host != on_member || !want.texts.contains(on_host.first)) agreed = false;
      if (want.notes.empty() ? !on_host.second.empty() : !want.notes.contains(on_host.second)) agreed = false;
    }

    state.counters["records"] = static_cast<double>(records);
    state.counters["made_per_side"] = static_cast<double>(kMadePerSide);
    state.counters["edited_per_side"] = static_cast<double>(kEditedPerSide);
    state.counters["rounds"] = outcome.rounds;
    state.counters["wire_bytes"] = static_cast<double>(rejoin.wire_bytes);
    state.counters["summary_bytes"] = static_cast<double>(rejoin.summary_bytes);
    state.counters["library_bytes"] = static_cast<double>(library);
    state.counters["wire_share_of_library"] = static_cast<double>(rejoin.wire_bytes) / static_cast<double>(library);
    state.counters["summary_share_of_library"] = static_cast<double>(rejoin.summary_bytes) / static_cast<double>(library);
    state.counters["messages"] = static_cast<double>(rejoin.messages);
    state.counters["seconds_to_agreement"] = seconds;
    state.counters["round_seconds"] = rejoin.round_seconds;
    state.counters["member_exchange_seconds"] = rejoin.member_exchange_seconds;
    state.counters["host_exchange_seconds"] = rejoin.host_exchange_seconds;
    state.counters["agreed"] = agreed ? 1 : 0;
    if (outcome.failure) state.SetLabel("stopped at " + *outcome.failure);
  }
}

BENCHMARK(BM_LanReconcileAfterCut)
    ->ArgName("records")
    ->Arg(1'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
