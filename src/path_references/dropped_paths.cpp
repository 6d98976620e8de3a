/*
 * Turns the names and sizes of a drop into full paths. Candidates are gathered first, from the
 * page's URIs or from the drop source, then each is examined on disk and paired by size and name.
 * The outcome is all or nothing: one doubtful file refuses the whole drop, and no partial list is
 * returned.
 */
#include "path_references/dropped_paths.h"

#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "platform/drop_paths.h"
#include "storage/assets_fs.h"

namespace tova {

const json::Record<DroppedFile>& describe(json::Tag<DroppedFile>) {
  static const auto& r = json::describe_record<DroppedFile>("DroppedFile", [](auto& r) {
    r.field("name", &DroppedFile::name).required();
    r.field("size", &DroppedFile::size).required();
  });
  return r;
}

namespace {

Result<std::vector<std::string>> unavailable() { return err(std::string(kPathDropUnavailable)); }

// What pairing compares of one candidate; none when it is no regular file that can be read.
struct CandidateFacts {
  std::uint64_t size = 0;
  std::string name;
};

std::optional<CandidateFacts> facts_of(const std::string& candidate) {
  // The system call would stop at the NUL and examine a different, shorter path.
  if (candidate.find('\0') != std::string::npos) return std::nullopt;
  auto meta = assets_fs::stat_path(candidate);
  if (!meta || !S_ISREG(meta->st_mode)) return std::nullopt;
  const std::filesystem::path path(candidate);
  if (!path.has_filename()) return std::nullopt;
  return CandidateFacts{static_cast<std::uint64_t>(meta->st_size), assets_fs::lossy_text(path.filename())};
}

}  // namespace

Result<std::vector<std::string>> match_dropped_files(const std::vector<std::string>& candidates,
                                                     const std::vector<DroppedFile>& files) {
  // With equal counts and each candidate used at most once, success leaves no candidate over:
  // three candidates for two files are refused even if both files have a fit.
  if (files.empty() || files.size() > kMaxDroppedFiles || files.size() != candidates.size()) return unavailable();
  // Each candidate is examined once; a file changed after the drop no longer fits.
  std::vector<std::optional<CandidateFacts>> facts;
  facts.reserve(candidates.size());
  for (const auto& c : candidates) facts.push_back(facts_of(c));
  std::vector<bool> paired(candidates.size(), false);
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const auto& file : files) {
    std::optional<std::size_t> fit;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      // A paired candidate is out of the running, so two identical entries cannot share one path.
      // Twins are refused too: for /a/x.txt and /b/x.txt, both 10 bytes, the first x.txt of 10
      // bytes fits index 0, then index 1, and the drop fails.
      if (paired[i] || !facts[i] || facts[i]->size != file.size || facts[i]->name != file.name) continue;
      if (fit) return unavailable();  // two candidates fit: which one was dropped is not certain
      fit = i;
    }
    if (!fit) return unavailable();
    paired[*fit] = true;
    out.push_back(assets_fs::lossy_text(std::string_view(candidates[*fit])));
  }
  return out;
}

Result<std::vector<std::string>> resolve_dropped_file_paths(const std::vector<DroppedFile>& files,
                                                            const std::optional<std::vector<std::string>>& uris,
                                                            DropSource* source) {
  std::vector<std::string> candidates;
  // A list that is present but empty does not fall back to the drop source; it yields no
  // candidates, and the pairing refuses it.
  if (uris) {
    candidates.reserve(uris->size());
    for (const auto& uri : *uris) {
      auto path = local_path_from_file_uri(uri);
      if (!path) return unavailable();
      candidates.push_back(std::move(*path));
    }
  } else {
    auto read = read_drag_pasteboard_paths(source);
    if (!read) return err(std::move(read).error());
    candidates = std::move(read).value();
  }
  return match_dropped_files(candidates, files);
}

}  // namespace tova
