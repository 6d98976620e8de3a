// The recogniser's character list: from the model's own `character` metadata, else from the
// character-list file. Entry i is the text of class i.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ocr_engine/pipeline/config.h"

namespace tova::ocr {

// A model or character-list path that exists and is a regular file (symbolic links followed):
// FileNotFound when it cannot be inspected, InvalidConfig "expected a file path, got directory: "
// otherwise.
OcrResult<std::filesystem::path> check_model_file(const std::filesystem::path& path);

// The list carried in a model's `character` metadata value, one entry per line. None when the value
// is not UTF-8, empty or only white space. Lines end at a line feed (a carriage return just before
// it is dropped); empty lines inside become empty entries; a final empty piece gives no entry.
std::optional<std::vector<std::string>> parse_embedded_characters(std::string_view metadata_value);

// The non-empty lines of a character-list file, in file order. Fails with FileNotFound when the
// path cannot be inspected, InvalidConfig when it is not a regular file, Io when it cannot be read
// or a line is not UTF-8.
OcrResult<std::vector<std::string>> read_character_file(const std::filesystem::path& path);

// The recogniser's list: the embedded one when present (the file is then not read), else the file's.
// "blank" goes first and a single space last, so it holds two more entries than its source.
OcrResult<std::vector<std::string>> build_character_list(
    const std::optional<std::vector<std::string>>& embedded,
    const std::optional<std::filesystem::path>& rec_keys_path);

}  // namespace tova::ocr
