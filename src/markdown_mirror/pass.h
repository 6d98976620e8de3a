// One sync pass: claim the folders, load the seen cache, build the related index, revisit every
// record that has an entry (so records that were deleted, made private or filtered out leave the
// mirror), walk the selection in keyset pages, write the daily notes, purge old trash and keep the
// seen cache. A record's failure never ends the pass; it becomes an issue and the pass goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/result.h"
#include "markdown_mirror/config.h"
#include "markdown_mirror/records.h"
#include "markdown_mirror/seen_cache.h"
#include "markdown_mirror/state.h"
#include "markdown_mirror/status.h"
#include "records/content_groups/record_ref.h"

namespace tova {
class Storage;
}
namespace tova::db {
class Connection;
}

namespace tova::markdown_mirror {

class Runtime;

inline constexpr std::size_t kSelectionPageSize = 100;

// A record mirrored in this pass, for the daily notes.
struct MappedEntry {
  Entry entry;
  std::int64_t record_ms = 0;
  std::string fingerprint;  // empty until the record's step confirmed or wrote it
};

// The context of one pass, handed by reference to every step (fields in their documented order).
struct PassContext {
  std::filesystem::path output_folder;
  std::filesystem::path state_folder;
  std::string config_fingerprint;  // mirror_config_fingerprint of `config`
  std::optional<RelatedIndex> related_index;  // only with includeRelated
  Storage& storage;
  std::filesystem::path data_folder;
  MirrorConfig config;
  Runtime& runtime;  // stop request polled, status published
  std::string render_text;      // the settings snapshot's language
  std::string settings_digest;  // the settings snapshot's digest (kept; not in the fingerprint)
  Cache& cache;                 // locked by the driver for the whole pass
  // Records read in this pass (none: not mirrored), reused by non-fresh reads.
  std::unordered_map<RecordRef, std::optional<MirrorRecord>> record_cache;
  CandidateMemory candidate_memory;
  std::unordered_map<std::string, std::string> link_map;  // item key -> Markdown path
  std::unordered_set<std::string> visited;                // keys kept in the seen cache
  // item key -> entry, time, fingerprint; the daily notes order a day's records by time and key,
  // not by this map.
  std::unordered_map<std::string, MappedEntry> entry_map;
  bool verify = false;   // full verification: the cache is not trusted for skipping
  bool unclean = false;  // an item ended with an issue or was not rendered consistently
  // Days whose note listed a record that is private now: rewritten with DisposeMode::Erase, their
  // seen versions erased.
  std::unordered_set<std::string> erase_days;
  // Records the state walk read by the page into `record_cache` for the seen-cache shortcut; one
  // that is rendered after all is read again on its own first, as every rendered record is.
  std::unordered_set<RecordRef> page_read;
  // The seen cache's entries by key for the seen-cache shortcut; none: looked up in the cache.
  std::optional<SeenIndex> seen_index;
  // This pass's serial: the items it confirms from entries taken as read are marked with it in the
  // seen cache instead of being added to `visited`.
  std::uint64_t serial = 0;
};

// The stop request, read without a lock.
bool pass_stopped(const PassContext& pass);
// Whether anything of the pass reads its link and entry maps: the links of related records (only
// with the related index) and the daily notes. Otherwise the steps register no record in them.
bool pass_maps_read(const PassContext& pass);
// Copies the progress into the runtime's status (after every processed item).
void publish_progress(const PassContext& pass, const MirrorStatus& progress);

struct PassResult {
  bool completed = false;  // no stop request
  bool clean = false;      // no item left an issue, unclean stayed false
};
using PassOutcome = Result<PassResult>;

// The pass, steps 1-11: folders; seen cache (loaded when it belongs elsewhere); clock and verify
// (full requested, or verifiedAt 24 h or more ago as an unsigned difference); related index; the
// context; the state walk ("mirror_invalid_state" for a stray, misnamed or malformed ".json");
// the selection per kind in pages of 100 ids after a text cursor; daily notes; retention; seen
// cache upkeep when completed.
PassOutcome run_mirror_pass(Storage& storage, const std::filesystem::path& data_folder, const MirrorConfig& config,
                            Runtime& runtime, MirrorStatus& progress, Cache& cache, std::string render_text,
                            std::string settings_digest, bool full_verification);

// One page of the selection: "SELECT r.id FROM <table> r WHERE <filter> AND r.id > ? ORDER BY r.id
// LIMIT 100" on a read connection released after it.
Result<std::vector<std::string>> select_mirror_page(Storage& storage, const MirrorConfig& config, RecordKind kind,
                                                    std::string_view after_id, std::int64_t now_ms);

// One record's step (steps 1-32): recovery; snapshot read; retirement when it left the mirror
// (private text erased, not trashed); link targets and fingerprint; the seen-cache shortcut;
// conflict check; render; stop check; the writer connection held from the fresh read to the last
// retirement; the changed-record test; commits; stale files retired; projection saved; cache and
// maps updated. Every outcome is in the disk, the entry, the cache, the maps and `progress`.
void write_mirror_record(PassContext& pass, Entry& entry, MirrorStatus& progress);
// The same step for a caller that already holds the entry's mirror_item_key.
void write_mirror_record(PassContext& pass, Entry& entry, const std::string& key, MirrorStatus& progress);
// The same for a caller that keeps nothing of the entry (the pass's walks): the entry may be left
// moved from.
void write_mirror_record(PassContext& pass, Entry&& entry, const std::string& key, MirrorStatus& progress);

// The seen-cache shortcut for an entry the state walk took as read from its file's identity (only
// its kind and id are filled in; its projection and file names are those of `seen`): true when the
// record is confirmed, exactly as write_mirror_record confirms one (counted as scanned, visited:
// `seen` marked with the pass's serial);
// otherwise nothing is changed and the caller steps the entry read from its file.
// `seen`: the item's cache entry, as the walk found it.
bool confirm_entry_taken_as_read(PassContext& pass, const Entry& entry, Seen& seen, MirrorStatus& progress);

// Whether the record carries the private tag now (record_tag_ids on `conn`; a missing record has
// none). Asked only when the snapshot read found the record absent.
Result<bool> record_now_private(const db::Connection& conn, RecordKind kind, std::string_view id);
// How a record's earlier files go: erased when the record is rendered masked now or left the
// mirror for the private tag (no clear copy of a private record stays, not even in the trash),
// trashed otherwise (deleted and filtered-out records keep the trash).
DisposeMode dispose_mode_for(const std::optional<MirrorRecord>& record, bool private_now);
// Once a record is private: its receipted earlier versions (receipts whose slot ends in "/" + one
// of `paths`) go through delete_trash_item, and the day notes that listed it are marked for an
// erasing rewrite, their receipted trashed versions deleted alike. `record_ms`: the record's time
// when it is known only from its masked form. Errors are the step's failure.
// The local day a record file's name carries ("…/YYYY-MM-DD-<kind>-<key20>.md"), for a record that
// left for the private tag and whose time is no longer readable.
std::optional<std::string> day_of_record_path(std::string_view markdown_path);
Status<> erase_private_traces(PassContext& pass, const Entry& entry, const std::vector<std::string>& paths,
                              std::optional<std::int64_t> record_ms = std::nullopt);

}  // namespace tova::markdown_mirror
