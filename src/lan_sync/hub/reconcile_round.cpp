#include "lan_sync/hub/reconcile_round.h"

#include <algorithm>
#include <set>
#include <utility>

#include "lan_sync/codes.h"
#include "lan_sync/local/path_reference.h"
#include "lan_sync/hub/batching.h"
#include "lan_sync/hub/change_checks.h"
#include "lan_sync/hub/exchange_errors.h"
#include "lan_sync/ledger/ledger.h"
#include "lan_sync/ledger/upkeep.h"
#include "lan_sync/ledger/whole_records.h"
#include "lan_sync/hub/reconcile_compare.h"
#include "lan_sync/session/storage_session.h"
#include "storage/store.h"

namespace tova::lan_sync {

namespace {

// Enough of the store's waiting notes are taken before a round that the offer reflects what this
// device just wrote; a store with more takes the rest over the next rounds.
constexpr std::size_t kRoundNotes = 10'000;
// The whole records one request carries, and the bytes built before they go.
constexpr std::uint64_t kRoundBuildBytes = 33'554'432;
// The host's listed versions a session keeps: a few pages' worth.
constexpr std::size_t kMaxListedVersions = 5 * kMaxLedgerEntries;
// Wants and offers a session keeps pending by key, each.
constexpr std::size_t kMaxPendingKeys = kMaxLedgerEntries;
// The rows of this device one round reads for its offer at most: a few pages.
constexpr std::size_t kMaxOfferRowsRead = 5 * kMaxLedgerEntries;

template <typename T, typename Work>
Result<T> on_store(const ReconcileInputs& in, Work&& work) {
  TOVA_TRY(StorageWriteGuard guard, lock_session_storage(*in.storage, *in.session));
  Storage& storage = *guard;
  auto done = run_write_transaction(storage, [&](db::Connection& conn) -> Result<T, StorageError> {
    return work(conn, storage);
  });
  if (!done) return err(lan_storage_error_text(done.error()));
  return std::move(done).value();
}

Result<Response> ask(const ReconcileInputs& in, Request request) {
  TOVA_TRY(Response answer, in.send(request));
  if (answer.error) return err(*answer.error);
  return answer;
}

struct Prepared {
  bool ledger = false;  // the store names this device in a ledger
  std::vector<LedgerReadMark> marks;
};

struct Compared {
  std::vector<std::string> wants;
  std::vector<LedgerEntry> offers;
  bool offers_whole = true;    // every row after the confirmed mark was offered
  std::int64_t offered_upto = 0;
  LedgerMark mark;
  std::map<std::string, std::string> deleted_wants;
  std::map<std::string, LedgerEntry> wanted_entries;  // the listing of each want that has one
  std::set<std::string> kept_asks;  // wants asked for only because the store keeps them
};

using ReconcileCursor = SyncStorageSession::ReconcileCursor;

// member_wants, with what earlier rounds found about records deleted here: a version asked for
// is refused once its whole record came and left the record deleted.
bool still_wanted(const std::optional<LedgerRow>& local, const LedgerEntry& entry,
                  const std::map<std::string, std::string>& deleted_wants, const std::set<std::string>& answered) {
  const auto refused = deleted_wants.find(entry.key);
  const bool came = refused != deleted_wants.end() && answered.contains(entry.key);
  return member_wants(local, entry, came ? &refused->second : nullptr);
}

// A pending want of a record the host listed as deleted: wanted while this device holds it in
// another version and no copy has come since it was asked for.
bool host_deleted_still_wanted(const std::optional<LedgerRow>& local, const LedgerEntry& entry,
                               const std::set<std::string>& came) {
  return local && local->state == LedgerState::Live && ledger_table_of(local->kind) == ledger_table_of(entry.kind) &&
         ledger_row_version(*local) != entry.version && !came.contains(entry.key);
}

// still_wanted for a want asked for in an earlier round.
bool pending_still_wanted(const SyncStorageSession& session, const std::optional<LedgerRow>& local,
                          const LedgerEntry& entry, const std::map<std::string, std::string>& deleted_wants,
                          const std::set<std::string>& answered, const std::set<std::string>& host_deleted_came) {
  if (entry.deleted && session.host_deleted_asks.contains(entry.key))
    return host_deleted_still_wanted(local, entry, host_deleted_came);
  return still_wanted(local, entry, deleted_wants, answered);
}

// Settles what arrived since the last round: a pending want is done once this device holds the
// listed version (or no longer wants it), and a stored mark moves to the session's cursor once
// nothing of its kind is pending.
Result<Unit, StorageError> settle_pending(db::Connection& conn, SyncStorageSession& session) {
  if (!session.reconcile_cursor) return Unit{};
  ReconcileCursor& cursor = *session.reconcile_cursor;
  for (auto it = cursor.pending_wants.begin(); it != cursor.pending_wants.end();) {
    TOVA_TRY(const std::optional<LedgerRow> local, read_ledger_row(conn, it->first));
    if (pending_still_wanted(session, local, it->second, session.deleted_wants, session.deleted_wants_answered,
                             session.host_deleted_answered))
      ++it;
    else
      it = cursor.pending_wants.erase(it);
  }
  TOVA_TRY(LedgerMark mark, read_ledger_mark(conn, cursor.epoch));
  LedgerMark moved = mark;
  if (cursor.pending_wants.empty()) moved.received = std::max(moved.received, static_cast<std::int64_t>(cursor.read_after));
  if (cursor.pending_offers.empty()) moved.confirmed = std::max(moved.confirmed, cursor.offer_after);
  if (moved != mark && !mark.device_id.empty()) TOVA_CHECK(save_ledger_mark(conn, moved));
  return Unit{};
}

// A record the host deleted that this device holds in another version is asked for when a version
// is first listed: the host has no copy, so another member's comes, and it may carry an edit this
// device lacks. It stays pending until that copy has come.
bool ask_host_deleted(SyncStorageSession& session, const std::optional<LedgerRow>& local, const LedgerEntry& entry) {
  if (!entry.deleted || !host_deleted_still_wanted(local, entry, {})) return false;
  if (!first_ask_in_version(session.host_deleted_asks, entry.key, entry.version, kMaxListedVersions)) return false;
  session.host_deleted_answered.erase(entry.key);
  return true;
}

// Notes what the host's page listed; a new host's epoch starts afresh, and a session that read
// more than it keeps forgets the oldest listing at once (a row then is only offered once more).
void note_listed_versions(SyncStorageSession& session, const LedgerPage& page) {
  if (session.listed_epoch != page.epoch || session.listed_versions.size() + page.entries.size() > kMaxListedVersions) {
    session.listed_versions.clear();
    session.listed_epoch = page.epoch;
  }
  for (const LedgerEntry& entry : page.entries) session.listed_versions[entry.key] = {entry.version, entry.deleted};
}

// Whether the host listed this very version of the row, as held there.
bool host_listed(const SyncStorageSession& session, const LedgerRow& row) {
  const auto listed = session.listed_versions.find(row.wire_key);
  return listed != session.listed_versions.end() && !listed->second.second &&
         listed->second.first == ledger_row_version(row);
}

// The records the host asked for, sent whole in requests of at most 200 changes; the keys with no
// record to send go into `unsent` when given.
Result<std::size_t> send_whole_records(const ReconcileInputs& in, const std::vector<std::string>& keys,
                                       std::vector<std::pair<std::string, std::string>>& refused,
                                       std::vector<std::string>* unsent = nullptr) {
  std::size_t sent = 0;
  std::size_t next = 0;
  while (next < keys.size()) {
    std::vector<SyncChange> changes;
    TOVA_TRY(next, on_store<std::size_t>(in, [&](db::Connection& conn, Storage& storage) -> Result<std::size_t, StorageError> {
      std::uint64_t bytes = 0;
      std::size_t i = next;
      for (; i < keys.size() && bytes < kRoundBuildBytes && changes.size() < kMaxChangesPerBatch; ++i) {
        TOVA_TRY(const std::optional<LedgerRow> row, read_ledger_row(conn, keys[i]));
        std::vector<SyncChange> whole;
        if (row) {
          TOVA_TRY(whole, build_whole_record(conn, storage, in.local_peer_id, *row, in.scope));
        }
        if (whole.empty() && unsent != nullptr) unsent->push_back(keys[i]);
        for (SyncChange& change : whole) {
          bytes += sync_change_json_size(change);
          changes.push_back(std::move(change));
        }
      }
      return i;
    }));
    if (changes.empty()) continue;
    ExchangeBatches batches = split_exchange_batches(std::move(changes));
    for (const RefusedChange& refusal : batches.refused) refused.emplace_back(refusal.key, refusal.code);
    for (std::vector<SyncChange>& batch : batches.batches) {
      if (batch.empty()) continue;
      auto answer = ask(in, Request{Request::LedgerRecords{in.local_peer_id, batch}});
      if (answer) {
        sent += batch.size();
        continue;
      }
      if (classify_exchange_error(answer.error()) != ExchangeErrorKind::Refused) return err(answer.error());
      // A record the host refuses for its own data is left out alone, the rest go on.
      for (SyncChange& change : batch) {
        const std::string key = change.key;
        auto one = ask(in, Request{Request::LedgerRecords{in.local_peer_id, {std::move(change)}}});
        if (one) {
          ++sent;
        } else if (classify_exchange_error(one.error()) == ExchangeErrorKind::Refused) {
          refused.emplace_back(key, one.error());
        } else {
          return err(one.error());
        }
      }
    }
  }
  return sent;
}

// A path reference goes whole only with its file, which an exchange's automatic delivery carries:
// the next collection sends those the host asked for again as new records. Only this device's own
// ones: the host takes a file's delivery from the device that made the reference.
Result<std::size_t> resend_path_references(const ReconcileInputs& in, const std::vector<std::string>& keys) {
  std::vector<std::pair<std::string, std::string>> marked;  // (local id, key)
  const std::string own = in.local_peer_id + ":path-";
  TOVA_TRY(const Unit done, on_store<Unit>(in, [&](db::Connection& conn, Storage&) -> Result<Unit, StorageError> {
    TOVA_TRY(const std::int64_t tracked,
             conn.query_i64("SELECT EXISTS(SELECT 1 FROM sqlite_temp_master WHERE type='table' AND "
                            "name='tovaline_lan_paths')"));
    if (tracked == 0) return Unit{};
    for (const std::string& key : keys) {
      if (!key.starts_with(own)) continue;
      TOVA_TRY(const std::optional<LedgerRow> row, read_ledger_row(conn, key));
      if (!row || row->state != LedgerState::Live || ledger_table_of(row->kind) != LedgerTable::Path) continue;
      TOVA_CHECK(conn.execute("INSERT INTO temp.tovaline_lan_paths (id, created) VALUES (?1, 1)\n"
                              "  ON CONFLICT(id) DO UPDATE SET created = 1",
                              {db::SqlValue(row->local_id)}));
      marked.emplace_back(row->local_id, key);
    }
    return Unit{};
  }));
  (void)done;
  for (const auto& [local_id, key] : marked) {
    in.session->paths.record_map.erase(key);
    in.session->paths.key_map[local_id] = key;
  }
  return marked.size();
}

// The copies other members wait for: those this device holds and may send go whole, the others are
// named as lacking, so that the host stops waiting for this device.
Result<std::size_t> answer_relay_asks(const ReconcileInputs& in, const std::vector<std::string>& asks,
                                      std::vector<std::pair<std::string, std::string>>& refused) {
  if (asks.empty()) return std::size_t{0};
  std::vector<std::string> held;
  std::vector<std::string> lacking;
  TOVA_TRY(const Unit sorted, on_store<Unit>(in, [&](db::Connection& conn, Storage&) -> Result<Unit, StorageError> {
    for (const std::string& key : asks) {
      if (held.size() + lacking.size() >= kMaxLedgerEntries) break;
      TOVA_TRY(const std::optional<LedgerRow> row, read_ledger_row(conn, key));
      // A path reference goes whole only with its file, from the device that made it.
      const bool sendable = row && member_offers(*row, in.scope) && ledger_table_of(row->kind) != LedgerTable::Path;
      (sendable ? held : lacking).push_back(key);
    }
    return Unit{};
  }));
  (void)sorted;
  const std::size_t refused_before = refused.size();
  TOVA_TRY(const std::size_t sent, send_whole_records(in, held, refused, &lacking));
  for (std::size_t i = refused_before; i < refused.size(); ++i) lacking.push_back(refused[i].first);
  if (!lacking.empty()) {
    TOVA_TRY(const Response told, ask(in, Request{Request::LedgerRecords{in.local_peer_id, {}, std::move(lacking)}}));
    (void)told;
  }
  return sent;
}

}  // namespace

Result<ReconcileRound> run_reconcile_round(const ReconcileInputs& in) {
  if (!in.storage || !in.session) return err(std::string(kSyncStateUnavailable));
  ReconcileRound round;

  // What changed here is in the ledger before anything is compared.
  TOVA_TRY(Prepared prepared, on_store<Prepared>(in, [&](db::Connection& conn, Storage& storage) -> Result<Prepared, StorageError> {
    Prepared out;
    TOVA_TRY(const std::optional<LedgerIdentity> identity, read_ledger_identity(conn));
    if (!identity) return out;
    out.ledger = true;
    for (std::size_t taken = 0; taken < kRoundNotes;) {
      TOVA_TRY(const LedgerUpkeep upkeep, take_ledger_notes(conn, storage, kRoundNotes - taken));
      taken += upkeep.taken;
      if (!upkeep.more || upkeep.taken == 0) break;
    }
    TOVA_CHECK(settle_pending(conn, *in.session));
    TOVA_TRY(const std::vector<LedgerMark> marks, list_ledger_marks(conn, kMaxLedgerReadMarks));
    const std::optional<ReconcileCursor>& cursor = in.session->reconcile_cursor;
    bool cursor_named = false;
    for (const LedgerMark& mark : marks) {
      std::uint64_t after = static_cast<std::uint64_t>(std::max<std::int64_t>(mark.received, 0));
      if (cursor && cursor->epoch == mark.epoch) {
        after = std::max(after, cursor->read_after);
        cursor_named = true;
      }
      out.marks.push_back(LedgerReadMark{mark.epoch, after});
    }
    if (cursor && !cursor_named && out.marks.size() < kMaxLedgerReadMarks)
      out.marks.push_back(LedgerReadMark{cursor->epoch, cursor->read_after});
    return out;
  }));
  // A store that takes no part in a ledger (a session started without this device's identity) has
  // nothing to compare.
  if (!prepared.ledger) {
    round.agreed = true;
    return round;
  }

  round.compared = true;
  TOVA_TRY(const Response read, ask(in, Request{Request::LedgerRead{in.local_peer_id, std::move(prepared.marks)}}));
  if (!read.ledger) return err(std::string(kSyncInvalidResponse));
  const LedgerPage& page = *read.ledger;
  if (page.epoch.empty() || page.entries.size() > kMaxLedgerEntries || page.next > page.seq)
    return err(std::string(kSyncInvalidResponse));

  note_listed_versions(*in.session, page);
  if (!in.session->reconcile_cursor || in.session->reconcile_cursor->epoch != page.epoch)
    in.session->reconcile_cursor = ReconcileCursor{page.epoch, 0, 0, {}, {}};
  ReconcileCursor& cursor = *in.session->reconcile_cursor;
  // A listing of a pending record replaces the version asked for.
  for (const LedgerEntry& entry : page.entries)
    if (auto pending = cursor.pending_wants.find(entry.key); pending != cursor.pending_wants.end()) pending->second = entry;
  const std::map<std::string, std::string> earlier_deleted_wants = in.session->deleted_wants;
  const std::set<std::string> answered = in.session->deleted_wants_answered;
  const std::set<std::string> host_deleted_came = in.session->host_deleted_answered;
  TOVA_TRY(Compared compared, on_store<Compared>(in, [&](db::Connection& conn, Storage&) -> Result<Compared, StorageError> {
    Compared out;
    std::set<std::string> wanted;
    // Every want of this round, the earlier rounds' first: those beyond what one offer carries stay
    // pending and are asked for in the next rounds.
    std::vector<std::string> pending_asks;
    std::vector<std::string> page_asks;
    for (const LedgerEntry& entry : page.entries) {
      if (!kind_travels_under(in.scope, entry.kind, false)) continue;
      TOVA_TRY(const std::optional<LedgerRow> local, read_ledger_row(conn, entry.key));
      if (!still_wanted(local, entry, earlier_deleted_wants, answered) && !ask_host_deleted(*in.session, local, entry))
        continue;
      if (!wanted.insert(entry.key).second) continue;
      page_asks.push_back(entry.key);
      out.wanted_entries[entry.key] = entry;
      if (local && local->state == LedgerState::Deleted) out.deleted_wants[entry.key] = entry.version;
    }
    // Wants kept from earlier rounds, maybe of another room: asked for again until a copy has come,
    // while this device still holds the record in another version and the host has listed nothing
    // new of it.
    std::vector<std::string> kept_asks;
    std::map<std::string, const LedgerEntry*> listed_now;
    for (const LedgerEntry& entry : page.entries) listed_now[entry.key] = &entry;
    TOVA_TRY(const std::vector<LedgerEntry> kept, read_kept_wants(conn, kMaxKeptWants));
    for (const LedgerEntry& want : kept) {
      const auto listed = listed_now.find(want.key);
      TOVA_TRY(const std::optional<LedgerRow> local, read_ledger_row(conn, want.key));
      if ((listed != listed_now.end() && *listed->second != want) ||
          !host_deleted_still_wanted(local, want, host_deleted_came)) {
        TOVA_CHECK(drop_kept_want(conn, want.key));
        continue;
      }
      if (!kind_travels_under(in.scope, want.kind, false)) continue;
      // So that the copy's arrival is noted as for any record the host deleted.
      in.session->host_deleted_asks.try_emplace(want.key, want.version);
      if (!wanted.insert(want.key).second) continue;
      kept_asks.push_back(want.key);
      out.kept_asks.insert(want.key);
    }
    // Records asked for in an earlier round of this session and not here yet.
    for (const auto& [key, entry] : cursor.pending_wants) {
      if (!kind_travels_under(in.scope, entry.kind, false) || wanted.contains(key)) continue;
      TOVA_TRY(const std::optional<LedgerRow> local, read_ledger_row(conn, key));
      if (!pending_still_wanted(*in.session, local, entry, earlier_deleted_wants, answered, host_deleted_came))
        continue;
      wanted.insert(key);
      pending_asks.push_back(key);
      out.wanted_entries[key] = entry;
      if (local && local->state == LedgerState::Deleted) out.deleted_wants[key] = entry.version;
    }
    // Records a change told of that are not here yet.
    TOVA_TRY(const std::vector<LedgerRow> waiting, wanted_ledger_rows(conn, kMaxLedgerEntries));
    std::vector<std::string> waiting_asks;
    for (const LedgerRow& row : waiting)
      if (wanted.insert(row.wire_key).second) waiting_asks.push_back(row.wire_key);
    for (const std::vector<std::string>* asks : {&pending_asks, &page_asks, &kept_asks, &waiting_asks})
      for (const std::string& key : *asks) {
        if (out.wants.size() >= kMaxLedgerEntries) break;
        out.wants.push_back(key);
      }
    // A kept want not asked for this round is not one of its asks.
    const std::set<std::string> asked(out.wants.begin(), out.wants.end());
    std::erase_if(out.kept_asks, [&](const std::string& key) { return !asked.contains(key); });

    TOVA_TRY(out.mark, read_ledger_mark(conn, page.epoch));
    out.mark.device_id = page.device;
    if (cursor.read_after < static_cast<std::uint64_t>(std::max<std::int64_t>(out.mark.received, 0)))
      cursor.read_after = static_cast<std::uint64_t>(out.mark.received);
    cursor.offer_after = std::max(cursor.offer_after, out.mark.confirmed);
    TOVA_TRY(const std::int64_t seq, ledger_sequence(conn));
    // Under a rule that sends only marked records, what goes is the exchange's to choose.
    const bool offering = !in.scope.selection.marked_only;
    std::set<std::string> offered;
    // The rows changed since the host last held them all, read on past those it has just listed in
    // the same version (a member back in a room it was in long ago walks thousands of those) until
    // an offer is full or a few pages were read, so that what it lacks is offered in this round.
    std::int64_t walked = cursor.offer_after;
    std::size_t read_rows = 0;
    out.offers_whole = false;
    for (bool full = false; !full && read_rows < kMaxOfferRowsRead;) {
      TOVA_TRY(const std::vector<LedgerRow> mine, ledger_rows_after(conn, walked, kMaxLedgerEntries));
      read_rows += mine.size();
      for (const LedgerRow& row : mine) {
        if (offering && member_offers(row, in.scope) && !host_listed(*in.session, row)) {
          offered.insert(row.wire_key);
          out.offers.push_back(LedgerEntry{row.wire_key, row.kind, ledger_row_version(row), false});
        }
        walked = row.seq;
        if (out.offers.size() >= kMaxLedgerEntries) {
          full = true;
          break;
        }
      }
      if (!full && mine.size() < kMaxLedgerEntries) {
        out.offers_whole = true;
        break;
      }
    }
    out.offered_upto = out.offers_whole ? seq : walked;
    if (offering) {
      // What the host asked for earlier in this session is offered until it holds it.
      for (const std::string& key : cursor.pending_offers) {
        if (out.offers.size() >= kMaxLedgerEntries) break;
        if (offered.contains(key)) continue;
        TOVA_TRY(const std::optional<LedgerRow> row, read_ledger_row(conn, key));
        if (row && member_offers(*row, in.scope) && !host_listed(*in.session, *row))
          out.offers.push_back(LedgerEntry{row->wire_key, row->kind, ledger_row_version(*row), false});
      }
    }
    return out;
  }));
  // What came counts for the version asked for only: a want asked anew, in the same version or
  // another, waits for its own answer.
  in.session->deleted_wants = compared.deleted_wants;
  in.session->deleted_wants_answered.clear();
  in.session->host_deleted_answered.clear();

  TOVA_TRY(const Response offered,
           ask(in, Request{Request::LedgerOffer{in.local_peer_id, compared.offers, compared.wants}}));
  if (!offered.ledger_answer) return err(std::string(kSyncInvalidResponse));
  const LedgerOfferAnswer& answer = *offered.ledger_answer;
  round.wanted = compared.wants.size();
  round.queued = static_cast<std::size_t>(answer.queued);
  round.unavailable = answer.unavailable.size();

  // Only keys this device offered may be asked for.
  std::vector<std::string> host_wants;
  std::vector<std::string> wanted_paths;
  std::map<std::string, SyncRecordKind> offered_kinds;
  for (const LedgerEntry& offer : compared.offers) offered_kinds[offer.key] = offer.kind;
  for (const std::string& key : answer.wants) {
    const auto kind = offered_kinds.find(key);
    if (kind == offered_kinds.end()) continue;
    (kind->second == SyncRecordKind::PathFile ? wanted_paths : host_wants).push_back(key);
  }
  TOVA_TRY(round.sent, send_whole_records(in, host_wants, round.refused));
  TOVA_TRY(const std::size_t resent, resend_path_references(in, wanted_paths));
  round.sent += resent;
  TOVA_TRY(const std::size_t relayed, answer_relay_asks(in, answer.relay, round.refused));
  round.sent += relayed;
  host_wants.insert(host_wants.end(), wanted_paths.begin(), wanted_paths.end());

  // Every want the host did not answer unavailable stays pending, asked for again by key, and the
  // session reads on past it (a want this round's offer had no room for as well); so do the rows
  // the host asked for, offered again by key.
  const std::set<std::string> unavailable(answer.unavailable.begin(), answer.unavailable.end());
  std::map<std::string, LedgerEntry> pending_wants;
  for (const auto& [key, entry] : compared.wanted_entries)
    if (!unavailable.contains(key)) pending_wants.emplace(key, entry);
  std::set<std::string> pending_offers(host_wants.begin(), host_wants.end());
  for (const auto& [key, code] : round.refused) pending_offers.erase(key);
  if (pending_wants.size() <= kMaxPendingKeys) {
    cursor.pending_wants = std::move(pending_wants);
    cursor.read_after = std::max(cursor.read_after, page.next);
  } else {
    // More pending than a session keeps: what was asked for stays pending and the cursor waits,
    // as the stored marks do, so the page is read again for the rest.
    std::map<std::string, LedgerEntry> asked;
    for (const std::string& key : compared.wants)
      if (const auto entry = pending_wants.find(key); entry != pending_wants.end()) asked.insert(*entry);
    cursor.pending_wants = std::move(asked);
  }
  if (pending_offers.size() <= kMaxPendingKeys) {
    cursor.pending_offers = std::move(pending_offers);
    cursor.offer_after = std::max(cursor.offer_after, compared.offered_upto);
  }
  // A record the host deleted that no member here can send is kept in the store and asked for in
  // every later round, in this room or the next: the member holding the copy may come back only
  // after this room has ended, and the room's own want of it ends with the room.
  std::vector<LedgerEntry> kept;
  for (const std::string& key : answer.unavailable)
    if (const auto entry = compared.wanted_entries.find(key);
        entry != compared.wanted_entries.end() && entry->second.deleted && in.session->host_deleted_asks.contains(key))
      kept.push_back(entry->second);
  LedgerMark mark = compared.mark;
  if (cursor.pending_wants.empty()) mark.received = std::max(mark.received, static_cast<std::int64_t>(cursor.read_after));
  if (cursor.pending_offers.empty()) mark.confirmed = std::max(mark.confirmed, cursor.offer_after);
  if (mark != compared.mark || !kept.empty()) {
    TOVA_TRY(const Unit saved, on_store<Unit>(in, [&](db::Connection& conn, Storage&) -> Result<Unit, StorageError> {
      for (const LedgerEntry& want : kept) TOVA_CHECK(keep_want(conn, want));
      if (mark != compared.mark) TOVA_CHECK(save_ledger_mark(conn, mark));
      return Unit{};
    }));
    (void)saved;
  }
  // Kept wants alone leave the rounds at their pace: their copy comes when its holder is back.
  round.read_on = page.next != page.seq || !compared.offers_whole;
  round.agreed = compared.wants.size() == compared.kept_asks.size() && host_wants.empty() && !round.read_on;
  return round;
}

}  // namespace tova::lan_sync
