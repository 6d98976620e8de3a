// The four tools that add new records for an AI client: an image record, an image or text paste
// item, and a file reference that points at the file where it lies. None touches an existing
// record. Each writes through the owning store's own write transaction (retention included) under
// the AI write context the executor installed; the executor emits the events afterwards.
//
// Every failure is the text the client reads: the policy's and the staging's plain texts, or a
// store's StorageError as its display text. The dispatcher decodes the arguments and, for
// add_paste_text, checks the text (non-blank, at most 4 MiB) before these run.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "automation/library/args.h"
#include "core/json.h"
#include "core/result.h"

namespace tova {
class Storage;
}

namespace tova::automation {

struct Config;

// "add_image": policy check of `path`, staging, a snapshot (role "ocr_image", namespace "ocr"),
// then a new image record "ai-" + 32 hex digits with an empty text, inserted under the retention
// settings; the record result with kind "ocr". When the insert fails the snapshot is handed to the
// asset garbage collector.
Result<json::Value> add_image_for_ai(Storage& storage, const Config& settings, const PathArgs& args);

// "add_paste_image": policy check, staging, a snapshot (role "paste_image", namespace "paste"),
// then a new image paste item; the record result with kind "paste" and the item's own id. An image
// whose snapshot an earlier item already holds gets a copy of its own, never the earlier item.
// When the item cannot be stored the snapshot is handed to the garbage collector.
Result<json::Value> add_paste_image_for_ai(Storage& storage, const Config& settings, const PathArgs& args);

// "add_paste_text": a new text paste item holding `text` unchanged; the record result with kind
// "paste" and the item's id.
Result<json::Value> add_paste_text_for_ai(Storage& storage, const Config& settings, const TextArgs& args);

// "add_file_reference": policy check, the excluded-folder check, then one path reference with no
// backup copy, the resolved path stored; the record result with kind "path_ref". Refusals after
// the policy's: the AI_RECORD_UNAVAILABLE text, "File is unavailable", "Choose an individual
// file", "Missing filename".
Result<json::Value> add_file_reference_for_ai(Storage& storage, const Config& settings, const PathArgs& args);

// The id of the paste item whose file was saved at `saved_path`: "paste-file-" + the SHA-256 of
// its managed path. "No data directory", "Cannot resolve data directory", "Cannot resolve saved
// path", "Invalid saved path" (not inside the data directory, component by component), or the
// managed-path refusal's display text.
Result<std::string> paste_record_id(Storage& storage, const std::filesystem::path& saved_path);

// Refuses, with the AI_RECORD_UNAVAILABLE text, a path whose folder key equals one of the
// excluded reference folders byte for byte; a file in a subfolder passes.
Status<> check_reference_folder_allowed(const std::vector<std::string>& excluded_folders, std::string_view path);

}  // namespace tova::automation
