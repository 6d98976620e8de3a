// The folder key of a file path: the form in which excluded reference folders are stored and
// compared byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace tova::automation {

// The pseudo folder that stands for every file reference received over the LAN, whatever its
// folder; it may stand in the excluded folder list beside real folder keys.
inline constexpr std::string_view kReceivedFolderKey = "tovaline:received/";

// True for a Windows-form path: two leading backslashes, or an ASCII letter, ":" and "/" or "\".
bool is_windows_form_path(std::string_view path);

// The path up to and including its last separator ("" when it has none). A Windows-form path has
// every "/" turned into "\" first and "\" as its separator; any other path is taken as it is with
// "/" as its separator. Nothing else is rewritten. Never fails.
std::string normalize_reference_folder(std::string_view path);

// normalize_reference_folder without a copy for a path that is not Windows-form: a view into
// `path`, or into `scratch` (overwritten) for a Windows-form path.
std::string_view reference_folder_key(std::string_view path, std::string& scratch);

}  // namespace tova::automation
