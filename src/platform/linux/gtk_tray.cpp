// The tray as an Ayatana application indicator. The indicator has no left click and no tooltip: its
// secondary activation (a middle click) chooses the item the program names, and its title names the
// application. Check items flip their own mark before the program hears of the choice; marks set
// by the program do not reach it.
#include "platform/linux/gtk_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>
#include <utility>

namespace tova::gui {
namespace {

class AyatanaTray;

struct ItemRecord {
  AyatanaTray* tray = nullptr;
  std::string id;
  GtkWidget* widget = nullptr;
  bool check = false;
  gulong handler = 0;
};

class AyatanaTray final : public IndicatorTray {
 public:
  explicit AyatanaTray(std::function<void(const std::string&)> on_item) : on_item_(std::move(on_item)) {}

  ~AyatanaTray() override {
    if (indicator_) g_object_unref(indicator_);
    if (menu_) g_object_unref(menu_);
  }

  bool build(const TrayDescription& tray, std::string* error) {
    GtkWidget* menu = gtk_menu_new();
    menu_ = GTK_WIDGET(g_object_ref_sink(menu));
    GtkWidget* secondary = nullptr;
    for (const auto& item : tray.items) {
      GtkWidget* widget = nullptr;
      switch (item.kind) {
        case TrayItem::Kind::Separator:
          widget = gtk_separator_menu_item_new();
          break;
        case TrayItem::Kind::Check:
          widget = gtk_check_menu_item_new_with_label(item.label.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
          break;
        case TrayItem::Kind::Item:
          widget = gtk_menu_item_new_with_label(item.label.c_str());
          break;
      }
      if (item.kind != TrayItem::Kind::Separator) {
        if (items_.count(item.id)) {
          *error = "the tray item " + item.id + " is given twice";
          return false;
        }
        auto record = std::make_unique<ItemRecord>();
        record->tray = this;
        record->id = item.id;
        record->widget = widget;
        record->check = item.kind == TrayItem::Kind::Check;
        gtk_widget_set_sensitive(widget, item.enabled);
        // Connected after the initial mark, so that setting it is not a choice.
        record->handler = g_signal_connect(widget, "activate", G_CALLBACK(&AyatanaTray::on_activate), record.get());
        if (item.id == tray.secondary_item) secondary = widget;
        items_[item.id] = std::move(record);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    }
    gtk_widget_show_all(menu_);

    keep_icon_folder_in_theme(tray.icon_folder);
    indicator_ = app_indicator_new_with_path(tray.id.c_str(), tray.icon_name.c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS, tray.icon_folder.c_str());
    if (!indicator_) {
      *error = "the tray indicator cannot be created";
      return false;
    }
    app_indicator_set_title(indicator_, tray.title.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    if (secondary) app_indicator_set_secondary_activate_target(indicator_, secondary);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return true;
  }

  bool set_label(const std::string& id, const std::string& label) override {
    ItemRecord* r = find(id);
    if (!r) return false;
    gtk_menu_item_set_label(GTK_MENU_ITEM(r->widget), label.c_str());
    return true;
  }

  bool set_checked(const std::string& id, bool checked) override {
    ItemRecord* r = find(id);
    if (!r || !r->check) return false;
    // Setting the mark activates the item: the program's own change is not a choice.
    g_signal_handler_block(r->widget, r->handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(r->widget), checked);
    g_signal_handler_unblock(r->widget, r->handler);
    return true;
  }

  std::optional<bool> checked(const std::string& id) const override {
    ItemRecord* r = find(id);
    if (!r || !r->check) return std::nullopt;
    return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(r->widget)) != FALSE;
  }

  bool set_enabled(const std::string& id, bool enabled) override {
    ItemRecord* r = find(id);
    if (!r) return false;
    gtk_widget_set_sensitive(r->widget, enabled);
    return true;
  }

  bool choose(const std::string& id) override {
    ItemRecord* r = find(id);
    if (!r || !gtk_widget_get_sensitive(r->widget)) return false;
    // A check menu item toggles its own mark when activated, as under the pointer.
    gtk_menu_item_activate(GTK_MENU_ITEM(r->widget));
    return true;
  }

 private:
  ItemRecord* find(const std::string& id) const {
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second.get();
  }

  // Without a tray host the indicator falls back to a status icon, and on each change looks for its
  // icon folder in the default theme's search path with a loop that reads past the end of that
  // list when the folder is not in it (it stops at the first non-null pointer beyond). With the
  // folder already there the loop ends at it.
  static void keep_icon_folder_in_theme(const std::string& folder) {
    if (folder.empty()) return;
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (!theme) return;
    gchar** path = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &path, &count);
    bool present = false;
    for (gint i = 0; i < count && !present; ++i) present = g_strcmp0(path[i], folder.c_str()) == 0;
    g_strfreev(path);
    if (!present) gtk_icon_theme_append_search_path(theme, folder.c_str());
  }

  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* r = static_cast<ItemRecord*>(data);
    if (r->tray->on_item_) r->tray->on_item_(r->id);
  }

  std::function<void(const std::string&)> on_item_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::map<std::string, std::unique_ptr<ItemRecord>> items_;
};

}  // namespace

std::unique_ptr<IndicatorTray> make_indicator_tray(const TrayDescription& tray,
                                                   std::function<void(const std::string& id)> on_item,
                                                   std::string* error) {
  auto made = std::make_unique<AyatanaTray>(std::move(on_item));
  std::string why;
  if (!made->build(tray, &why)) {
    if (error) *error = std::move(why);
    return nullptr;
  }
  return made;
}

}  // namespace tova::gui
