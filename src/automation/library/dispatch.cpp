/*
 * Routes a library tool call to its executor and turns the outcome into JSON or an error text.
 * After the permission and kind checks, typed group calls branch off; other names are looked up in
 * a table of functions with one shared signature. A route usually decodes the arguments into a
 * struct, applies the checks that need no stored data, then calls the executor, whose StorageError
 * becomes display text. Several names can share a route, which then uses the tool name to tell
 * them apart.
 */
#include "automation/library/dispatch.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "automation/config/model.h"
#include "automation/library/adding.h"
#include "automation/library/args.h"
#include "automation/library/cleanup.h"
#include "automation/library/frame.h"
#include "automation/library/kind_groups.h"
#include "automation/library/listing.h"
#include "automation/library/record_image.h"
#include "automation/library/record_note.h"
#include "automation/library/record_text.h"
#include "automation/library/tags.h"
#include "automation/library/text_edit.h"
#include "automation/library/typed_groups.h"
#include "automation/library/write_scope.h"
#include "automation/tools/permission.h"
#include "core/text_util.h"
#include "core/private_tags.h"
#include "records/tags_pins/automation_pins.h"
#include "storage/record_rows.h"
#include "storage/store.h"

namespace tova::automation {

namespace {

// Any text a tool saves is at most 4 MiB of UTF-8.
constexpr std::size_t kMaxToolTextBytes = 4194304;
// The refusal text kOrdinaryTagsOnly repeats this number, so the two must change together.
constexpr std::size_t kMaxTagIdsPerCall = 32;

constexpr std::string_view kUnknownWorkspaceTool = "Unknown workspace tool";
constexpr std::string_view kListTagsTakesNoArguments = "list_tags takes no arguments";
constexpr std::string_view kChooseTwoRecords = "Choose at least two records";
constexpr std::string_view kTextRequired = "Provide non-empty text, at most 4 MiB";
constexpr std::string_view kTextPermissionRequired = "Saved text permission is required for this workspace";
constexpr std::string_view kCleanupEvidenceRequired = "AI cleanup requires authorized text or image evidence";
constexpr std::string_view kOrdinaryTagsOnly = "AI cannot change privacy; choose 1 to 32 ordinary tags";

using ToolAnswer = Result<json::Value>;

ToolAnswer text_error(std::string_view text) { return err(std::string(text)); }

// An executor's storage error as the client reads it.
template <typename T>
ToolAnswer answer_of(Result<T, StorageError> result) {
  // The error becomes plain text here, so callers further up can no longer tell one kind of
  // storage failure from another except by its words.
  if (!result) return err(result.error().display());
  return json::Value(std::move(*result));
}

// The limit counts bytes of the text as given, surrounding white space included: 4194304 bytes
// pass, 4194305 do not. Trimming serves only to refuse blank text; the text itself stays
// unchanged.
bool is_saveable_text(std::string_view text) {
  return text.size() <= kMaxToolTextBytes && !trim_white_space(text).empty();
}

// The kind's switch of a per-content grant (saved text, image paths); path references have none.
bool content_granted(const ContentWorkspaces& grant, RecordKind kind) {
  switch (kind) {
    case RecordKind::Ocr:
      return grant.images;
    case RecordKind::Paste:
      return grant.paste;
    // Leaves the switch for the final return, so a path reference is refused whatever the grant
    // says.
    case RecordKind::PathRef:
      break;
  }
  return false;
}

using ToolRoute = ToolAnswer (*)(Storage&, const Config&, std::string_view, const json::Value&);

ToolAnswer route_list_records(Storage& storage, const Config& settings, std::string_view, const json::Value& arguments) {
  TOVA_TRY(auto args, read_tool_arguments<ListArgs>(arguments));
  return list_records_for_ai(storage, settings, args);
}

// Hands the raw arguments on without decoding them, as do the note and image-path routes below;
// get_record_image_path can therefore also be called with arguments built by
// route_suggest_cleanup.
ToolAnswer route_read_record_text(Storage& storage, const Config& settings, std::string_view,
                                  const json::Value& arguments) {
  return read_record_text(storage, settings, arguments);
}

ToolAnswer route_read_record_note(Storage& storage, const Config& settings, std::string_view,
                                  const json::Value& arguments) {
  return read_record_note(storage, settings, arguments);
}

ToolAnswer route_get_record_image_path(Storage& storage, const Config& settings, std::string_view,
                                       const json::Value& arguments) {
  return get_record_image_path(storage, settings, arguments);
}

ToolAnswer route_add_image(Storage& storage, const Config& settings, std::string_view, const json::Value& arguments) {
  TOVA_TRY(auto args, read_tool_arguments<PathArgs>(arguments));
  return add_image_for_ai(storage, settings, args);
}

ToolAnswer route_add_paste_image(Storage& storage, const Config& settings, std::string_view,
                                 const json::Value& arguments) {
  TOVA_TRY(auto args, read_tool_arguments<PathArgs>(arguments));
  return add_paste_image_for_ai(storage, settings, args);
}

ToolAnswer route_add_paste_text(Storage& storage, const Config& settings, std::string_view,
                                const json::Value& arguments) {
  TOVA_TRY(auto args, read_tool_arguments<TextArgs>(arguments));
  // Checked before the executor runs, so an empty, blank or oversized text ends the call without
  // reaching storage.
  if (!is_saveable_text(args.text)) return text_error(kTextRequired);
  return add_paste_text_for_ai(storage, settings, args);
}

ToolAnswer route_add_file_reference(Storage& storage, const Config& settings, std::string_view,
                                    const json::Value& arguments) {
  TOVA_TRY(auto args, read_tool_arguments<PathArgs>(arguments));
  return add_file_reference_for_ai(storage, settings, args);
}

ToolAnswer route_list_tags(Storage& storage, const Config& settings, std::string_view, const json::Value& arguments) {
  // Only an empty object is accepted. An object with any key, a null or an array differs from it
  // and is refused.
  if (arguments != json::Value(json::Object{})) return text_error(kListTagsTakesNoArguments);
  TOVA_TRY(auto tags, answer_of(list_ai_tags(storage, settings)));
  json::Object result;
  result.append("tags", std::move(tags));
  return json::Value(std::move(result));
}

ToolAnswer route_create_tag(Storage& storage, const Config&, std::string_view, const json::Value& arguments) {
  TOVA_TRY(auto args, read_tool_arguments<TagArgs>(arguments));
  return create_tag_for_ai(storage, args);
}

// Serves both adding and removing tags. The tool name goes on to the executor and also picks the
// status word of the answer.
ToolAnswer route_record_tags(Storage& storage, const Config& settings, std::string_view tool,
                             const json::Value& arguments) {
  TOVA_TRY(auto args, read_tool_arguments<RecordTagsArgs>(arguments));
  // One private tag among the ids refuses the whole call; the ordinary tags beside it are not
  // applied.
  const bool names_private = find_private_tag(args.tag_ids);
  // Runs before any record is changed: 0 ids and 33 ids are refused, 1 to 32 ordinary ones go on.
  if (args.tag_ids.empty() || args.tag_ids.size() > kMaxTagIdsPerCall || names_private)
    return text_error(kOrdinaryTagsOnly);
  auto records = change_record_tags_for_ai(storage, settings, args, tool);
  if (!records) return err(records.error().display());
  json::Object result;
  result.append("requestId", args.request_id);
  result.append("status", tool == "remove_record_tags" ? "removed" : "added");
  result.append("records", record_tag_entries_json(*records));
  return json::Value(std::move(result));
}

// Serves add_favorite and remove_favorite, with the tool name telling the executor which one is
// meant. The answer comes from record_result, so its status reads "added" after a removal too.
ToolAnswer route_favorite(Storage& storage, const Config& settings, std::string_view tool,
                          const json::Value& arguments) {
  TOVA_TRY(auto args, read_tool_arguments<FavoriteArgs>(arguments));
  auto done = set_favorite_for_ai(storage, settings, args, tool);
  if (!done) return err(done.error().display());
  return record_result(args.request_id, args.kind, args.record_id);
}

ToolAnswer route_update_record_text(Storage& storage, const Config& settings, std::string_view,
                                    const json::Value& arguments) {
  TOVA_TRY(auto args, read_tool_arguments<EditTextArgs>(arguments));
  // The grant is checked before the text, so a client without it gets the permission refusal
  // whatever text it sent.
  if (!content_granted(settings.permissions.read_text, args.kind)) return text_error(kTextPermissionRequired);
  // The new text must not be blank, but the expected text may be empty, for example when the
  // record has no text yet; only its size is limited.
  if (!is_saveable_text(args.text) || args.expected_text.size() > kMaxToolTextBytes) return text_error(kTextRequired);
  // The second branch can only mean a paste item, because content_granted has already refused path
  // references.
  return answer_of(args.kind == RecordKind::Ocr ? update_ocr_record_text(storage, settings, args)
                                                : update_paste_record_text(storage, settings, args));
}

ToolAnswer route_suggest_cleanup(Storage& storage, const Config& settings, std::string_view,
                                 const json::Value& arguments) {
  TOVA_TRY(auto args, read_tool_arguments<CleanupArgs>(arguments));
  // The basis names the evidence, and each basis needs its own grant: "image" the image-path grant
  // for this kind, "text" the saved-text grant. An "image" call without its grant falls to the
  // else branch, where the basis is not "text", and is refused even if saved text is granted. Any
  // other basis and any path reference end there as well.
  if (args.basis == "image" && content_granted(settings.permissions.image_paths, args.kind)) {
    // The client must be able to see the image it judged: the image-path tool's own refusal
    // ends the call, and its answer is not needed.
    json::Object image_arguments;
    // Builds the arguments the image-path tool would get from a client, so the record passes
    // through the same checks as a direct call.
    image_arguments.append("kind", record_kind_json_value(args.kind));
    image_arguments.append("recordId", args.record_id);
    TOVA_TRY(auto ignored, get_record_image_path(storage, settings, json::Value(std::move(image_arguments))));
    (void)ignored;
  } else if (!(args.basis == "text" && content_granted(settings.permissions.read_text, args.kind))) {
    return text_error(kCleanupEvidenceRequired);
  }
  // Reached only once the evidence check has passed; the checks on the record itself belong to the
  // executor.
  return answer_of(suggest_cleanup_for_ai(storage, settings, args));
}

ToolAnswer route_set_record_pins(Storage& storage, const Config& settings, std::string_view,
                                 const json::Value& arguments) {
  TOVA_TRY(auto args, read_tool_arguments<PinArgs>(arguments));
  // The write scope is derived from the settings of this call, and the executor gets it in place
  // of the settings.
  auto done =
      apply_automation_pins(storage, ai_write_scope_of(settings), args.kind, args.record_ids, args.scope, args.pinned);
  if (!done) return err(done.error().display());
  // The answer repeats the request's own values rather than reading the pins back, so it is built
  // only after the executor has succeeded.
  json::Object result;
  result.append("requestId", args.request_id);
  result.append("status", "updated");
  result.append("kind", record_kind_json_value(args.kind));
  result.append("scope", args.scope);
  result.append("pinned", args.pinned);
  return json::Value(std::move(result));
}

ToolAnswer route_list_groups(Storage& storage, const Config& settings, std::string_view, const json::Value& arguments) {
  TOVA_TRY(auto args, read_tool_arguments<KindArgs>(arguments));
  return answer_of(list_kind_groups(storage, settings, args.kind));
}

ToolAnswer route_create_group(Storage& storage, const Config& settings, std::string_view,
                              const json::Value& arguments) {
  TOVA_TRY(auto args, read_tool_arguments<CreateGroupArgs>(arguments));
  // A list of none or one is refused before storage is touched.
  if (args.record_ids.size() < 2) return text_error(kChooseTwoRecords);
  return answer_of(create_kind_group(storage, settings, args));
}

ToolAnswer route_add_group_members(Storage& storage, const Config& settings, std::string_view,
                                   const json::Value& arguments) {
  TOVA_TRY(auto args, read_tool_arguments<AddGroupArgs>(arguments));
  return answer_of(add_kind_group_members(storage, settings, args));
}

// Four tools share this route and one argument type; the executor learns from the tool name
// whether to rename, reorder, dissolve or remove members.
ToolAnswer route_edit_group(Storage& storage, const Config& settings, std::string_view tool,
                            const json::Value& arguments) {
  TOVA_TRY(auto args, read_tool_arguments<GroupEditArgs>(arguments));
  return answer_of(edit_kind_group(storage, settings, args, tool));
}

// Pairs a tool name with its route. The name is compared whole and case counts, so a new tool
// needs its own entry even when it shares a route with others.
struct ToolRouteEntry {
  std::string_view tool;
  ToolRoute route;
};

// Every library tool by its exact name; the group tools here are their per-kind form only.
constexpr ToolRouteEntry kToolRoutes[] = {
    {"list_records", route_list_records},
    {"read_record_text", route_read_record_text},
    {"read_record_note", route_read_record_note},
    {"get_record_image_path", route_get_record_image_path},
    {"add_image", route_add_image},
    {"add_paste_image", route_add_paste_image},
    {"add_paste_text", route_add_paste_text},
    {"add_file_reference", route_add_file_reference},
    {"list_tags", route_list_tags},
    {"create_tag", route_create_tag},
    {"add_record_tags", route_record_tags},
    {"remove_record_tags", route_record_tags},
    {"add_favorite", route_favorite},
    {"remove_favorite", route_favorite},
    {"update_record_text", route_update_record_text},
    {"suggest_cleanup", route_suggest_cleanup},
    {"set_record_pins", route_set_record_pins},
    {"list_groups", route_list_groups},
    {"create_group", route_create_group},
    {"add_group_members", route_add_group_members},
    {"rename_group", route_edit_group},
    {"reorder_group", route_edit_group},
    {"dissolve_group", route_edit_group},
    {"remove_group_members", route_edit_group},
};

}  // namespace

// The order matters: both permission checks come before any routing, so a refused call gets the
// refusal even when its tool name is unknown to the table, provided the checks themselves reject
// it.
Result<json::Value> call_workspace_tool(Storage& storage, const Config& settings, std::string_view tool,
                                        const json::Value& arguments) {
  // The executor checked both already; they are repeated so that no other caller can reach a
  // tool body without them.
  TOVA_CHECK(check_tool_permission(settings, tool));
  TOVA_CHECK(check_kind_grant(settings, arguments));
  // Has to come before the table lookup. The typed form uses tool names that also stand in the
  // table, and a match there would send it to the per-kind route, which decodes a different
  // argument struct.
  if (is_typed_group_call(tool, arguments)) return run_typed_group_call(storage, settings, tool, arguments);
  // The first entry with the same name wins, so a name listed twice would never reach its second
  // route.
  for (const auto& entry : kToolRoutes)
    if (entry.tool == tool) return entry.route(storage, settings, tool, arguments);
  return text_error(kUnknownWorkspaceTool);
}

}  // namespace tova::automation
