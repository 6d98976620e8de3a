// One record addressed across kinds: its kind and its text id. The JSON form written here is
// hashed by the group revision, so its member order and compactness are fixed.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/json_record.h"
#include "records/history/record_services.h"
#include "storage/record_kind.h"

namespace tova {

struct RecordRef {
  RecordKind kind = RecordKind::Ocr;
  std::string id;  // exactly as received, never trimmed

  friend bool operator==(const RecordRef&, const RecordRef&) = default;
};

// Written {"kind":"ocr","id":"a1"}; read from an object with both members (in any order, other
// members skipped) or from the array [kind, id].
const json::Record<RecordRef>& describe(json::Tag<RecordRef>);

}  // namespace tova

template <>
struct std::hash<tova::RecordRef> {
  std::size_t operator()(const tova::RecordRef& ref) const noexcept {
    const std::size_t h = std::hash<std::string>{}(ref.id);
    return h ^ (static_cast<std::size_t>(ref.kind) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
