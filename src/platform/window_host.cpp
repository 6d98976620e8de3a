#include "platform/window_host.h"

#include <cctype>

#include <fmt/format.h>

namespace tova {

std::string window_not_found_text(std::string_view label) { return fmt::format("window {} not found", label); }

std::string window_label_in_use_text(std::string_view label) {
  return fmt::format("a window labelled {} already exists", label);
}

std::string invalid_window_label_text(std::string_view label) {
  return fmt::format("invalid window label {:?}: a label holds letters, digits, \"-\", \"/\", \":\" and \"_\"",
                     label);
}

std::string window_url_refused_text(std::string_view url) {
  return fmt::format("cannot open {:?} in a window: only pages of the application's own files open there", url);
}

namespace {

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":".
bool has_url_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ':') return true;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

}  // namespace

Result<std::string> app_page_address(std::string_view url) {
  if (has_url_scheme(url) || url.starts_with("//")) return err(window_url_refused_text(url));
  if (url.starts_with('/')) url.remove_prefix(1);
  return fmt::format("{}/{}", kOrigin, url);
}

// The GTK host takes these over; until then the operations report that they are unavailable.
Status<> WindowHost::unminimize(std::string_view label) { return err("unminimize is not available for " + std::string(label)); }
Status<> WindowHost::focus(std::string_view label) { return err("focus is not available for " + std::string(label)); }
Status<> WindowHost::set_keep_above(std::string_view label, bool) {
  return err("keep-above is not available for " + std::string(label));
}
Status<> WindowHost::show_behind(std::string_view label) {
  return err("showing behind is not available for " + std::string(label));
}
Status<> WindowHost::center(std::string_view label) { return err("centring is not available for " + std::string(label)); }
void WindowHost::set_focus_handler(std::function<void(const std::string&)>) {}
void WindowHost::set_page_load_handler(std::function<void(const std::string&, bool)>) {}

}  // namespace tova
