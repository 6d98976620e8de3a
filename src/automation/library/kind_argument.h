// The `kind` argument of the library tools: one of "ocr", "paste" and "path_ref", read the way
// every argument record reads it, so that the executor's grant check and the records agree.
#pragma once

#include "core/json.h"
#include "core/result.h"
#include "storage/record_kind.h"

namespace tova::automation {

// The kind named by `value`: the name as a string, or an object holding the name as its single
// key with null as its value. Anything else fails with the JSON reader's message (a wrong type,
// or a name outside the three as an unknown variant), without any prefix.
Result<RecordKind> read_record_kind_argument(const json::Value& value);

// The codec the argument records use for their `kind` members (json_record.h's codec<C>()).
struct RecordKindArgumentCodec {
  static Status<> read(const json::Value& value, RecordKind& out);
  static json::Value write(RecordKind kind);
  static void append(std::string& out, RecordKind kind);
};

}  // namespace tova::automation
