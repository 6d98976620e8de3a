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
  std::string copy(path);
  char separator = '/';
  if (is_windows_form_path(path)) {
    separator = '\\';
    for (char& c : copy) {
      if (c == '/') c = '\\';
    }
  }
  const std::size_t last = copy.rfind(separator);
  if (last == std::string::npos) return {};
  copy.resize(last + 1);
  return copy;
}

}  // namespace tova::automation
