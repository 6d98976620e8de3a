#include "lan_sync/model/stamps.h"

#include "core/json_record.h"

namespace tova::lan_sync {

namespace {

constexpr std::array<std::string_view, kSyncPartCount> kPartNames = {"content", "image", "annotation", "favorite",
                                                                     "note",    "tags",  "group",      "pins"};

constexpr std::array<std::optional<PartStamp> SyncStamps::*, kSyncPartCount> kStampMembers = {
    &SyncStamps::content, &SyncStamps::image, &SyncStamps::annotation, &SyncStamps::favorite,
    &SyncStamps::note,    &SyncStamps::tags,  &SyncStamps::group,      &SyncStamps::pins};

}  // namespace

std::string_view sync_part_name(SyncPart part) { return kPartNames[static_cast<std::size_t>(part)]; }

std::optional<PartStamp>& SyncStamps::operator[](SyncPart part) {
  return this->*kStampMembers[static_cast<std::size_t>(part)];
}

const std::optional<PartStamp>& SyncStamps::operator[](SyncPart part) const {
  return this->*kStampMembers[static_cast<std::size_t>(part)];
}

bool SyncStamps::empty() const {
  for (SyncPart part : kSyncParts)
    if ((*this)[part]) return false;
  return true;
}

bool is_stamp_device_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

const json::Record<SyncStamps>& describe(json::Tag<SyncStamps>) {
  static const auto& r = json::describe_record<SyncStamps>("SyncStamps", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.positional(false);
    for (std::size_t i = 0; i < kSyncPartCount; ++i) r.field(kPartNames[i], kStampMembers[i]).omit_empty();
  });
  return r;
}

}  // namespace tova::lan_sync

namespace tova::json {

Status<> Codec<lan_sync::PartStamp, void>::read(const Value& v, lan_sync::PartStamp& out) {
  constexpr std::string_view expected = "a stamp [time, device]";
  if (!v.is_array()) return err(invalid_type(v, expected));
  const Array& items = v.as_array();
  if (items.size() != 2) return err(invalid_length(items.size(), expected));
  TOVA_TRY(const std::int64_t at, read_i64(items[0]));
  if (!items[1].is_string() || !lan_sync::is_stamp_device_id(items[1].as_string()))
    return err(invalid_value(items[1], "a device id of 32 lower-case hexadecimal digits"));
  out.at_ms = at;
  out.device = items[1].as_string();
  return ok_status();
}

Value Codec<lan_sync::PartStamp, void>::write(const lan_sync::PartStamp& stamp) {
  return Value(Array{Value(static_cast<long long>(stamp.at_ms)), Value(stamp.device)});
}

void Codec<lan_sync::PartStamp, void>::append(std::string& out, const lan_sync::PartStamp& stamp) {
  out += '[';
  detail::append_integer(out, stamp.at_ms);
  out += ',';
  append_quoted(out, stamp.device);
  out += ']';
}

}  // namespace tova::json
