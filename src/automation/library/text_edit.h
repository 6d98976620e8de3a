// Edits of a record's saved text by an AI client: an image record's recognised text (the earlier
// text kept as an OCR version) or a text paste item's text (a new managed text file). The client
// names the text it believes is current; any other saved text refuses the edit with
// "AI_TEXT_CHANGED", compared inside the writing transaction.
#pragma once

#include <string_view>

#include "automation/library/frame.h"
#include "core/result.h"
#include "storage/errors.h"

namespace tova {
class Storage;
namespace db {
class Connection;
}
}  // namespace tova

namespace tova::automation {

struct Config;
struct EditTextArgs;

// "update_record_text" for kind "ocr": scope check, then apply_ocr_text_edit keyed by the request
// id, in one write transaction under the thread's AI write context. The record result.
ExecutorResult update_ocr_record_text(Storage& storage, const Config& settings, const EditTextArgs& args);

// "update_record_text" for kind "paste": the new text goes to a new managed text file written
// before the transaction (removed again on any failure), which the item then points at. An edit
// that changes nothing only compares. The record result.
ExecutorResult update_paste_record_text(Storage& storage, const Config& settings, const EditTextArgs& args);

// Inside a caller's write transaction with the AI write context begun: replaces the text of the
// image record `record_id` when its saved text is `expected`, keeping the earlier text as a base
// version (first edit of a record without versions) and the new one as an edit version named by
// `edit_key`; then re-evaluates the record's privacy. Equal texts write nothing. Errors: not found
// ("未找到图片处理记录：" + id), "AI_TEXT_CHANGED".
Result<Unit, StorageError> apply_ocr_text_edit(const db::Connection& tx, std::string_view record_id,
                                               std::string_view expected, std::string_view text,
                                               std::string_view edit_key);

}  // namespace tova::automation
