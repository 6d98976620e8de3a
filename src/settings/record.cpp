// Fresh values of the settings record and its nested values.
#include <algorithm>

#include "settings/settings.h"

namespace tova {

namespace {

constexpr std::string_view kSoundNames[] = {"tap", "tick", "soft", "pluck", "chime", "bright"};

}  // namespace

ScreenshotOutputShortcutProfile default_screenshot_output_shortcuts(bool super_modifier,
                                                                    bool with_markdown) {
  const std::string prefix = super_modifier ? "Super+Alt" : "Ctrl+Alt";
  ScreenshotOutputShortcutProfile p;
  p.none = prefix + "+0";
  p.image = prefix + "+1";
  p.image_path = prefix + "+2";
  // The digits stay without a gap: with Markdown it takes 3 and plain text 4; without it the
  // Markdown shortcut is empty and plain text moves up to 3.
  p.ocr_markdown = with_markdown ? prefix + "+3" : std::string();
  p.ocr_plaintext = prefix + (with_markdown ? "+4" : "+3");
  return p;
}

PdfExportPreset default_pdf_export_preset() { return PdfExportPreset{}; }

// The first list is both the set of accepted ids and the default order; the second names those
// hidden by default. Ids in the second must also be in the first, or the default preference would
// fail the check made at a save.
const ToolbarDefinition& record_toolbar_definition() {
  static const ToolbarDefinition d{
      {"pin", "tags", "note-view", "note-edit", "favorite", "copy-content", "copy-image",
       "copy-path", "reveal-file", "delete"},
      {"note-edit", "reveal-file", "delete"}};
  return d;
}

const ToolbarDefinition& selection_toolbar_definition() {
  static const ToolbarDefinition d{
      {"copy-content", "copy-text", "copy-path", "group", "tags", "recognize", "delete", "favorite",
       "pin", "archive", "transfer", "continue-selection", "choose-group"},
      {"copy-content", "copy-text", "favorite", "pin", "archive", "transfer", "continue-selection",
       "choose-group"}};
  return d;
}

namespace {

// Hidden items stay in the order as well: order covers every known id, and hidden only marks some
// of them.
ToolbarPreference default_toolbar(const ToolbarDefinition& d) {
  return ToolbarPreference{{d.known_ids.begin(), d.known_ids.end()},
                           {d.hidden_by_default.begin(), d.hidden_by_default.end()}};
}

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

RecordToolbarPreferences default_record_toolbar_preferences() {
  const auto& rec = record_toolbar_definition();
  return RecordToolbarPreferences{default_toolbar(rec), default_toolbar(rec), default_toolbar(rec),
                                  default_toolbar(selection_toolbar_definition())};
}

// A null pointer or a non-array gives an empty list. Entries that are not text, are unknown or
// repeat an earlier one are dropped, so ["pin", 5, "pin", "tags"] reads as pin, tags.
std::vector<std::string> filter_toolbar_ids(const json::Value* stored,
                                            const std::vector<std::string_view>& known_ids) {
  std::vector<std::string> out;
  if (!stored || !stored->is_array()) return out;
  for (const auto& e : stored->as_array()) {
    if (!e.is_string()) continue;
    const std::string& id = e.as_string();
    if (std::find(known_ids.begin(), known_ids.end(), id) == known_ids.end()) continue;
    if (!contains(out, id)) out.push_back(id);
  }
  return out;
}

ToolbarPreference normalize_toolbar_preference(const json::Value* stored,
                                               const ToolbarDefinition& d) {
  ToolbarPreference p;
  const json::Value* order = stored ? stored->get("order") : nullptr;
  const json::Value* hidden = stored ? stored->get("hidden") : nullptr;
  p.order = filter_toolbar_ids(order, d.known_ids);
  // A stored empty array differs from a missing one. Without an array, all default-hidden items
  // are hidden, even those the stored order names; with an empty array, the next step hides only
  // those the order leaves out.
  if (hidden && hidden->is_array())
    p.hidden = filter_toolbar_ids(hidden, d.known_ids);
  else
    p.hidden.assign(d.hidden_by_default.begin(), d.hidden_by_default.end());
  // An item hidden by default stays hidden until the stored order names it.
  for (std::string_view id : d.hidden_by_default)
    if (!contains(p.order, id) && !contains(p.hidden, id)) p.hidden.emplace_back(id);
  // Must run after the hiding step, which needs the order as stored; once filled up, the order
  // names every id and nothing more would be hidden. For the record toolbar, order ["delete",
  // "pin"] with hidden [] hides note-edit and reveal-file, leaves delete visible, and ends as
  // delete, pin, tags, note-view and so on.
  for (std::string_view id : d.known_ids)
    if (!contains(p.order, id)) p.order.emplace_back(id);
  return p;
}

std::vector<std::string> default_text_paste_detection_order() { return {"image", "text"}; }

bool is_known_sound_name(std::string_view name) {
  return std::find(std::begin(kSoundNames), std::end(kSoundNames), name) != std::end(kSoundNames);
}

AppSettings default_settings() { return AppSettings{}; }

}  // namespace tova
