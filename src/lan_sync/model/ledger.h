// What two devices exchange to reconcile their ledgers of synced records (lan_sync/ledger/): a
// page of one ledger's rows changed after a sequence number, each as its key, kind and version,
// and the answer to an offer of rows (which of them the host asks for, which of the asked-for ones
// it queued and which it cannot send). One record description per type gives every reader and
// writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "lan_sync/model/change.h"

namespace tova::lan_sync {

// At most this many entries (or keys) travel in one page, offer or answer.
inline constexpr std::size_t kMaxLedgerEntries = 2000;

// One row: its wire key, record kind, version (ledger_row_version) and whether its device deleted
// the record (written only when it did).
struct LedgerEntry {
  std::string key;
  SyncRecordKind kind = SyncRecordKind::Ocr;
  std::string version;
  bool deleted = false;
  bool operator==(const LedgerEntry&) const = default;
};

// The host's rows changed after the asked sequence number, oldest first, at most
// kMaxLedgerEntries: `next` is the sequence number they reach (the host's `seq` when the page is
// the last), `epoch` names the host's ledger and `device` the host.
struct LedgerPage {
  std::string device;
  std::string epoch;
  std::uint64_t seq = 0;
  std::uint64_t next = 0;
  std::vector<LedgerEntry> entries;
  bool operator==(const LedgerPage&) const = default;
};

// The host's answer to an offer: the offered keys it asks for (the member then sends each record
// whole), how many of the member's wants it queued for it or is getting from another member, the
// wanted keys no member of the room holds a copy of (nothing will come for those), and the keys
// other members want that the host has no copy of: the member sends those it holds whole, and
// names the others as lacking.
struct LedgerOfferAnswer {
  std::vector<std::string> wants;
  std::uint64_t queued = 0;
  std::vector<std::string> unavailable;
  std::vector<std::string> relay;
  bool operator==(const LedgerOfferAnswer&) const = default;
};

// How far a device agreed with one ledger: the rows after `after` are what it has not compared
// yet. A device names one such mark for every ledger it agreed with; the host takes the mark of
// its own (none: all its rows).
struct LedgerReadMark {
  std::string epoch;
  std::uint64_t after = 0;
  bool operator==(const LedgerReadMark&) const = default;
};
inline constexpr std::size_t kMaxLedgerReadMarks = 64;

const json::Record<LedgerEntry>& describe(json::Tag<LedgerEntry>);
const json::Record<LedgerReadMark>& describe(json::Tag<LedgerReadMark>);
const json::Record<LedgerPage>& describe(json::Tag<LedgerPage>);
const json::Record<LedgerOfferAnswer>& describe(json::Tag<LedgerOfferAnswer>);

}  // namespace tova::lan_sync
