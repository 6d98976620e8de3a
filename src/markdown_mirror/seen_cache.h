// The seen cache: for every item the mirror wrote, the fingerprint it rendered and the stamp (size,
// modification time) of each file it wrote. With it an unchanged record costs a few comparisons and
// metadata reads instead of a rendering, and the scheduler can tell before any pass that the output
// folder is exactly as the mirror left it. A pure optimisation: an empty or discarded cache costs
// time, never correctness, so every reading problem silently gives an empty cache.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "markdown_mirror/files.h"
#include "storage/record_kind.h"

namespace tova::markdown_mirror {

inline constexpr std::string_view kSeenCacheFolderName = "cache";
inline constexpr std::string_view kSeenCacheFileName = "seen.json";
inline constexpr std::uint64_t kMaxSeenCacheBytes = 268'435'456;
inline constexpr std::size_t kDailyVersionsKept = 3;
inline constexpr std::int64_t kFullVerificationAgeMs = 86'400'000;

// A record's source file and its stamp.
struct SeenSource {
  std::string path;
  FileStamp stamp;
  bool operator==(const SeenSource&) const = default;
};
// The two array forms inside seen.json, the Seen description's read_with/write_with rules:
// a stamp is [size, mtime_ns] (two unsigned integers), a source [path, [size, mtime_ns]].
Status<> read_file_stamp(const json::Value& value, FileStamp& out);
json::Value write_file_stamp(const FileStamp& stamp);
Status<> read_seen_source(const json::Value& value, std::optional<SeenSource>& out);  // null: none
json::Value write_seen_source(const std::optional<SeenSource>& source);

// The state entry file of an item as a pass last read it while the entry agreed with the item's
// cache entry (no pending operation, its projection the entry's fingerprint, the same file
// names), and the record it names: while the file keeps this identity, a later pass takes the
// entry as read. Kept in memory only, never stored; dropped with every change of the cache entry.
struct SeenEntryFile {
  FileIdentity identity;
  RecordKind kind = RecordKind::Ocr;
  std::string id;
};

// One item's entry, keys {"fingerprint","files","source","versions"}; missing keys default,
// unknown keys ignored, repeats refused, the positional form accepted. Compared by what is stored.
struct Seen {
  std::string fingerprint;
  std::map<std::string, FileStamp> files;  // relative output path -> stamp
  std::optional<SeenSource> source;
  std::vector<std::string> versions;  // trash slots of a day note's previous versions, oldest first
  std::optional<SeenEntryFile> entry_file;  // not stored
  // Not stored: the serial (next_seen_pass_serial) of the last pass that confirmed the item from
  // its entry taken as read; the item counts as visited by that pass without a key of its own.
  std::uint64_t confirmed_in = 0;
  bool operator==(const Seen& other) const {
    return fingerprint == other.fingerprint && files == other.files && source == other.source &&
           versions == other.versions;
  }
};
const json::Record<Seen>& describe(json::Tag<Seen>);

// The cache in memory. `folder` and `changed` are not stored; {"verifiedAt","records"} are.
struct Cache {
  std::optional<std::filesystem::path> folder;  // the state folder it belongs to; none: never loaded
  std::int64_t verified_at = 0;                 // end of the last full verification; 0 never
  std::map<std::string, Seen, std::less<>> records;  // by mirror_item_key; looked up by any text
  bool changed = false;
};
const json::Record<Cache>& describe(json::Tag<Cache>);
std::string seen_cache_text(const Cache& cache);  // compact, keys in ascending order

// Whether `cache` belongs to `state_folder` (component comparison).
bool seen_cache_belongs_to(const Cache& cache, const std::filesystem::path& state_folder);

// Replaces `cache` with state folder/"cache"/"seen.json" when it belongs elsewhere; missing,
// not a regular file, over 256 MiB, unreadable or malformed → an empty cache. changed = false.
void load_seen_cache(Cache& cache, const std::filesystem::path& state_folder);
// Makes the "cache" folder, refuses a non-regular file at the name ("mirror_unsafe_path"), writes
// compactly with the replacing atomic write; changed cleared only on success.
Status<> save_seen_cache(Cache& cache, const std::filesystem::path& state_folder);

// The scheduler's look: the marker is a regular file (links followed) and every recorded file and
// source has its recorded stamp. An empty cache with a marker is intact.
bool mirror_output_intact(const Cache& cache, const std::filesystem::path& output_folder);

// True only when the key has an entry with this fingerprint, exactly these file names, the same
// source path (both none or equal), and every file and the source still carry their stamps.
bool check_seen_entry(const Cache& cache, std::string_view key, std::string_view fingerprint,
                      const std::filesystem::path& output_folder, const std::map<std::string, std::string>& files,
                      const std::optional<std::string>& source_path);
// The same check of an entry already found.
bool check_seen_entry(const Seen& seen, std::string_view fingerprint, const std::filesystem::path& output_folder,
                      const std::map<std::string, std::string>& files, const std::optional<std::string>& source_path);
// The cache's entries by key through a hash table, for a pass that looks up every item once: the
// ordered map's search touches some fifteen scattered nodes and their keys at 20,000 items. Valid
// while no entry is erased from the cache (entries added later are found in the map itself).
class SeenIndex {
 public:
  explicit SeenIndex(Cache& cache);
  Seen* find(std::string_view key) const;

 private:
  Cache& cache_;
  std::unordered_map<std::string_view, Seen*> by_key_;
};
// Every file of a seen entry and its source still have their stamps (no fingerprint compared).
bool verify_seen_outputs(const Seen& seen, const std::filesystem::path& output_folder);
// Replaces the key's entry (versions kept) with the fingerprint and the current stamps; marks changed.
void update_seen_entry(Cache& cache, std::string_view key, std::string_view fingerprint,
                       const std::filesystem::path& output_folder, const std::map<std::string, std::string>& files,
                       const std::optional<std::string>& source_path);
// Empties fingerprint, files and source (versions kept) when the entry had a fingerprint; marks
// changed then. Cannot fail.
void forget_seen_entry(Cache& cache, std::string_view key);
// Appends a replaced day note's slot, keeps the last three and returns the older ones, oldest first.
std::vector<std::string> record_seen_version(Cache& cache, std::string_view key, std::string_view trash_slot);
// A new pass's serial for Seen::confirmed_in, never 0 and never given twice in a process.
std::uint64_t next_seen_pass_serial();
// Seen-cache upkeep of a completed pass: entries not visited (their key not in `visited`, nor
// confirmed in the pass of serial `pass_serial` when that is not 0) are removed (changed when the
// count moved); a full verification sets verified_at = `pass_started_ms` and marks changed.
template <typename KeySet>
void prune_seen_cache(Cache& cache, const KeySet& visited, bool verified, std::int64_t pass_started_ms,
                      std::uint64_t pass_serial = 0) {
  const auto before = cache.records.size();
  for (auto it = cache.records.begin(); it != cache.records.end();) {
    if ((pass_serial == 0 || it->second.confirmed_in != pass_serial) && visited.count(it->first) == 0)
      it = cache.records.erase(it);
    else
      ++it;
  }
  if (cache.records.size() != before) cache.changed = true;
  if (verified) {
    cache.verified_at = pass_started_ms;
    cache.changed = true;
  }
}

// The renderer's fast reuse of an attachment: the key's source is `canonical_source` with its
// recorded stamp, and one of `files` under "attachments/" still has its recorded stamp; that path.
// `source_stamp` is taken by the caller through the source's open descriptor, so a file swapped in
// at the path after the open never passes for the one being rendered; outputs are looked at only
// through the safe join, so a link planted in the output folder is never trusted.
std::optional<std::string> find_reusable_attachment(const Cache& cache, std::string_view key,
                                                    const std::filesystem::path& canonical_source,
                                                    const FileStamp& source_stamp,
                                                    const std::filesystem::path& output_folder,
                                                    const std::map<std::string, std::string>& files);

}  // namespace tova::markdown_mirror
