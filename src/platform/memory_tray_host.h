// The in-memory twin of the tray host: the indicator and its menu as records, for the runs without a
// display and for tests. Operations run in place on the calling thread; `choose`, `activate_secondary`
// and `press` act as the user would.
#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "platform/tray_host.h"

namespace tova {

struct InstalledAccelerator {
  std::string id;
  std::string accelerator;  // as given
  AcceleratorKeys keys;
};

class MemoryTrayHost : public TrayHost {
 public:
  Status<> create_tray(const TraySpec& spec, std::function<void(const std::string& id)> on_item) override;
  bool has_tray() const override;
  Status<> set_item_label(std::string_view id, std::string_view label) override;
  Status<> set_item_checked(std::string_view id, bool checked) override;
  Result<bool> item_checked(std::string_view id) const override;
  Status<> set_item_enabled(std::string_view id, bool enabled) override;
  Status<> install_accelerators(std::string_view window_label, const std::vector<WindowAccelerator>& accelerators,
                                std::function<void(const std::string& id)> on_activate) override;

  // The tray as created, with the labels, marks and enabled states of now. None before create_tray.
  std::optional<TraySpec> tray() const;
  // One entry of the menu by id.
  std::optional<TrayEntry> entry(std::string_view id) const;

  // The user chooses the item: nothing for a missing tray, an unknown id, a separator or a disabled
  // item (false); a check item flips its mark, then the handler hears the id (true).
  bool choose(std::string_view id);
  Status<> choose_item(std::string_view id) override;
  // A middle click on the icon: chooses the secondary item, if any.
  bool activate_secondary();

  Status<> show_sign(std::string_view text, std::chrono::milliseconds duration) override;
  Result<TrayLook> look() const override;
  // How long the sign showing now was given; none when none shows.
  std::optional<std::chrono::milliseconds> sign_duration() const;
  // The sign's time is over, as its timer tells the real icon: the usual look is back (false when
  // no sign showed).
  bool end_sign();
  // For a test: the next read of this item's mark fails (once).
  void fail_next_check_read(std::string_view id);

  // What is installed on a window now, in the order given.
  std::vector<InstalledAccelerator> accelerators(std::string_view window_label) const;
  // The user presses the keys on the window: the handler hears the id of the accelerator installed
  // for them (true), or nothing happens (false).
  bool press(std::string_view window_label, const AcceleratorKeys& keys);

 private:
  TrayEntry* find_locked(std::string_view id);

  mutable std::mutex mutex_;
  std::optional<TraySpec> tray_;
  std::optional<std::string> sign_;
  std::chrono::milliseconds sign_duration_{0};
  std::function<void(const std::string&)> on_item_;
  std::string failing_check_read_;
  mutable bool fail_check_read_ = false;
  struct WindowAccelerators {
    std::vector<InstalledAccelerator> list;
    std::function<void(const std::string&)> on_activate;
  };
  std::map<std::string, WindowAccelerators, std::less<>> accelerators_;
};

}  // namespace tova
