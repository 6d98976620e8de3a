/*
 * Maps the words "ocr", "paste" and "path_ref" to a RecordKind and back through one shared
 * descriptor, so the free function and the codec accept exactly the same values.
 */
#include "automation/library/kind_argument.h"

#include "core/json_record.h"

namespace tova::automation {

namespace {

// Words in the kinds' own order, so the unknown-variant message lists them as the records do.
const json::Enum<RecordKind>& record_kind_argument_enum() {
  static const auto& e = json::describe_enum<RecordKind>(
      {{"ocr", RecordKind::Ocr}, {"paste", RecordKind::Paste}, {"path_ref", RecordKind::PathRef}},
      json::EnumForm::StringOrMap);
  return e;
}

}  // namespace

Result<RecordKind> read_record_kind_argument(const json::Value& value) {
  // The start value only gives the reader something to write into; a failed read returns through
  // TOVA_CHECK, so Ocr is never handed out as a default.
  RecordKind kind = RecordKind::Ocr;
  TOVA_CHECK(record_kind_argument_enum().read(value, kind));
  return kind;
}

Status<> RecordKindArgumentCodec::read(const json::Value& value, RecordKind& out) {
  return record_kind_argument_enum().read(value, out);
}

json::Value RecordKindArgumentCodec::write(RecordKind kind) { return record_kind_argument_enum().write(kind); }

void RecordKindArgumentCodec::append(std::string& out, RecordKind kind) {
  record_kind_argument_enum().append(out, kind);
}

}  // namespace tova::automation
