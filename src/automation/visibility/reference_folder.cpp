/*
 * Derives the folder key of a path from its text alone, never touching the file system. The form
 * test picks the separator rule, reference_folder_key applies it, and normalize_reference_folder
 * returns an owned copy of the result.
 */
#include "automation/visibility/reference_folder.h"

namespace tova::automation {

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool is_windows_form_path(std::string_view path) {
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') return true;
  return path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && (path[2] == '/' || path[2] == '\\');
}

std::string normalize_reference_folder(std::string_view path) {
  std::string scratch;
  return std::string(reference_folder_key(path, scratch));
}

std::string_view reference_folder_key(std::string_view path, std::string& scratch) {
  if (!is_windows_form_path(path)) {
    const std::size_t last = path.rfind('/');
    return last == std::string_view::npos ? std::string_view() : path.substr(0, last + 1);
  }
  // Both separators end the folder once "/" has become "\"; only the folder part is copied.
  const std::size_t last = path.find_last_of("/\\");
  // A Windows-form path holds at least one separator, so `last` is never npos here; "C:/a/b.png"
  // becomes "C:\a\".
  scratch.assign(path.substr(0, last + 1));
  for (char& c : scratch) {
    if (c == '/') c = '\\';
  }
  return scratch;
}

}  // namespace tova::automation
