// The related-record index of a pass and the related records of one mirrored record.
#include <algorithm>
#include <unordered_set>

#include "core/json.h"
#include "markdown_mirror/pass.h"
#include "markdown_mirror/records.h"
#include "records/content_browser/related.h"
#include "storage/db.h"

namespace tova::markdown_mirror {

namespace mirror_related {

// Sorting whole candidate lists for every record would cost a pass O(n log n) per member of a
// large group; the walk needs only the best few, so only a prefix is ordered unless it runs out.
constexpr std::size_t kRankedPrefix = 2 * kTagSetListLength;

// A key column: non-empty text as it is, an integer as its digits, anything else none.
std::optional<std::string> key_column(const db::Statement& row, int column) {
  switch (row.column_type(column)) {
    case db::ColumnType::Text: {
      std::string text = row.column_text(column);
      // An empty key must not be indexed: records that merely lack a group, app or path would
      // otherwise share one list and count as related to each other.
      if (text.empty()) return std::nullopt;
      return text;
    }
    case db::ColumnType::Integer:
      return std::to_string(row.column_int64(column));
    default:
      return std::nullopt;
  }
}

// A JSON array of ids; null or unreadable text gives none, another storage class fails. The PDF
// column lists project numbers, so integer elements count as their digits (like the key columns).
Result<std::vector<std::string>, StorageError> text_list_column(const db::Statement& row, int column,
                                                               bool numbers_allowed) {
  TOVA_TRY(auto text, row.get_opt_text(column));
  std::vector<std::string> out;
  if (!text) return out;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_array()) return out;
  for (const json::Value& item : parsed->as_array()) {
    if (item.is_string()) out.push_back(item.as_string());
    else if (numbers_allowed && item.is_integer()) out.push_back(json::to_compact(item));
    else return std::vector<std::string>{};
  }
  return out;
}

Result<RelatedRow, StorageError> read_row(const db::Statement& row) {
  RelatedRow out;
  TOVA_TRY(auto kind_text, row.get_text(0));
  TOVA_TRY(auto kind, parse_record_kind(kind_text));
  out.kind = kind;
  TOVA_TRY(auto id, row.get_text(1));
  out.id = std::move(id);
  out.group = key_column(row, 2);
  TOVA_TRY(auto at, row.get_opt_i64(3));
  out.at = at;
  TOVA_TRY(auto tags, text_list_column(row, 4, false));
  // Done before indexing, so a shared system tag never relates two records. Sorting gives equal
  // tag sets the same cache key in tag_set_list, and removing duplicates keeps a repeated tag from
  // putting the row into its by_tag list twice and raising its score.
  std::erase_if(tags, [](const std::string& tag) { return tag.starts_with(kSystemTagPrefix); });
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  out.tags = std::move(tags);
  out.app = key_column(row, 5);
  out.path = key_column(row, 6);
  TOVA_TRY(auto pdf, text_list_column(row, 7, true));
  out.pdf = std::move(pdf);
  out.order = std::string(record_kind_name(kind));
  return out;
}

Result<RelatedIndex, StorageError> build_index(const db::Connection& conn) {
  // One statement reads one consistent snapshot, inside the caller's transaction or on its own.
  const std::string sql = "SELECT kind,id,group_id,at,tags,app,path,pdf FROM (" + build_related_record_queries() + ")";
  TOVA_TRY(auto stmt, conn.prepare(sql));
  RelatedIndex index;
  while (true) {
    TOVA_TRY(const bool has_row, stmt.step());
    if (!has_row) break;
    TOVA_TRY(auto row, read_row(stmt));
    // The position the row will have once it is appended. The lists below store it while the row's
    // fields are still readable, so the move into `rows` has to come last.
    const std::size_t at = index.rows.size();
    // If the same record appears in rows 3 and 9, this ends up at 9, while the lists below keep
    // both positions. walk_ranked drops the repeat.
    index.by_ref[RecordRef{row.kind, row.id}] = at;
    if (row.group) index.by_group[*row.group].push_back(at);
    for (const auto& tag : row.tags) index.by_tag[tag].push_back(at);
    if (row.app) index.by_app[*row.app].push_back(at);
    if (row.path) index.by_path[*row.path].push_back(at);
    for (const auto& pdf : row.pdf) index.by_pdf[pdf].push_back(at);
    index.rows.push_back(std::move(row));
  }
  for (auto& [app, positions] : index.by_app) {
    std::stable_sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
      return index.rows[a].at.value_or(0) < index.rows[b].at.value_or(0);
    });
  }
  return index;
}

using Candidate = std::pair<std::size_t, std::size_t>;  // position, score

// Score, then time (newer first), then order text, then id; positions keep equal rows stable.
struct RankOrder {
  // Positions are resolved through this index, so `rows` must not change while a walk is running.
  const RelatedIndex& index;
  bool operator()(const Candidate& a, const Candidate& b) const {
    if (a.second != b.second) return a.second > b.second;
    const RelatedRow& x = index.rows[a.first];
    const RelatedRow& y = index.rows[b.first];
    const std::int64_t xt = x.at.value_or(0), yt = y.at.value_or(0);
    if (xt != yt) return xt > yt;
    if (int c = x.order.compare(y.order); c != 0) return c < 0;
    if (int c = x.id.compare(y.id); c != 0) return c < 0;
    // Makes the order total over distinct positions. The sorts in walk_ranked are not stable, so
    // without this, rows equal in everything else could come out in any order.
    return a.first < b.first;
  }
};

// Calls `visit` with each distinct record of the list in rank order until it answers false.
template <typename Visit>
void walk_ranked(const RelatedIndex& index, std::vector<Candidate> list, Visit&& visit) {
  const RankOrder order{index};
  // With 1000 candidates, the best 130 are put in order and the other 870 stay unordered, though
  // none of them ranks before the prefix. Sorting that tail alone later therefore completes the
  // ranking.
  std::size_t sorted = std::min(list.size(), kRankedPrefix);
  std::partial_sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(sorted), list.end(), order);
  std::unordered_set<RecordRef> seen;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Reached only when the visitor is still asking after the whole prefix. A list of 130 or fewer
    // is fully ordered from the start and never gets here.
    if (i == sorted) {
      std::sort(list.begin() + static_cast<std::ptrdiff_t>(sorted), list.end(), order);
      sorted = list.size();
    }
    const RelatedRow& row = index.rows[list[i].first];
    // A repeated record is skipped before the visitor sees it, so it does not use up the visitor's
    // limits. The best-ranked occurrence is the one visited.
    if (!seen.insert(RecordRef{row.kind, row.id}).second) continue;
    if (!visit(list[i])) return;
  }
}

// For these reasons a match either exists or not, so the equal scores leave the ranking to time
// and the later tie-breaks. A null list, meaning no key or no match, gives no candidates.
std::vector<Candidate> with_score_one(const std::vector<std::size_t>* positions) {
  std::vector<Candidate> out;
  if (positions) {
    out.reserve(positions->size());
    for (std::size_t p : *positions) out.emplace_back(p, 1);
  }
  return out;
}

template <typename Map>
const std::vector<std::size_t>* find_list(const Map& map, const std::optional<std::string>& key) {
  if (!key) return nullptr;
  auto it = map.find(*key);
  return it == map.end() ? nullptr : &it->second;
}

// The ranked list of a tag set, computed once per pass and kept to its first 65 records.
const std::vector<Candidate>& tag_set_list(RelatedIndex& index, const std::vector<std::string>& tags) {
  std::string key;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) key += '\n';
    key += tags[i];
  }
  if (auto it = index.tag_set_lists.find(key); it != index.tag_set_lists.end()) return it->second;
  // Counts shared tags by position. For tags a and b, a row with both scores 2 and a row with only
  // b scores 1, so the first ranks higher even when it is older.
  std::unordered_map<std::size_t, std::size_t> scores;
  for (const auto& tag : tags) {
    if (auto it = index.by_tag.find(tag); it != index.by_tag.end())
      for (std::size_t p : it->second) ++scores[p];
  }
  // The map yields its pairs in no particular order. The result is still repeatable because
  // RankOrder leaves no ties.
  std::vector<Candidate> all(scores.begin(), scores.end());
  std::vector<Candidate> kept;
  walk_ranked(index, std::move(all), [&](const Candidate& c) {
    kept.push_back(c);
    // The list is shared by all records with this tag set and may contain the very record being
    // collected. Keeping 65 leaves 64 others to examine after that one is skipped.
    return kept.size() < kTagSetListLength;
  });
  return index.tag_set_lists.emplace(std::move(key), std::move(kept)).first->second;
}

// The record as read in this pass: the pass's copy unless a fresh read is asked for.
Result<std::optional<MirrorRecord>> read_cached(const RelatedScope& scope, const db::Connection& conn,
                                                const RecordRef& ref, bool fresh) {
  if (!fresh && scope.record_cache) {
    if (auto it = scope.record_cache->find(ref); it != scope.record_cache->end()) return it->second;
  }
  TOVA_TRY(auto record, read_mirror_record(conn, scope.data_folder, scope.config, ref.kind, ref.id));
  // A fresh read skips the lookup but still replaces the cached copy, so later lookups see the
  // newer state. A record that is not mirrored is cached as well, as an empty value.
  if (scope.record_cache) scope.record_cache->insert_or_assign(ref, record);
  return record;
}

// Accepted with its entry, or rejected; remembered for the rest of the pass.
Result<std::optional<RelatedEntry>> examine(const RelatedScope& scope, const db::Connection& conn,
                                            const RecordRef& ref, bool fresh) {
  if (!fresh) {
    // A remembered rejection is also a hit and returns none without another read. Failures are not
    // remembered, because they return before the outcome is stored.
    if (auto it = scope.memory.find(ref); it != scope.memory.end()) return it->second;
  }
  TOVA_TRY(auto record, read_cached(scope, conn, ref, fresh));
  std::optional<RelatedEntry> outcome;
  // Keeps a private record's title and time out of the files of other records. Candidates are read
  // without collecting their own related records, so this does not recurse.
  if (record && !record->redacted) {
    TOVA_TRY(auto title, format_mirror_time_label(scope.language, *record));
    outcome = RelatedEntry{ref, title.value_or(std::string()), record->record.timestamp};
  }
  scope.memory.insert_or_assign(ref, outcome);
  return outcome;
}

}  // namespace mirror_related

Result<RelatedIndex> build_related_index(const db::Connection& conn) {
  auto index = mirror_related::build_index(conn);
  if (!index) return err(index.error().display());
  return std::move(index).value();
}

Result<std::optional<MirrorRecord>> collect_related_in(RelatedScope scope, const db::Connection& conn, RecordKind kind,
                                                       std::string_view id, bool fresh) {
  using namespace mirror_related;
  const RecordRef self{kind, std::string(id)};
  TOVA_TRY(auto record, read_cached(scope, conn, self, fresh));
  if (!record || record->redacted || scope.index == nullptr) return record;
  RelatedIndex& index = *scope.index;
  const auto found = index.by_ref.find(self);
  if (found == index.by_ref.end()) return record;
  // When a record has several rows, its last one supplies the keys used for matching.
  const RelatedRow own = index.rows[found->second];

  // The order of these lists is the order of the result: group matches come first, then tags,
  // application and files.
  std::vector<std::vector<Candidate>> reasons;
  reasons.push_back(with_score_one(find_list(index.by_group, own.group)));
  // This copies the cached tag list, so the walk below can consume its list without emptying the
  // one kept for other records.
  reasons.push_back(own.tags.empty() ? std::vector<Candidate>{} : tag_set_list(index, own.tags));
  reasons.push_back(with_score_one(find_list(index.by_app, own.app)));
  std::vector<Candidate> files = with_score_one(find_list(index.by_path, own.path));
  for (const auto& pdf : own.pdf) {
    auto more = with_score_one(find_list(index.by_pdf, std::optional<std::string>(pdf)));
    // A record that shares both the path and a PDF project appears twice here with score 1 each.
    // The scores are not added up, and the walk visits it once.
    files.insert(files.end(), more.begin(), more.end());
  }
  reasons.push_back(std::move(files));

  std::vector<RelatedEntry> related;
  std::unordered_set<RecordRef> listed;
  for (auto& list : reasons) {
    std::size_t examined = 0, accepted = 0;
    std::optional<std::string> failure;
    walk_ranked(index, std::move(list), [&](const Candidate& c) {
      const RelatedRow& row = index.rows[c.first];
      // Skipping the record itself continues the walk without counting against either limit.
      if (row.kind == self.kind && row.id == self.id) return true;
      ++examined;
      auto outcome = examine(scope, conn, RecordRef{row.kind, row.id}, fresh);
      if (!outcome) {
        // The visitor can only answer whether to go on, so the error is carried out here and
        // returned after the walk.
        failure = outcome.error();
        return false;
      }
      if (*outcome) {
        // Counted even if an earlier reason already listed the record. If two of the four accepted
        // by tags were already listed by group, tags add only two entries, and no further
        // candidates are tried in their place.
        ++accepted;
        if (listed.insert((*outcome)->reference).second) related.push_back(std::move(**outcome));
      }
      return accepted < kRelatedAcceptedPerReason && examined < kRelatedExaminedPerReason;
    });
    if (failure) return err(std::move(*failure));
  }
  // Four reasons with at most four accepted each cannot exceed 16, so this cuts something off only
  // if those limits or the number of reasons change.
  if (related.size() > kRelatedListed) related.resize(kRelatedListed);
  // Set on the returned copy only. The cached record keeps the form it was read in.
  record->related = std::move(related);
  return record;
}

Result<std::optional<MirrorRecord>> collect_related_records(PassContext& pass, const db::Connection& conn,
                                                            RecordKind kind, std::string_view id, bool fresh) {
  // The scope refers to the pass's own state, so memory, cached records and tag lists filled by
  // one call serve the next. A pass without an index gives a null pointer, and records then come
  // back without related entries.
  RelatedScope scope{pass.data_folder,
                     pass.config,
                     pass.render_text,
                     pass.related_index ? &*pass.related_index : nullptr,
                     pass.candidate_memory,
                     &pass.record_cache};
  return collect_related_in(scope, conn, kind, id, fresh);
}

}  // namespace tova::markdown_mirror
