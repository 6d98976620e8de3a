#include "lan_sync/model/organization.h"

#include "core/json_record.h"

namespace tova::lan_sync {

namespace {

// The kind of an envelope: its name, or the variant's number.
struct ClearSetKindCodec {
  static Status<> read(const json::Value& v, ClearSetKind& out) {
    if (!v.is_uint()) return describe(json::Tag<ClearSetKind>{}).read(v, out);
    if (v.as_uint() > 1) return err(json::invalid_value(v, "variant index 0 <= i < 2"));
    out = static_cast<ClearSetKind>(v.as_uint());
    return ok_status();
  }
  static json::Value write(ClearSetKind kind) { return describe(json::Tag<ClearSetKind>{}).write(kind); }
  static void append(std::string& out, ClearSetKind kind) { describe(json::Tag<ClearSetKind>{}).append(out, kind); }
};

}  // namespace

const json::Enum<ClearSetKind>& describe(json::Tag<ClearSetKind>) {
  static const auto& e = json::describe_enum<ClearSetKind>({{"clear", ClearSetKind::Clear}, {"set", ClearSetKind::Set}});
  return e;
}

const json::Record<SyncPins>& describe(json::Tag<SyncPins>) {
  static const auto& r = json::describe_record<SyncPins>("SyncPins", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("history", &SyncPins::history).required();
    r.field("favorites", &SyncPins::favorites).required();
    r.field("archive", &SyncPins::archive).required();
  });
  return r;
}

const json::Record<SyncGroup>& describe(json::Tag<SyncGroup>) {
  static const auto& r = json::describe_record<SyncGroup>("SyncGroup", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("key", &SyncGroup::key).required();
    r.field("name", &SyncGroup::name).required();
    r.field("position", &SyncGroup::position).required();
    r.field("createdAtMs", &SyncGroup::created_at_ms).omit_empty();
  });
  return r;
}

const json::Record<ClearSetEnvelope>& describe(json::Tag<ClearSetEnvelope>) {
  static const auto& r = json::describe_record<ClearSetEnvelope>("ClearSetEnvelope", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.whole_array();
    r.field("kind", &ClearSetEnvelope::kind).required().template codec<ClearSetKindCodec>();
    // Kept as it stands: how it reads depends on the kind, which may come after it.
    r.field("value", &ClearSetEnvelope::value).omit_empty();
  });
  return r;
}

const json::Record<SyncOrganization>& describe(json::Tag<SyncOrganization>) {
  static const auto& r = json::describe_record<SyncOrganization>("SyncOrganization", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("selectionGeneration", &SyncOrganization::selection_generation).omit_empty();
    r.field("selectionRule", &SyncOrganization::selection_rule).omit_empty();
    r.field("selected", &SyncOrganization::selected).omit_empty();
    r.field("group", &SyncOrganization::group).omit_empty();
    r.field("pins", &SyncOrganization::pins).omit_empty();
    r.field("tags", &SyncOrganization::tags).omit_empty();
    r.field("note", &SyncOrganization::note).omit_empty();
  });
  return r;
}

Result<bool> read_clear_set(const json::Value& value,
                            const std::function<Status<>(const json::Value&)>& read_set) {
  TOVA_TRY(auto envelope, json::decode<ClearSetEnvelope>(value));
  if (envelope.kind == ClearSetKind::Clear) {
    if (!envelope.value.is_null()) return err(json::invalid_type(envelope.value, "null"));
    return false;
  }
  if (envelope.value.is_null()) return err(json::missing_field("value"));
  TOVA_CHECK(read_set(envelope.value));
  return true;
}

json::Value write_clear_set(const std::optional<json::Value>& set_value) {
  ClearSetEnvelope envelope;
  if (set_value) {
    envelope.kind = ClearSetKind::Set;
    envelope.value = *set_value;
  }
  return json::encode(envelope);
}

Result<SyncOrganization> sync_organization_from_content(const json::Value& value) {
  return json::decode<SyncOrganization>(value);
}

}  // namespace tova::lan_sync

namespace tova::json {

Status<> Codec<lan_sync::GroupChange, void>::read(const Value& v, lan_sync::GroupChange& out) {
  lan_sync::SyncGroup group;
  TOVA_TRY(const bool sets,
           lan_sync::read_clear_set(v, [&group](const Value& set) { return Codec<lan_sync::SyncGroup>::read(set, group); }));
  out.set = sets ? std::optional<lan_sync::SyncGroup>(std::move(group)) : std::nullopt;
  return ok_status();
}

Value Codec<lan_sync::GroupChange, void>::write(const lan_sync::GroupChange& change) {
  return lan_sync::write_clear_set(change.set ? std::optional<Value>(encode(*change.set)) : std::nullopt);
}

void Codec<lan_sync::GroupChange, void>::append(std::string& out, const lan_sync::GroupChange& change) {
  append_compact(out, write(change));
}

}  // namespace tova::json
