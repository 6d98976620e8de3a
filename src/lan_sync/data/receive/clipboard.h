// Received files on the clipboard: the file that stands for an applied record, the text form of a
// path, the batches of multi-file device transfers and the clipboard write with its report.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "lan_sync/data/receive/outcome.h"
#include "storage/errors.h"
#include "core/poison.h"

namespace tova {
class Storage;
}

namespace tova::lan_sync {

struct ClipboardBatch;

// The process-wide lock of every clipboard copy of received items (also the live text's).
PoisonMutex& received_clipboard_mutex();

// The local file of an applied record, only when the outcome received content: an image record's
// image file or a paste item's file (verified against its asset row), a path reference's own path
// (for a received reference only inside the data folder, else its managed copy). Nothing when the
// record or its file is gone; the store's error for a failed read or a file that fails its check.
Result<std::optional<std::filesystem::path>, StorageError> resolve_received_clipboard_path(Storage& storage,
                                                                                          const ApplyOutcome& outcome);

// A path without a verbatim prefix: "\\?\UNC\server\share" -> "\\server\share", "\\?\C:\x" ->
// "C:\x"; anything else unchanged.
std::string strip_verbatim_path_prefix(std::string_view path);

// Where one transferred file goes in its batch: a single transfer (count 1, index 0, the key as
// batch key) or file `index` of `count` of a multi-file transfer "<count>-<index>-<rest>" (batch
// key "<rest>-<count>"). Nothing for a key of neither form.
struct TransferClipboardSlot {
  std::string batch_key;
  std::uint64_t count = 1;
  std::uint64_t index = 0;
  bool operator==(const TransferClipboardSlot&) const = default;
};
std::optional<TransferClipboardSlot> transfer_clipboard_slot(std::string_view change_key);

// A complete batch's text and report, or nothing while files are missing.
struct CompletedTransferBatch {
  std::string text;  // the paths in index order, one a line
  std::uint64_t count = 0;
  std::string name;  // the name stored under the lowest index
};
// Files (path, name) under `slot` into the session's pending batches (a 33rd batch pushes the
// oldest out); takes a batch out when it is complete.
std::optional<CompletedTransferBatch> add_transfer_clipboard_file(std::deque<ClipboardBatch>& batches,
                                                                  const TransferClipboardSlot& slot, std::string path,
                                                                  std::string name);

// Writes a completed transfer batch and reports it ("lan-transfer-clipboard", kind "files"),
// unless the write did not run.
void copy_lan_transfer_to_clipboard(const std::function<Result<bool>(const std::string&)>& write_clipboard,
                                    const CompletedTransferBatch& batch);

}  // namespace tova::lan_sync
