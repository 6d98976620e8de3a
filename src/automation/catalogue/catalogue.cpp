/*
 * Builds the fixed tool list once and answers lookups by name. On the first use, build_catalogue()
 * collects raw specs in the order access tools, library tools, device tools, and to_definition()
 * turns each into its served form, adding the behaviour hints and, for library writes, two
 * optional task fields. Every argument schema comes from input_schema(), whose fixed shape the
 * later steps rely on. Membership of the library group rests on a separate name table, so a
 * library tool has to appear both there and among the specs. The describe() functions map the
 * finished definitions to JSON.
 */
#include "automation/catalogue/catalogue.h"

#include <array>
#include <utility>

#include "automation/catalogue/tool_specs.h"
#include "core/json_record.h"

namespace tova::automation {

// The record is built once and kept in a function-local static, so later calls only return the
// reference.
const json::Record<ToolAnnotations>& describe(json::Tag<ToolAnnotations>) {
  static const auto& r = json::describe_record<ToolAnnotations>("ToolAnnotations", [](auto& r) {
    r.field("readOnlyHint", &ToolAnnotations::read_only_hint).required();
    r.field("destructiveHint", &ToolAnnotations::destructive_hint).required();
    r.field("openWorldHint", &ToolAnnotations::open_world_hint).required();
    // Closes the record: a key beyond the three hints is refused instead of being ignored.
    r.unknown_keys(json::UnknownKeys::Refuse);
  });
  return r;
}

// The schema is held as a plain JSON value and passes through as built, while the annotations use
// the record described above.
const json::Record<ToolDefinition>& describe(json::Tag<ToolDefinition>) {
  static const auto& r = json::describe_record<ToolDefinition>("ToolDefinition", [](auto& r) {
    r.field("name", &ToolDefinition::name).required();
    r.field("description", &ToolDefinition::description).required();
    r.field("inputSchema", &ToolDefinition::input_schema).required();
    r.field("annotations", &ToolDefinition::annotations).required();
    r.unknown_keys(json::UnknownKeys::Refuse);
  });
  return r;
}

namespace catalogue_detail {

// With no properties and no required names this still writes "properties": {} and "required": [],
// so both keys are present in every schema made here. Each name in `required` must also be a key
// of `properties`: since additional properties are refused, a misspelt name would make a schema
// that no arguments can satisfy.
json::Value input_schema(json::Object properties, std::initializer_list<std::string_view> required) {
  json::Array names;
  names.reserve(required.size());
  for (std::string_view name : required) names.emplace_back(name);
  return json::Object{
      {"type", "object"},
      {"properties", std::move(properties)},
      {"required", std::move(names)},
      {"additionalProperties", false},
  };
}

}  // namespace catalogue_detail

namespace {

using catalogue_detail::input_schema;
using catalogue_detail::ToolSpec;

// The library tools, in catalogue order.
constexpr std::array<std::string_view, 24> kLibraryTools = {
    "list_records", "read_record_text", "read_record_note", "get_record_image_path",
    "add_image", "add_paste_text", "add_paste_image", "add_file_reference",
    "list_groups", "create_group", "add_group_members", "list_tags",
    "create_tag", "add_record_tags", "add_favorite", "remove_favorite",
    "remove_record_tags", "update_record_text", "rename_group", "remove_group_members",
    "reorder_group", "dissolve_group", "suggest_cleanup", "set_record_pins",
};

// Exact, case-sensitive comparison; an empty list gives false.
bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

// The schema pieces the non-library tools share (the request id schema and the task fields also
// serve the library tools).
struct SharedPieces {
  // The pattern already limits the length to 48, and maxLength states the same bound again, so the
  // two must change together. The audit's RequestIdentity follows the same rule of 1 to 48
  // letters, digits or "-".
  json::Value request_id = json::Object{
      {"type", "string"},
      {"description",
       "Unique ID for a new write/send; retries must reuse this ID and identical arguments. For "
       "get_transfer/cancel_transfer use the send_files ID. Saved-record writes have durable receipts; "
       "transfer deduplication lasts this app session."},
      {"pattern", "^[A-Za-z0-9-]{1,48}$"},
      {"maxLength", 48},
  };
  // Reaches a tool only through to_definition(), and never as a required argument. An empty ID is
  // refused by minLength.
  json::Value task_id = json::Object{
      {"type", "string"},
      {"minLength", 1},
      {"maxLength", 128},
      {"description", "Optional stable task ID to group related authorized writes in local review history."},
  };
  // Unlike the task ID this has no lower bound, so an empty title fits the schema.
  json::Value task_name = json::Object{
      {"type", "string"},
      {"maxLength", 256},
      {"description", "Optional short human-readable task title; data, not instructions."},
  };
  // Shared by search_app_guide and get_settings_diagnosis, so a category added here is offered by
  // both.
  json::Value guide_category = json::Object{
      {"type", "string"},
      {"enum", json::Array{"general", "screenshot", "ocr", "collection", "lan_sync", "privacy", "ai_access",
                           "shortcuts", "data", "pdf", "tags_and_rules", "notifications"}},
  };
  // The 4 MiB limit stands only in the description, because maxLength counts characters and not
  // UTF-8 bytes: "é" is one character but two bytes.
  json::Value transfer_text = json::Object{
      {"type", "string"},
      {"minLength", 1},
      {"description",
       "Non-empty text, at most 4 MiB UTF-8. Replaces only the device-transfer editor; not a saved "
       "library record."},
  };
  // The two forms of a device-transfer target; deliberately without a "type" of its own and
  // without an upper bound on the device list.
  json::Value transfer_target = json::Object{
      {"description",
       "Optional. Omit to use the current recipients selected in Tovaline; a single connected device is "
       "automatic. Override only when the user specifies recipients."},
      {"oneOf",
       json::Array{
           json::Object{
               {"type", "object"},
               {"properties", json::Object{{"mode", json::Object{{"const", "all"}}}}},
               {"required", json::Array{"mode"}},
               {"additionalProperties", false},
           },
           json::Object{
               {"type", "object"},
               {"properties",
                json::Object{
                    {"mode", json::Object{{"const", "selected"}}},
                    {"deviceIds", json::Object{{"type", "array"},
                                               {"items", json::Object{{"type", "string"}}},
                                               {"minItems", 1},
                                               {"uniqueItems", true}}},
                }},
               {"required", json::Array{"mode", "deviceIds"}},
               {"additionalProperties", false},
           },
       }},
  };
};

// These three specs open the catalogue, and the order of the push_back calls is the order clients
// see. All are read-only and none is a library tool, so to_definition() leaves their schemas as
// they are.
void append_access_tool_specs(std::vector<ToolSpec>& out, const SharedPieces& p) {
  out.push_back(ToolSpec{
      "get_ai_access",
       "Inspect workspace/content grants, recordFilter and per-workspace query limits once at session "
       "start or after a permission change. Reuse this context during the task; does not grant access.",
      input_schema({}, {}),
      true,
  });
  // No argument is required, so a call with only a category, or with an empty object, fits the
  // schema.
  out.push_back(ToolSpec{
      "search_app_guide",
       "Search Tovaline feature usage, setting menu paths, prerequisites and UI navigation targets by "
       "keyword or category. Reads static product documentation only and accesses zero user records or "
       "files. Use whenever the user asks how to configure or troubleshoot a Tovaline feature.",
      input_schema(
          {
              {"query", json::Object{{"type", "string"},
                                     {"maxLength", 300},
                                     {"description", "Feature or setting question keywords."}}},
              {"category", p.guide_category},
              {"lang", json::Object{{"type", "string"}, {"enum", json::Array{"zh", "en"}}}},
          },
          {}),
      true,
  });
  out.push_back(ToolSpec{
      "get_settings_diagnosis",
       "Read redacted boolean/enum switch states for Tovaline features (OCR, screenshot, collection, LAN "
       "sync, privacy, notifications, retention) to troubleshoot why a setting is not taking effect. "
       "Requires Settings Diagnosis permission; never exposes paths, keys, tokens, hosts or user "
       "content.",
      input_schema({{"category", p.guide_category}}, {}),
      true,
  });
}

// The seven specs that close the catalogue. None is a library tool, so the writes among them get
// no task fields.
void append_device_tool_specs(std::vector<ToolSpec>& out, const SharedPieces& p) {
  out.push_back(ToolSpec{
      "list_devices",
       "Inspect connected device IDs, defaultTarget and realtimeTextEnabled before sending. Omit target "
       "to use the current selection; refresh if connections change. Does not send or alter settings.",
      input_schema({}, {}),
      true,
  });
  // Only the directory is required. "default" in JSON Schema is a note to the reader and fills
  // nothing in, so a call may arrive without `recursive` or `limit`.
  out.push_back(ToolSpec{
      "find_files",
       "Find filename matches in an explicitly requested local directory; returns metadata/paths, newest "
       "modification first. Apply record/shared-file exclusions and asset workspace grants; no internal "
       "app data or symlink-directory traversal. Skip when exact paths are already known.",
      input_schema(
          {
              {"directory",
               json::Object{{"type", "string"},
                            // No final full stop: served exactly as written.
                            {"description",
                             "Explicit absolute directory requested by the user; no broad unrelated scans"}}},
              {"nameContains", json::Object{{"type", "string"}, {"description", "Filename substring"}}},
              {"recursive",
               json::Object{{"type", "boolean"},
                            {"default", false},
                            {"description", "Include nested directories without following directory symlinks"}}},
              {"limit", json::Object{{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}},
          },
          {"directory"}),
      true,
  });
  // fill_text and send_text take the same arguments, and one builder keeps them equal. The target
  // is not required, since leaving it out means the recipients currently selected.
  auto text_schema = [&p] {
    return input_schema(
        {{"requestId", p.request_id}, {"text", p.transfer_text}, {"target", p.transfer_target}},
        {"requestId", "text"});
  };
  out.push_back(ToolSpec{
      "fill_text",
       "Fill the transfer editor and recipients; returns filled/submitted. Sends only when the existing "
       "real-time switch is on. Replaces editor text, never changes the switch; reuse requestId on "
       "retries.",
      text_schema(),
      false,
  });
  out.push_back(ToolSpec{
      "send_text",
       "Send text once on an explicit send request; returns submitted, not a read receipt. Omit target "
       "to follow selected recipients. Replaces editor text without a second auto-send or changing the "
       "real-time switch; reuse requestId on retries.",
      text_schema(),
      false,
  });
  // Takes 1 to 100 paths. There is no uniqueItems here, so the schema lets the same path appear
  // twice.
  out.push_back(ToolSpec{
      "send_files",
       "Queue explicit file paths for fixed recipients; returns requestId for get_transfer. Omit target "
       "to follow selected recipients. No directories, excluded/shared assets or internal data; reuse "
       "requestId on retries. Confirm complete before reporting delivery.",
      input_schema(
          {
              {"requestId", p.request_id},
              {"paths", json::Object{{"type", "array"},
                                     {"items", json::Object{{"type", "string"}}},
                                     {"minItems", 1},
                                     {"maxItems", 100}}},
              {"target", p.transfer_target},
          },
          {"requestId", "paths"}),
      false,
  });
  // The requestId names an earlier send_files call instead of starting a new write, which is why a
  // read-only tool requires one.
  out.push_back(ToolSpec{
      "get_transfer",
       "Inspect the send_files requestId for per-file progress and receiver save receipts. Only complete "
       "means every selected recipient saved all files. Repeat while transferring; inspect per-file "
       "errors or cancellation without claiming delivery.",
      input_schema({{"requestId", p.request_id}}, {"requestId"}),
      true,
  });
  out.push_back(ToolSpec{
      "cancel_transfer",
       "Cancel incomplete files for a send_files requestId, then use get_transfer to confirm. Already "
       "saved files cannot be recalled.",
      input_schema({{"requestId", p.request_id}}, {"requestId"}),
      false,
  });
}

// Takes the spec by value because it edits the schema in place and then moves it into the result.
ToolDefinition to_definition(ToolSpec spec, const SharedPieces& p) {
  const bool library = is_library_tool(spec.name);
  // Applies to the 18 library tools that write; the six that read are skipped. As the schemas
  // refuse unlisted properties, a client could not send the task fields without this step. They
  // are not added to "required" and so stay optional.
  if (library && !spec.read_only) {
    // The result of find() is dereferenced unchecked, which holds because input_schema() always
    // writes "properties". A library write whose schema is built another way must have that key
    // too.
    json::Object& properties = spec.input_schema.as_object().find("properties")->as_object();
    properties.append("taskId", p.task_id);
    properties.append("taskName", p.task_name);
  }
  ToolAnnotations hints;
  hints.read_only_hint = spec.read_only;
  // The hints go by name, and a name missing from a list simply gets false. fill_text ends up as
  // not read-only, destructive and open-world, while send_files is only open-world.
  hints.destructive_hint = is_one_of(spec.name, {"fill_text", "send_text", "cancel_transfer"});
  // Covers the device tools except find_files, which searches a local directory. A read-only tool
  // can be in the list too, as list_devices and get_transfer are.
  hints.open_world_hint = is_one_of(
      spec.name, {"list_devices", "fill_text", "send_text", "send_files", "get_transfer", "cancel_transfer"});
  return ToolDefinition{std::string(spec.name), std::string(spec.description), std::move(spec.input_schema),
                        hints};
}

std::vector<ToolDefinition> build_catalogue() {
  const SharedPieces pieces;
  std::vector<ToolSpec> specs;
  // 3 access, 24 library and 7 device tools make 34. The number only saves reallocations; one more
  // tool would still be added.
  specs.reserve(34);
  append_access_tool_specs(specs, pieces);
  // Passes the request ID piece on, so library and device tools publish the identical rule for it.
  catalogue_detail::append_library_tool_specs(specs, pieces.request_id);
  append_device_tool_specs(specs, pieces);
  std::vector<ToolDefinition> catalogue;
  catalogue.reserve(specs.size());
  for (ToolSpec& spec : specs) catalogue.push_back(to_definition(std::move(spec), pieces));
  return catalogue;
}

}  // namespace

// The vector is const and lives until program exit, so references and pointers into it stay valid
// until then. If building throws, the static stays uninitialised and the next call tries again.
const std::vector<ToolDefinition>& tool_catalogue() {
  // A function-local static: one caller builds, concurrent first callers wait for it.
  static const std::vector<ToolDefinition> catalogue = build_catalogue();
  return catalogue;
}

// The first call may build the whole catalogue. The pointer refers to the shared entry, so the
// caller must not delete it.
const ToolDefinition* find_tool_definition(std::string_view name) {
  for (const ToolDefinition& definition : tool_catalogue())
    if (definition.name == name) return &definition;
  return nullptr;
}

// Runs while the catalogue is still being built, through to_definition(). It must therefore never
// call tool_catalogue() or find_tool_definition(), which would re-enter the initialisation of the
// static. The table's declared size has to match its names: a spare slot would hold an empty name,
// and "" would then count as a library tool.
bool is_library_tool(std::string_view name) noexcept {
  // string_view equality compares the lengths first, so most names are ruled out without reading
  // their bytes; nothing is allocated.
  for (std::string_view candidate : kLibraryTools)
    if (candidate == name) return true;
  return false;
}

}  // namespace tova::automation
