// The paste items a full-text search matches, read once as a set of keys (the text's full-text
// hits, the items whose file name or id holds the search, those whose note does), and the walks of
// the list keys that a page of such a search reads instead of joining and sorting every match.
// A page either walks the list's index in its order and keeps the matching entries, or, when the
// matches are few against the list, looks each one's keys up; the cheaper of the two is taken and
// both give the same rows. The count of the list comes from the set and the archived side of the
// keys, never from a pass over the list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "records/record_pages/page_helpers.h"
#include "records/record_pages/page_query.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {

// A set of record keys with a membership test of constant cost over a dense key range.
class MatchedKeys {
 public:
  MatchedKeys() = default;
  explicit MatchedKeys(std::vector<std::int64_t> keys);
  bool contains(std::int64_t pk) const;
  std::size_t size() const { return keys_.size(); }
  const std::vector<std::int64_t>& sorted() const { return keys_; }

 private:
  std::vector<std::int64_t> keys_;  // ascending, unique
  std::int64_t base_ = 0;
  std::vector<std::uint64_t> bits_;  // empty when the keys spread too far; then a binary search
};

// The keys of the paste items matching a search of the full-text class, on `conn` (inside the
// caller's transaction): the phrase in paste_items_fts, the LIKE tests of file name and id on the
// items the name index proposes, and the note test, as the page statements select them.
Result<MatchedKeys, StorageError> read_paste_search_matches(const db::Connection& conn, std::string_view search);

// The paste items' list keys of one record: what a matched record's place in a list is read from.
struct MatchedKeyRow {
  std::int64_t pk = 0;
  std::string id;
  bool archived = false;
  bool live = false;
  std::int64_t list_order = 0;
  std::int64_t stamp = 0;
  std::int64_t restoration = 0;
};

// How a page over a search's matches reads the list keys: the cheaper way, or one named (for the
// tests that compare each with the statements): every match looked up, or the list walked with the
// archived matches counted by a walk of the archived side or by lookups.
enum class MatchRead : std::uint8_t { Cheapest, Lookup, Walk, WalkLookingUpArchived };

// The keys of every record of `matches` that has list keys, ascending by key (one lookup each).
Result<std::vector<MatchedKeyRow>, StorageError> lookup_matched_keys(const db::Connection& conn,
                                                                       const MatchedKeys& matches);

// How many of `matches` are archived paste items: by a walk of the archived side of the keys or by
// a lookup of each match, whichever reads less.
Result<std::uint64_t, StorageError> count_archived_matches(const db::Connection& conn, const MatchedKeys& matches,
                                                          MatchRead read = MatchRead::Cheapest);

// Whether a page over `matches` should look each match up rather than walk the list: the list holds
// `listed` entries, the walk is expected to read `wanted` matching ones.
bool matches_looked_up(std::size_t matches, std::uint64_t listed, std::uint64_t archived, std::size_t wanted,
                       MatchRead read = MatchRead::Cheapest);

// The plain paste page of a full-text search (kind "paste", no tags or switches): the count of the
// live matches and the limit + 1 after the cursor in list order, the rows that the key-driven
// statements of plain_paste_statements select. Runs in one read transaction.
Result<PageKeys, StorageError> read_plain_paste_search_keys(Storage& storage, const ActivePageQuery& query,
                                                           MatchRead read = MatchRead::Cheapest);

}  // namespace tova
