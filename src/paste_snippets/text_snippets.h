// Text snippets: text paste items addressed by the path of their text file. Saving reuses what is
// already stored for the same text (the clipboard change the collector just recorded, or an
// identical snippet) before it writes a new item; reading and deleting find the item behind a
// path. `store_text_paste` is the one way every text saver writes a new text item.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "records/history/clipboard_collection.h"
#include "storage/errors.h"
#include "storage/record_rows.h"

namespace tova {

class Storage;
class StorageState;
class ClipboardCollector;
struct LocalChangeFlag;

// Writes `text` as a new text paste item with its own managed text file (no flags, no source
// application): exactly one id and one path. The writer connection is taken inside, so a caller
// may hold the storage read guard.
Result<CollectedRecords, StorageError> store_text_paste(Storage& storage, std::string_view text);

// The paste item whose file is at `path` (absolute, or relative to the data folder). Rows are
// matched by managed or external path; only when several match is the file's content hashed, and
// only a regular file is ever read.
Result<PasteItemRow, StorageError> find_paste_item_for_path(Storage& storage, const std::string& path);

// The row holds a text and it equals `text` byte for byte.
bool paste_item_text_equals(const PasteItemRow& row, std::string_view text);

// What the save consults besides the store: the collector (absent, or with collection or text
// collection off: no clipboard match) and the LAN session's change flag (may be absent).
struct TextSnippetSaveContext {
  std::shared_ptr<ClipboardCollector> collector;
  std::shared_ptr<LocalChangeFlag> lan;
};

// The save body: the content lock, then the storage read guard; the path of the snippet that now
// holds `content`. Events go out after both locks are released, and only on success.
Result<std::string, std::string> run_save_text_snippet(const StorageState& state, const TextSnippetSaveContext& context,
                                                       const std::string& content);
// The snippet's text: its file, or the row's text when the file is gone.
Result<std::string, StorageError> run_read_text_snippet(Storage& storage, const std::string& path);
// Deletes the item and hands its file to the collection queue when nothing else uses it.
Result<Unit, StorageError> run_delete_paste_snippet(Storage& storage, const std::string& path);

}  // namespace tova
