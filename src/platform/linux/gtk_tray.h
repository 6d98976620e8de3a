// The tray indicator of the GTK host (gtk_tray.cpp): an Ayatana application indicator with a GTK
// menu. GTK thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/gui_module.h"

namespace tova::gui {

class IndicatorTray {
 public:
  virtual ~IndicatorTray() = default;
  virtual bool set_label(const std::string& id, const std::string& label) = 0;
  virtual bool set_checked(const std::string& id, bool checked) = 0;
  virtual std::optional<bool> checked(const std::string& id) const = 0;
  virtual bool set_enabled(const std::string& id, bool enabled) = 0;
  // As a click: a check item flips its mark, then the handler hears of it.
  virtual bool choose(const std::string& id) = 0;
  // The tooltip and the attention state for `duration_ms`, then back to the usual.
  virtual void show_sign(const std::string& text, int duration_ms) = 0;
  virtual TrayLook look() const = 0;
};

// Null with `error` set when the indicator cannot be made.
std::unique_ptr<IndicatorTray> make_indicator_tray(const TrayDescription& tray,
                                                   std::function<void(const std::string& id)> on_item,
                                                   std::string* error);

}  // namespace tova::gui
