/*
 * Builds, for each library tool's argument record, the table that links JSON keys to struct
 * members. Each describe overload runs its builder through describe_arguments, which sets the
 * shared strictness first and then lets the builder add the fields; kind_field adds the record
 * kind the same way wherever it occurs. The result is bound to a function-local static reference,
 * so a description is built on first use and reused by later calls. Decoding settles only presence
 * and JSON type: a required string may still be empty and a required array may hold no elements.
 */
#include "automation/library/args.h"

#include "automation/library/kind_argument.h"

#include <string>
#include <utility>

namespace tova::automation {

namespace {

// An argument record under the rules every one shares: an object only, nothing but its own
// keys, each once; `build` adds the fields.
template <typename T, typename Build>
const json::Record<T>& describe_arguments(std::string name, Build build) {
  // The shared rules are set before build runs, so a builder only has to name its fields; a
  // setting repeated inside a builder would come after these and could replace them.
  return json::describe_record<T>(std::move(name), [&](json::Record<T>& r) {
    r.unknown_keys(json::UnknownKeys::Refuse).repeated_keys(json::RepeatedKeys::Refuse).positional(false);
    build(r);
  });
}

// Takes a pointer to member because the argument structs have no common base; the codec turns the
// JSON value into a RecordKind, so the executors never handle the raw word. Being required, the
// key cannot be left out to fall back on the struct's initial RecordKind::Ocr.
template <typename T>
void kind_field(json::Record<T>& r, RecordKind T::*member) {
  r.field("kind", member).required().template codec<RecordKindArgumentCodec>();
}

}  // namespace

const json::Record<ListArgs>& describe(json::Tag<ListArgs>) {
  // A request holding nothing but the kind leaves the struct's initial values in place: an empty
  // search, no limit and offset 0. The absent limit stays distinguishable from an explicit 0
  // because its member is an optional.
  static const auto& r = describe_arguments<ListArgs>("ListArgs", [](auto& r) {
    kind_field(r, &ListArgs::kind);
    r.field("search", &ListArgs::search);
    r.field("limit", &ListArgs::limit);
    r.field("offset", &ListArgs::offset);
  });
  return r;
}

const json::Record<KindArgs>& describe(json::Tag<KindArgs>) {
  static const auto& r = describe_arguments<KindArgs>("KindArgs", [](auto& r) {
    kind_field(r, &KindArgs::kind);
  });
  return r;
}

const json::Record<TextArgs>& describe(json::Tag<TextArgs>) {
  static const auto& r = describe_arguments<TextArgs>("TextArgs", [](auto& r) {
    r.field("requestId", &TextArgs::request_id).required();
    r.field("text", &TextArgs::text).required();
  });
  return r;
}

const json::Record<PathArgs>& describe(json::Tag<PathArgs>) {
  static const auto& r = describe_arguments<PathArgs>("PathArgs", [](auto& r) {
    r.field("requestId", &PathArgs::request_id).required();
    r.field("path", &PathArgs::path).required();
  });
  return r;
}

const json::Record<TagArgs>& describe(json::Tag<TagArgs>) {
  static const auto& r = describe_arguments<TagArgs>("TagArgs", [](auto& r) {
    r.field("requestId", &TagArgs::request_id).required();
    r.field("name", &TagArgs::name).required();
  });
  return r;
}

const json::Record<CreateGroupArgs>& describe(json::Tag<CreateGroupArgs>) {
  static const auto& r = describe_arguments<CreateGroupArgs>("CreateGroupArgs", [](auto& r) {
    r.field("requestId", &CreateGroupArgs::request_id).required();
    kind_field(r, &CreateGroupArgs::kind);
    r.field("name", &CreateGroupArgs::name).required();
    r.field("recordIds", &CreateGroupArgs::record_ids).required();
  });
  return r;
}

const json::Record<AddGroupArgs>& describe(json::Tag<AddGroupArgs>) {
  static const auto& r = describe_arguments<AddGroupArgs>("AddGroupArgs", [](auto& r) {
    r.field("requestId", &AddGroupArgs::request_id).required();
    kind_field(r, &AddGroupArgs::kind);
    r.field("groupId", &AddGroupArgs::group_id).required();
    r.field("recordIds", &AddGroupArgs::record_ids).required();
  });
  return r;
}

const json::Record<GroupEditArgs>& describe(json::Tag<GroupEditArgs>) {
  // Serves several group tools with different needs, so name and recordIds are both optional at
  // this stage and a request with neither still decodes. An absent recordIds is nullopt, while []
  // arrives as an engaged, empty vector.
  static const auto& r = describe_arguments<GroupEditArgs>("GroupEditArgs", [](auto& r) {
    r.field("requestId", &GroupEditArgs::request_id).required();
    kind_field(r, &GroupEditArgs::kind);
    r.field("groupId", &GroupEditArgs::group_id).required();
    r.field("name", &GroupEditArgs::name);
    r.field("recordIds", &GroupEditArgs::record_ids);
  });
  return r;
}

const json::Record<RecordTagsArgs>& describe(json::Tag<RecordTagsArgs>) {
  static const auto& r = describe_arguments<RecordTagsArgs>("RecordTagsArgs", [](auto& r) {
    r.field("requestId", &RecordTagsArgs::request_id).required();
    kind_field(r, &RecordTagsArgs::kind);
    r.field("recordIds", &RecordTagsArgs::record_ids).required();
    r.field("tagIds", &RecordTagsArgs::tag_ids).required();
  });
  return r;
}

const json::Record<FavoriteArgs>& describe(json::Tag<FavoriteArgs>) {
  static const auto& r = describe_arguments<FavoriteArgs>("FavoriteArgs", [](auto& r) {
    r.field("requestId", &FavoriteArgs::request_id).required();
    kind_field(r, &FavoriteArgs::kind);
    r.field("recordId", &FavoriteArgs::record_id).required();
  });
  return r;
}

const json::Record<EditTextArgs>& describe(json::Tag<EditTextArgs>) {
  static const auto& r = describe_arguments<EditTextArgs>("EditTextArgs", [](auto& r) {
    r.field("requestId", &EditTextArgs::request_id).required();
    kind_field(r, &EditTextArgs::kind);
    r.field("recordId", &EditTextArgs::record_id).required();
    r.field("text", &EditTextArgs::text).required();
    // Required although an empty string is a valid value: a client that forgets the key is refused
    // instead of being taken to expect an empty text.
    r.field("expectedText", &EditTextArgs::expected_text).required();
  });
  return r;
}

const json::Record<PinArgs>& describe(json::Tag<PinArgs>) {
  static const auto& r = describe_arguments<PinArgs>("PinArgs", [](auto& r) {
    r.field("requestId", &PinArgs::request_id).required();
    kind_field(r, &PinArgs::kind);
    r.field("recordIds", &PinArgs::record_ids).required();
    r.field("scope", &PinArgs::scope).required();
    // Required despite the member's initial false; otherwise a request without the key would be
    // read as a request to unpin.
    r.field("pinned", &PinArgs::pinned).required();
  });
  return r;
}

const json::Record<CleanupArgs>& describe(json::Tag<CleanupArgs>) {
  static const auto& r = describe_arguments<CleanupArgs>("CleanupArgs", [](auto& r) {
    r.field("requestId", &CleanupArgs::request_id).required();
    kind_field(r, &CleanupArgs::kind);
    r.field("recordId", &CleanupArgs::record_id).required();
    r.field("expectedVersion", &CleanupArgs::expected_version).required();
    // An absent reason leaves the empty string, which suggest_cleanup_for_ai accepts. The basis on
    // the next line is required, but which words it may hold is decided there as well.
    r.field("reason", &CleanupArgs::reason);
    r.field("basis", &CleanupArgs::basis).required();
  });
  return r;
}

namespace record_text {
// Defined inside record_text because its Args lives there: argument-dependent lookup on
// json::Tag<Args> searches that namespace and not the enclosing one.
const json::Record<Args>& describe(json::Tag<Args>) {
  static const auto& r = describe_arguments<Args>("Args", [](auto& r) {
    kind_field(r, &Args::kind);
    r.field("recordId", &Args::record_id).required();
    r.field("offset", &Args::offset);
    r.field("limit", &Args::limit);
    r.field("version", &Args::version);
  });
  return r;
}
}  // namespace record_text

const json::Record<RecordKeyArgs>& describe(json::Tag<RecordKeyArgs>) {
  // The description carries the name Args, as the aliases in record_note and record_image do. Both
  // aliases are this same type, so they share this overload, and a key added here would be
  // accepted by both tools.
  static const auto& r = describe_arguments<RecordKeyArgs>("Args", [](auto& r) {
    kind_field(r, &RecordKeyArgs::kind);
    r.field("recordId", &RecordKeyArgs::record_id).required();
  });
  return r;
}

}  // namespace tova::automation
