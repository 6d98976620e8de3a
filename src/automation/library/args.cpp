#include "automation/library/args.h"

#include "automation/library/kind_argument.h"

namespace tova::automation {

namespace {

// The rules every argument record shares: an object only, nothing but its own keys, each once.
template <typename T>
void argument_record_rules(json::Record<T>& r) {
  r.unknown_keys(json::UnknownKeys::Refuse).repeated_keys(json::RepeatedKeys::Refuse).positional(false);
}

template <typename T>
void kind_field(json::Record<T>& r, RecordKind T::*member) {
  r.field("kind", member).required().template codec<RecordKindArgumentCodec>();
}

}  // namespace

const json::Record<ListArgs>& describe(json::Tag<ListArgs>) {
  static const auto& r = json::describe_record<ListArgs>("ListArgs", [](auto& r) {
    argument_record_rules(r);
    kind_field(r, &ListArgs::kind);
    r.field("search", &ListArgs::search);
    r.field("limit", &ListArgs::limit);
    r.field("offset", &ListArgs::offset);
  });
  return r;
}

const json::Record<KindArgs>& describe(json::Tag<KindArgs>) {
  static const auto& r = json::describe_record<KindArgs>("KindArgs", [](auto& r) {
    argument_record_rules(r);
    kind_field(r, &KindArgs::kind);
  });
  return r;
}

const json::Record<TextArgs>& describe(json::Tag<TextArgs>) {
  static const auto& r = json::describe_record<TextArgs>("TextArgs", [](auto& r) {
    argument_record_rules(r);
    r.field("requestId", &TextArgs::request_id).required();
    r.field("text", &TextArgs::text).required();
  });
  return r;
}

const json::Record<PathArgs>& describe(json::Tag<PathArgs>) {
  static const auto& r = json::describe_record<PathArgs>("PathArgs", [](auto& r) {
    argument_record_rules(r);
    r.field("requestId", &PathArgs::request_id).required();
    r.field("path", &PathArgs::path).required();
  });
  return r;
}

const json::Record<TagArgs>& describe(json::Tag<TagArgs>) {
  static const auto& r = json::describe_record<TagArgs>("TagArgs", [](auto& r) {
    argument_record_rules(r);
    r.field("requestId", &TagArgs::request_id).required();
    r.field("name", &TagArgs::name).required();
  });
  return r;
}

const json::Record<CreateGroupArgs>& describe(json::Tag<CreateGroupArgs>) {
  static const auto& r = json::describe_record<CreateGroupArgs>("CreateGroupArgs", [](auto& r) {
    argument_record_rules(r);
    r.field("requestId", &CreateGroupArgs::request_id).required();
    kind_field(r, &CreateGroupArgs::kind);
    r.field("name", &CreateGroupArgs::name).required();
    r.field("recordIds", &CreateGroupArgs::record_ids).required();
  });
  return r;
}

const json::Record<AddGroupArgs>& describe(json::Tag<AddGroupArgs>) {
  static const auto& r = json::describe_record<AddGroupArgs>("AddGroupArgs", [](auto& r) {
    argument_record_rules(r);
    r.field("requestId", &AddGroupArgs::request_id).required();
    kind_field(r, &AddGroupArgs::kind);
    r.field("groupId", &AddGroupArgs::group_id).required();
    r.field("recordIds", &AddGroupArgs::record_ids).required();
  });
  return r;
}

const json::Record<GroupEditArgs>& describe(json::Tag<GroupEditArgs>) {
  static const auto& r = json::describe_record<GroupEditArgs>("GroupEditArgs", [](auto& r) {
    argument_record_rules(r);
    r.field("requestId", &GroupEditArgs::request_id).required();
    kind_field(r, &GroupEditArgs::kind);
    r.field("groupId", &GroupEditArgs::group_id).required();
    r.field("name", &GroupEditArgs::name);
    r.field("recordIds", &GroupEditArgs::record_ids);
  });
  return r;
}

const json::Record<RecordTagsArgs>& describe(json::Tag<RecordTagsArgs>) {
  static const auto& r = json::describe_record<RecordTagsArgs>("RecordTagsArgs", [](auto& r) {
    argument_record_rules(r);
    r.field("requestId", &RecordTagsArgs::request_id).required();
    kind_field(r, &RecordTagsArgs::kind);
    r.field("recordIds", &RecordTagsArgs::record_ids).required();
    r.field("tagIds", &RecordTagsArgs::tag_ids).required();
  });
  return r;
}

const json::Record<FavoriteArgs>& describe(json::Tag<FavoriteArgs>) {
  static const auto& r = json::describe_record<FavoriteArgs>("FavoriteArgs", [](auto& r) {
    argument_record_rules(r);
    r.field("requestId", &FavoriteArgs::request_id).required();
    kind_field(r, &FavoriteArgs::kind);
    r.field("recordId", &FavoriteArgs::record_id).required();
  });
  return r;
}

const json::Record<EditTextArgs>& describe(json::Tag<EditTextArgs>) {
  static const auto& r = json::describe_record<EditTextArgs>("EditTextArgs", [](auto& r) {
    argument_record_rules(r);
    r.field("requestId", &EditTextArgs::request_id).required();
    kind_field(r, &EditTextArgs::kind);
    r.field("recordId", &EditTextArgs::record_id).required();
    r.field("text", &EditTextArgs::text).required();
    r.field("expectedText", &EditTextArgs::expected_text).required();
  });
  return r;
}

const json::Record<PinArgs>& describe(json::Tag<PinArgs>) {
  static const auto& r = json::describe_record<PinArgs>("PinArgs", [](auto& r) {
    argument_record_rules(r);
    r.field("requestId", &PinArgs::request_id).required();
    kind_field(r, &PinArgs::kind);
    r.field("recordIds", &PinArgs::record_ids).required();
    r.field("scope", &PinArgs::scope).required();
    r.field("pinned", &PinArgs::pinned).required();
  });
  return r;
}

const json::Record<CleanupArgs>& describe(json::Tag<CleanupArgs>) {
  static const auto& r = json::describe_record<CleanupArgs>("CleanupArgs", [](auto& r) {
    argument_record_rules(r);
    r.field("requestId", &CleanupArgs::request_id).required();
    kind_field(r, &CleanupArgs::kind);
    r.field("recordId", &CleanupArgs::record_id).required();
    r.field("expectedVersion", &CleanupArgs::expected_version).required();
    r.field("reason", &CleanupArgs::reason);
    r.field("basis", &CleanupArgs::basis).required();
  });
  return r;
}

namespace record_text {
const json::Record<Args>& describe(json::Tag<Args>) {
  static const auto& r = json::describe_record<Args>("Args", [](auto& r) {
    argument_record_rules(r);
    kind_field(r, &Args::kind);
    r.field("recordId", &Args::record_id).required();
    r.field("offset", &Args::offset);
    r.field("limit", &Args::limit);
    r.field("version", &Args::version);
  });
  return r;
}
}  // namespace record_text

namespace record_note {
const json::Record<Args>& describe(json::Tag<Args>) {
  static const auto& r = json::describe_record<Args>("Args", [](auto& r) {
    argument_record_rules(r);
    kind_field(r, &Args::kind);
    r.field("recordId", &Args::record_id).required();
  });
  return r;
}
}  // namespace record_note

namespace record_image {
const json::Record<Args>& describe(json::Tag<Args>) {
  static const auto& r = json::describe_record<Args>("Args", [](auto& r) {
    argument_record_rules(r);
    kind_field(r, &Args::kind);
    r.field("recordId", &Args::record_id).required();
  });
  return r;
}
}  // namespace record_image

}  // namespace tova::automation
