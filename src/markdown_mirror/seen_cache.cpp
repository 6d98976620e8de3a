/*
 * Remembers, per mirrored item, what was rendered and how the files on disk looked afterwards, and
 * answers from that whether the item can be left alone. load_seen_cache fills a Cache from
 * seen.json, the check functions compare its recorded stamps with fresh ones, and the update,
 * forget and version functions alter entries. Those three raise `changed` when they alter stored
 * data and drop `entry_file`, and save_seen_cache writes only while the flag is up. Nothing here
 * takes a lock, so a shared Cache must be guarded by its caller.
 */
#include "markdown_mirror/seen_cache.h"

#include <atomic>

#include "markdown_mirror/output.h"

namespace tova::markdown_mirror {

namespace seen_detail {

Err<std::string> seen_type_error(std::string_view expected) {
  return err("invalid type: expected " + std::string(expected));
}

// A file's stamp as the cache compares it: none (never matching) when it cannot be taken.
bool stamp_matches(const std::filesystem::path& path, const FileStamp& recorded) {
  const auto now = file_stamp(path);
  return now && *now == recorded;
}

}  // namespace seen_detail

// Fills a local stamp first, so `out` keeps its old value when either number is refused. [120, 5]
// gives size 120 and mtime_ns 5; [120] and [120, 5, 7] are both type errors.
Status<> read_file_stamp(const json::Value& value, FileStamp& out) {
  if (!value.is_array() || value.as_array().size() != 2) return seen_detail::seen_type_error("[size, mtime]");
  FileStamp stamp;
  TOVA_CHECK(json::Codec<std::uint64_t>::read(value.as_array()[0], stamp.size));
  TOVA_CHECK(json::Codec<std::uint64_t>::read(value.as_array()[1], stamp.mtime_ns));
  out = stamp;
  return ok_status();
}

json::Value write_file_stamp(const FileStamp& stamp) {
  json::Array array;
  array.push_back(json::encode(stamp.size));
  array.push_back(json::encode(stamp.mtime_ns));
  return json::Value(std::move(array));
}

// Null succeeds and clears `out`, so a caller that needs a source must still test the optional
// afterwards. The shape is checked before as_string is reached, and `out` is assigned only once
// the stamp has been read too.
Status<> read_seen_source(const json::Value& value, std::optional<SeenSource>& out) {
  if (value.is_null()) {
    out.reset();
    return ok_status();
  }
  if (!value.is_array() || value.as_array().size() != 2 || !value.as_array()[0].is_string())
    return seen_detail::seen_type_error("null or [path, [size, mtime]]");
  SeenSource source;
  source.path = value.as_array()[0].as_string();
  TOVA_CHECK(read_file_stamp(value.as_array()[1], source.stamp));
  out = std::move(source);
  return ok_status();
}

json::Value write_seen_source(const std::optional<SeenSource>& source) {
  if (!source) return json::Value(nullptr);
  json::Array array;
  array.push_back(json::Value(source->path));
  array.push_back(write_file_stamp(source->stamp));
  return json::Value(std::move(array));
}

}  // namespace tova::markdown_mirror

// The array forms of a stamp and a source inside seen.json.
namespace tova::json {
// These specialisations must stay ahead of the describe functions below, whose fields hold the two
// types: a specialisation has to be declared before the first use that would instantiate the
// general template.
template <>
struct Codec<markdown_mirror::FileStamp> {
  static Status<> read(const Value& v, markdown_mirror::FileStamp& out) { return markdown_mirror::read_file_stamp(v, out); }
  static Value write(const markdown_mirror::FileStamp& v) { return markdown_mirror::write_file_stamp(v); }
  // Written straight into the text: a cache of every mirrored file is saved after each pass that
  // changed it, and building a value per stamp first cost more than the rest of the text.
  static void append(std::string& out, const markdown_mirror::FileStamp& v) {
    // Has to stay in step with write_file_stamp and read_file_stamp: size 120 and mtime_ns 5
    // become [120,5], in that order.
    out.push_back('[');
    Codec<std::uint64_t>::append(out, v.size);
    out.push_back(',');
    Codec<std::uint64_t>::append(out, v.mtime_ns);
    out.push_back(']');
  }
};
template <>
struct Codec<markdown_mirror::SeenSource> {
  static Status<> read(const Value& v, markdown_mirror::SeenSource& out) {
    std::optional<markdown_mirror::SeenSource> read;
    TOVA_CHECK(markdown_mirror::read_seen_source(v, read));
    // A plain SeenSource cannot express "none", so the null that read_seen_source accepts is
    // turned into an error here, before the optional is dereferenced.
    if (!read) return err(std::string("invalid type: null, expected [path, [size, mtime]]"));
    out = std::move(*read);
    return ok_status();
  }
  static Value write(const markdown_mirror::SeenSource& v) { return markdown_mirror::write_seen_source(v); }
  static void append(std::string& out, const markdown_mirror::SeenSource& v) {
    out.push_back('[');
    append_quoted(out, v.path);
    out.push_back(',');
    Codec<markdown_mirror::FileStamp>::append(out, v.stamp);
    out.push_back(']');
  }
};
}  // namespace tova::json

namespace tova::markdown_mirror {

// The description is built once and reused. The key strings are the stored format: after renaming
// one, the old key in existing files would be skipped as unknown and the member left at its
// default, so a renamed "fingerprint" would make the loaded entries fail their check.
const json::Record<Seen>& describe(json::Tag<Seen>) {
  static const auto& r = json::describe_record<Seen>("Seen", [](auto& r) {
    r.field("fingerprint", &Seen::fingerprint);
    r.field("files", &Seen::files);
    r.field("source", &Seen::source);
    r.field("versions", &Seen::versions);
    r.unknown_keys(json::UnknownKeys::Skip);
    r.repeated_keys(json::RepeatedKeys::Refuse);
    r.positional(true);
  });
  return r;
}

const json::Record<Cache>& describe(json::Tag<Cache>) {
  static const auto& r = json::describe_record<Cache>("Cache", [](auto& r) {
    r.field("verifiedAt", &Cache::verified_at);
    r.field("records", &Cache::records);
    r.unknown_keys(json::UnknownKeys::Skip);
    r.repeated_keys(json::RepeatedKeys::Refuse);
    r.positional(true);
  });
  return r;
}

std::string seen_cache_text(const Cache& cache) { return json::encode_text(cache); }

// A cache without a folder belongs nowhere, which is what makes the first load read the file.
bool seen_cache_belongs_to(const Cache& cache, const std::filesystem::path& state_folder) {
  return cache.folder && same_path_components(*cache.folder, state_folder);
}

void load_seen_cache(Cache& cache, const std::filesystem::path& state_folder) {
  // Keeps the in-memory state for the same folder, including changes not yet saved and the
  // `entry_file` values that seen.json does not hold. A seen.json altered on disk meanwhile is not
  // read again.
  if (seen_cache_belongs_to(cache, state_folder)) return;
  Cache loaded;
  // Any reading problem leaves the empty cache: it only costs the next pass a full verification.
  auto path = safe_mirror_join(state_folder / std::string(kSeenCacheFolderName), kSeenCacheFileName, false);
  if (path) {
    auto text = read_limited_file(*path, kMaxSeenCacheBytes);
    if (text && *text) {
      json::ParseOptions options;
      options.duplicates = json::DuplicateKeys::Refuse;
      auto decoded = json::decode_text<Cache>(**text, options);
      if (decoded) loaded = std::move(*decoded);
    }
  }
  // Set even when nothing could be read, so later calls for this folder return early instead of
  // trying the bad file again. The assignment below also discards the entries of any previous
  // folder.
  loaded.folder = state_folder;
  loaded.changed = false;
  cache = std::move(loaded);
}

Status<> save_seen_cache(Cache& cache, const std::filesystem::path& state_folder) {
  if (!cache.changed) return ok_status();
  const auto folder = state_folder / std::string(kSeenCacheFolderName);
  TOVA_CHECK(ensure_mirror_directory(folder));
  TOVA_TRY(const auto path, safe_mirror_join(folder, kSeenCacheFileName, false));
  // Missing is accepted for the first save and Regular for later ones; the kind is looked at
  // before the write so that nothing else at that name gets replaced.
  TOVA_TRY(const auto kind, node_kind(path));
  if (kind != NodeKind::Missing && kind != NodeKind::Regular) return err(std::string(kMirrorUnsafePath));
  TOVA_CHECK(write_mirror_file_atomically(path, seen_cache_text(cache), WriteMode::Replace));
  // Reached only after the write succeeded; an earlier failure returns with the flag still up, so
  // a later save tries again.
  cache.changed = false;
  return ok_status();
}

bool verify_seen_outputs(const Seen& seen, const std::filesystem::path& output_folder) {
  const std::string& folder = output_folder.native();
  std::string joined;
  for (const auto& [name, stamp] : seen.files) {
    // The text `output_folder / name` gives, built without splitting the path into components;
    // the names it would treat otherwise (empty, absolute) and a folder ending in '/' take it.
    if (name.empty() || name.front() == '/' || folder.empty() || folder.back() == '/') {
      if (!seen_detail::stamp_matches(output_folder / name, stamp)) return false;
      continue;
    }
    // `joined` keeps its buffer between turns, which spares an allocation for most names. Folder
    // "/out" and name "a/b.md" give "/out/a/b.md".
    joined.assign(folder).append(1, '/').append(name);
    const auto now = file_stamp(joined.c_str());
    if (!now || !(*now == stamp)) return false;
  }
  return !seen.source || seen_detail::stamp_matches(seen.source->path, seen.source->stamp);
}

// Looks only at what was recorded: a forgotten entry has no files and passes, and an extra file in
// the output folder goes unnoticed. With the error_code form, a marker that cannot be examined
// counts as absent instead of throwing.
bool mirror_output_intact(const Cache& cache, const std::filesystem::path& output_folder) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(output_folder / std::string(kMarkerFileName), error)) return false;
  for (const auto& [key, seen] : cache.records) {
    if (!verify_seen_outputs(seen, output_folder)) return false;
  }
  return true;
}

bool check_seen_entry(const Cache& cache, std::string_view key, std::string_view fingerprint,
                      const std::filesystem::path& output_folder, const std::map<std::string, std::string>& files,
                      const std::optional<std::string>& source_path) {
  const auto found = cache.records.find(key);
  if (found == cache.records.end()) return false;
  return check_seen_entry(found->second, fingerprint, output_folder, files, source_path);
}

bool check_seen_entry(const Seen& seen, std::string_view fingerprint, const std::filesystem::path& output_folder,
                      const std::map<std::string, std::string>& files, const std::optional<std::string>& source_path) {
  // The comparisons in memory come first, so file metadata is read only for an entry that could
  // still match.
  if (seen.fingerprint != fingerprint) return false;
  // Equal counts plus the presence of each wanted name prove the two sets equal, because map keys
  // are unique. Recorded {a, b} against wanted {a, c} passes the count but fails on c. If
  // update_seen_entry could stamp only one of two files, 1 against 2 fails here. The digests are
  // not compared.
  if (seen.files.size() != files.size()) return false;
  for (const auto& [name, digest] : files) {
    if (seen.files.count(name) == 0) return false;
  }
  const std::optional<std::string> seen_source =
      seen.source ? std::optional<std::string>(seen.source->path) : std::nullopt;
  if (seen_source != source_path) return false;
  return verify_seen_outputs(seen, output_folder);
}

std::uint64_t next_seen_pass_serial() {
  // Relaxed order is enough because only uniqueness matters. The first call returns 0 + 1 = 1,
  // leaving 0 free to mean "no serial" in prune_seen_cache and "never confirmed" in an entry.
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

SeenIndex::SeenIndex(Cache& cache) : cache_(cache) {
  by_key_.reserve(cache.records.size());
  // The index copies nothing: its keys view the map's own key strings and its values point at the
  // map's entries. std::map leaves both in place when others are inserted, but erasing an entry or
  // replacing the records would leave them dangling.
  for (auto& [key, seen] : cache.records) by_key_.emplace(std::string_view(key), &seen);
}

Seen* SeenIndex::find(std::string_view key) const {
  if (const auto found = by_key_.find(key); found != by_key_.end()) return found->second;
  // Added after the index was made.
  const auto found = cache_.records.find(key);
  return found == cache_.records.end() ? nullptr : &found->second;
}

void update_seen_entry(Cache& cache, std::string_view key, std::string_view fingerprint,
                       const std::filesystem::path& output_folder, const std::map<std::string, std::string>& files,
                       const std::optional<std::string>& source_path) {
  // Creates the entry when the key is new; otherwise its versions survive, since only the other
  // stored members are rewritten below.
  Seen& seen = cache.records[std::string(key)];
  seen.fingerprint = std::string(fingerprint);
  seen.entry_file.reset();
  seen.files.clear();
  // A file or source whose stamp cannot be taken is left out, so the next check fails and the
  // item is compared in full rather than trusted.
  for (const auto& [name, digest] : files) {
    // Stamps are taken at this moment, so the files must already be in their final state; a later
    // write would make the next check fail.
    if (const auto stamp = file_stamp(output_folder / name)) seen.files[name] = *stamp;
  }
  seen.source.reset();
  if (source_path) {
    if (const auto stamp = file_stamp(*source_path)) seen.source = SeenSource{*source_path, *stamp};
  }
  cache.changed = true;
}

void forget_seen_entry(Cache& cache, std::string_view key) {
  const auto found = cache.records.find(key);
  if (found == cache.records.end()) return;
  Seen& seen = found->second;
  // Tested before the fingerprint is cleared. Forgetting an entry twice therefore does not cause
  // another save. The entry itself stays in the map, which keeps its versions and any SeenIndex
  // pointer to it valid.
  if (!seen.fingerprint.empty()) cache.changed = true;
  seen.entry_file.reset();
  seen.fingerprint.clear();
  seen.files.clear();
  seen.source.reset();
}

std::vector<std::string> record_seen_version(Cache& cache, std::string_view key, std::string_view trash_slot) {
  Seen& seen = cache.records[std::string(key)];
  seen.entry_file.reset();
  seen.versions.emplace_back(trash_slot);
  cache.changed = true;
  std::vector<std::string> dropped;
  if (seen.versions.size() > kDailyVersionsKept) {
    // With 3 kept, a fourth slot gives an excess of 1: from v1, v2, v3, v4 the oldest, v1, is
    // returned and the rest stay. The slots are copied out before the erase destroys them. Only
    // the list changes here; the caller gets the dropped names to act on.
    const auto excess = static_cast<std::ptrdiff_t>(seen.versions.size() - kDailyVersionsKept);
    dropped.assign(seen.versions.begin(), seen.versions.begin() + excess);
    seen.versions.erase(seen.versions.begin(), seen.versions.begin() + excess);
  }
  return dropped;
}

std::optional<std::string> find_reusable_attachment(const Cache& cache, std::string_view key,
                                                    const std::filesystem::path& canonical_source,
                                                    const FileStamp& source_stamp,
                                                    const std::filesystem::path& output_folder,
                                                    const std::map<std::string, std::string>& files) {
  const auto found = cache.records.find(key);
  if (found == cache.records.end()) return std::nullopt;
  const Seen& seen = found->second;
  // Raw bytes: a recorded text never equals a path that is not valid UTF-8.
  if (!seen.source || seen.source->path != canonical_source.native() || !(seen.source->stamp == source_stamp)) {
    return std::nullopt;
  }
  for (const auto& [name, digest] : files) {
    // rfind with position 0 tests the prefix alone: "attachments/x.png" qualifies,
    // "notes/attachments/x.png" does not.
    if (name.rfind("attachments/", 0) != 0) continue;
    const auto stamp = seen.files.find(name);
    if (stamp == seen.files.end()) continue;
    const auto joined = safe_mirror_join(output_folder, name, false);
    // An unusable name only rules out that candidate; the search goes on, and the first match in
    // ascending name order is returned.
    if (!joined) continue;
    const auto now = file_stamp(*joined);
    if (now && *now == stamp->second) return name;
  }
  return std::nullopt;
}

}  // namespace tova::markdown_mirror
