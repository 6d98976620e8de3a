// The argument records of the library tools: one declarative description each (core/json_record.h),
// keys in declaration order, unknown and repeated keys refused, wrong JSON types refused, a null
// optional read as absent. The readers only check the shape; values are checked by the dispatcher
// and the tools' executors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "storage/record_kind.h"

namespace tova::automation {

// "list_records": {kind, search?, limit?, offset?}. `limit` null counts as absent; `search` and
// `offset` take no null.
struct ListArgs {
  RecordKind kind = RecordKind::Ocr;
  std::string search;
  std::optional<std::uint32_t> limit;
  std::uint32_t offset = 0;
};

// Per-kind "list_groups": {kind}.
struct KindArgs {
  RecordKind kind = RecordKind::Ocr;
};

// "add_paste_text": {requestId, text}.
struct TextArgs {
  std::string request_id;
  std::string text;
};

// "add_image", "add_paste_image", "add_file_reference": {requestId, path}.
struct PathArgs {
  std::string request_id;
  std::string path;
};

// "create_tag": {requestId, name}.
struct TagArgs {
  std::string request_id;
  std::string name;
};

// Per-kind "create_group": {requestId, kind, name, recordIds}.
struct CreateGroupArgs {
  std::string request_id;
  RecordKind kind = RecordKind::Ocr;
  std::string name;
  std::vector<std::string> record_ids;
};

// Per-kind "add_group_members": {requestId, kind, groupId, recordIds}.
struct AddGroupArgs {
  std::string request_id;
  RecordKind kind = RecordKind::Ocr;
  std::string group_id;
  std::vector<std::string> record_ids;
};

// Per-kind "rename_group", "reorder_group", "dissolve_group", "remove_group_members":
// {requestId, kind, groupId, name?, recordIds?}; null counts as absent.
struct GroupEditArgs {
  std::string request_id;
  RecordKind kind = RecordKind::Ocr;
  std::string group_id;
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> record_ids;
};

// "add_record_tags", "remove_record_tags": {requestId, kind, recordIds, tagIds}.
struct RecordTagsArgs {
  std::string request_id;
  RecordKind kind = RecordKind::Ocr;
  std::vector<std::string> record_ids;
  std::vector<std::string> tag_ids;
};

// "add_favorite", "remove_favorite": {requestId, kind, recordId}.
struct FavoriteArgs {
  std::string request_id;
  RecordKind kind = RecordKind::Ocr;
  std::string record_id;
};

// "update_record_text": {requestId, kind, recordId, text, expectedText}; expectedText may be "".
struct EditTextArgs {
  std::string request_id;
  RecordKind kind = RecordKind::Ocr;
  std::string record_id;
  std::string text;
  std::string expected_text;
};

// "set_record_pins": {requestId, kind, recordIds, scope, pinned}; the scope word is checked later.
struct PinArgs {
  std::string request_id;
  RecordKind kind = RecordKind::Ocr;
  std::vector<std::string> record_ids;
  std::string scope;
  bool pinned = false;
};

// "suggest_cleanup": {requestId, kind, recordId, expectedVersion, reason?, basis}.
struct CleanupArgs {
  std::string request_id;
  RecordKind kind = RecordKind::Ocr;
  std::string record_id;
  std::string expected_version;
  std::string reason;
  std::string basis;
};

namespace record_text {
// "read_record_text": {kind, recordId, offset?, limit?, version?}; `limit` and `version` null
// count as absent, `offset` takes no null. The tool applies the default page size itself.
struct Args {
  RecordKind kind = RecordKind::Ocr;
  std::string record_id;
  std::uint32_t offset = 0;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> version;
};
}  // namespace record_text

// One record named by its kind and id: {kind, recordId}.
struct RecordKeyArgs {
  RecordKind kind = RecordKind::Ocr;
  std::string record_id;
};

namespace record_note {
// "read_record_note".
using Args = RecordKeyArgs;
}  // namespace record_note

namespace record_image {
// "get_record_image_path".
using Args = RecordKeyArgs;
}  // namespace record_image

// The names the tools' owners also use for these records.
using ReadTextArgs = record_text::Args;
using ReadNoteArgs = record_note::Args;
using ImagePathArgs = record_image::Args;
using ListGroupsArgs = KindArgs;

const json::Record<ListArgs>& describe(json::Tag<ListArgs>);
const json::Record<KindArgs>& describe(json::Tag<KindArgs>);
const json::Record<TextArgs>& describe(json::Tag<TextArgs>);
const json::Record<PathArgs>& describe(json::Tag<PathArgs>);
const json::Record<TagArgs>& describe(json::Tag<TagArgs>);
const json::Record<CreateGroupArgs>& describe(json::Tag<CreateGroupArgs>);
const json::Record<AddGroupArgs>& describe(json::Tag<AddGroupArgs>);
const json::Record<GroupEditArgs>& describe(json::Tag<GroupEditArgs>);
const json::Record<RecordTagsArgs>& describe(json::Tag<RecordTagsArgs>);
const json::Record<FavoriteArgs>& describe(json::Tag<FavoriteArgs>);
const json::Record<EditTextArgs>& describe(json::Tag<EditTextArgs>);
const json::Record<PinArgs>& describe(json::Tag<PinArgs>);
const json::Record<CleanupArgs>& describe(json::Tag<CleanupArgs>);
namespace record_text {
const json::Record<Args>& describe(json::Tag<Args>);
}
const json::Record<RecordKeyArgs>& describe(json::Tag<RecordKeyArgs>);

// The prefix most library tools put before the reader's message.
inline constexpr std::string_view kInvalidArgumentsPrefix = "Invalid arguments: ";

// Reads `arguments` into the record T; the error is `prefix` followed by the JSON reader's message
// ("missing field `x`", "unknown field `x`, expected one of ...", "duplicate field `x`",
// "invalid type: ...").
template <typename T>
Result<T> read_tool_arguments(const json::Value& arguments, std::string_view prefix = kInvalidArgumentsPrefix) {
  auto decoded = json::decode<T>(arguments);
  if (!decoded) return err(std::string(prefix) + decoded.error());
  return std::move(*decoded);
}

}  // namespace tova::automation
