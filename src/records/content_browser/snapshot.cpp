#include "records/content_browser/snapshot.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "records/content_groups/group_store.h"
#include "records/history/record_services.h"
#include "records/tags_pins/pin_sql.h"
#include "records/tags_pins/unpin.h"
#include "storage/assets_fs.h"
#include "storage/record_kind.h"
#include "core/crypto.h"

namespace tova {

namespace content_archive {

const json::Record<Activity>& describe(json::Tag<Activity>) {
  static const auto& r = json::describe_record<Activity>("Activity", [](auto& r) {
    r.field("created", &Activity::created).required();
    r.field("restored", &Activity::restored);
    r.field("order", &Activity::order).required();
  });
  return r;
}

const json::Record<Snapshot>& describe(json::Tag<Snapshot>) {
  static const auto& r = json::describe_record<Snapshot>("Snapshot", [](auto& r) {
    r.field("reference", &Snapshot::reference).required();
    r.field("month", &Snapshot::month);
    r.field("sort", &Snapshot::sort);
    r.field("activity", &Snapshot::activity);
    r.field("proof", &Snapshot::proof).required();
  });
  return r;
}

const json::Record<Receipt>& describe(json::Tag<Receipt>) {
  static const auto& r = json::describe_record<Receipt>("Receipt", [](auto& r) {
    r.field("before", &Receipt::before).required();
    r.field("after", &Receipt::after).required();
  });
  return r;
}

}  // namespace content_archive

namespace {

using content_archive::Activity;
using content_archive::Snapshot;
using db::SqlValue;

constexpr std::string_view kProofPinScopes[] = {"history", "favorites", "archive"};

// The proof's digest with the byte forms of stored values: a class letter, then the value.
class ProofDigest {
 public:
  void text(std::string_view bytes) { digest_.update(bytes.data(), bytes.size()); }
  void le64(std::uint64_t v) {
    std::array<std::uint8_t, 8> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    digest_.update(out.data(), out.size());
  }
  void null_value() { text("n"); }
  void integer(std::int64_t v) {
    text("i");
    le64(static_cast<std::uint64_t>(v));
  }
  void real(double v) {
    text("f");
    le64(std::bit_cast<std::uint64_t>(v));
  }
  void bytes(std::string_view v) {
    text("s");
    le64(v.size());
    text(v);
  }
  std::string finish() { return hex_lower(digest_.finish()); }

 private:
  Sha256 digest_;
};

}  // namespace

Result<Snapshot, StorageError> capture_content_snapshot(const db::Connection& conn, const RecordRef& reference) {
  const RecordKindFacts& facts = record_kind_facts(reference.kind);
  const std::string_view condition = facts.live_condition.empty() ? std::string_view("1") : facts.live_condition;
  Snapshot snapshot;
  snapshot.reference = reference;
  ProofDigest proof;

  {
    TOVA_TRY(auto row, conn.prepare(fmt::format("SELECT * FROM {} WHERE id=?1 AND {}", facts.table, condition)));
    TOVA_CHECK(row.bind(1, reference.id));
    TOVA_TRY(const bool found, row.step());
    if (!found) return err(coded_storage_error("content_record_unavailable"));
    for (int c = 0; c < row.column_count(); ++c) {
      switch (row.column_type(c)) {
        case db::ColumnType::Null:
          proof.null_value();
          break;
        case db::ColumnType::Integer:
          proof.integer(row.column_int64(c));
          break;
        case db::ColumnType::Real:
          proof.real(row.column_double(c));
          break;
        case db::ColumnType::Text:
        case db::ColumnType::Blob:
          proof.bytes(row.column_text(c));
          break;
      }
      const std::string name = row.column_name(c);
      if (name == "archived_month") {
        TOVA_TRY(snapshot.month, row.get_opt_text(c));
      } else if (name == "sort_key" && reference.kind == RecordKind::Ocr) {
        TOVA_TRY(snapshot.sort, row.get_opt_i64(c));
      }
    }
  }

  const std::string_view kind = facts.name;
  TOVA_TRY(const auto activity, read_record_activity(conn, kind, reference.id));
  if (activity)
    snapshot.activity = Activity{activity->created_at_ms, activity->restored_at_ms, activity->restore_order};
  proof.text(snapshot.activity ? json::encode_text(*snapshot.activity) : std::string("null"));

  TOVA_TRY(const auto tag_ids, record_tag_ids(conn, reference.kind, reference.id));
  proof.text(json::encode_text(tag_ids));

  TOVA_TRY(const auto group, record_group_snapshot_json(conn, reference.kind, reference.id));
  proof.text(group);

  for (const std::string_view scope : kProofPinScopes) {
    TOVA_TRY(const PinTable table, pin_table_for_scope(kind, scope));
    TOVA_TRY(const auto position,
             conn.query_optional<std::optional<std::int64_t>>(
                 fmt::format("SELECT position FROM {0} WHERE {1}=(SELECT {1} FROM {2} WHERE id=?1)", table.pin_table,
                             table.key_column, table.record_table),
                 {SqlValue(reference.id)},
                 [](const db::Statement& s) -> Result<std::optional<std::int64_t>, StorageError> {
                   return s.get_opt_i64(0);
                 }));
    proof.text(position && *position ? std::to_string(**position) : std::string("null"));
  }

  snapshot.proof = proof.finish();
  return snapshot;
}

std::string serialize_content_archive_receipt(const content_archive::Receipt& receipt) {
  return json::encode_text(receipt);
}

Result<content_archive::Receipt, StorageError> parse_content_archive_receipt(std::string_view text) {
  auto receipt = json::decode_text<content_archive::Receipt>(text);
  if (!receipt) return err(json_error(std::move(receipt).error()));
  return std::move(receipt).value();
}

}  // namespace tova
