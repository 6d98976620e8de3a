// The tray as an Ayatana application indicator. The indicator has no left click and no tooltip: its
// secondary activation (a middle click) chooses the item the program names, and its title names the
// application. Check items flip their own mark before the program hears of the choice; marks set
// by the program do not reach it.
//
// Without a StatusNotifier host the indicator falls back to a GtkStatusIcon in the XEmbed tray.
// There its own middle-click handler reads the allocation of the status icon object, which is no
// widget: GTK refuses, the bounds it compares the click with are whatever the stack held, and the
// click is dropped or taken by chance. The icon's own widget (a GtkTrayIcon) is therefore watched
// here as well, and a middle click the indicator let through chooses the item. Its tooltip is set on
// that widget too, the only place the fallback shows one.
#include "platform/linux/gtk_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <list>
#include <map>
#include <utility>
#include <vector>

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
    if (sign_timer_) g_source_remove(sign_timer_);
    if (press_hook_) g_signal_remove_emission_hook(g_signal_lookup("button-press-event", GTK_TYPE_WIDGET), press_hook_);
    for (GtkWidget*& icon : watched_icons_)
      if (icon) {
        g_signal_handlers_disconnect_by_data(icon, this);
        g_object_remove_weak_pointer(G_OBJECT(icon), reinterpret_cast<gpointer*>(&icon));
      }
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
        if (item.id == tray.secondary_item) {
          secondary = widget;
          secondary_id_ = item.id;
        }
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
    title_ = tray.title;
    app_indicator_set_title(indicator_, tray.title.c_str());
    if (write_attention_icon(tray.icon_folder, tray.icon_name)) {
      const std::string attention = tray.icon_name + kAttentionSuffix;
      app_indicator_set_attention_icon_full(indicator_, attention.c_str(), tray.title.c_str());
    }
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    if (secondary) {
      app_indicator_set_secondary_activate_target(indicator_, secondary);
      // The fallback icon is made when the indicator finds no host, and again when a host goes:
      // its widget is taken up at its first press.
      press_hook_ = g_signal_add_emission_hook(g_signal_lookup("button-press-event", GTK_TYPE_WIDGET), 0,
                                               &AyatanaTray::on_any_press, this, nullptr);
    }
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

  void show_sign(const std::string& text, int duration_ms) override {
    if (sign_timer_) g_source_remove(sign_timer_);
    sign_ = text;
    apply_look();
    sign_timer_ = g_timeout_add(static_cast<guint>(std::max(duration_ms, 1)), &AyatanaTray::on_sign_over, this);
  }

  TrayLook look() const override {
    TrayLook now;
    now.attention = app_indicator_get_status(indicator_) == APP_INDICATOR_STATUS_ATTENTION;
    for (GtkWidget* icon : tray_icons()) {
      gchar* tip = gtk_widget_get_tooltip_text(icon);
      if (tip) now.tooltip = tip;
      g_free(tip);
    }
    // With a StatusNotifier host the title is what the host shows over the icon.
    if (now.tooltip.empty() && sign_)
      if (const gchar* title = app_indicator_get_title(indicator_)) now.tooltip = title;
    return now;
  }

 private:
  static constexpr const char* kAttentionSuffix = "-saved";

  // The tooltip, title and state of now: the sign's while one shows, else the usual.
  void apply_look() {
    const char* tip = sign_ ? sign_->c_str() : nullptr;
    for (GtkWidget* icon : tray_icons()) gtk_widget_set_tooltip_text(icon, tip);
    app_indicator_set_title(indicator_, sign_ ? sign_->c_str() : title_.c_str());
    // Without an attention icon the state changes all the same; the host shows the usual icon.
    app_indicator_set_status(indicator_, sign_ ? APP_INDICATOR_STATUS_ATTENTION : APP_INDICATOR_STATUS_ACTIVE);
  }

  static gboolean on_sign_over(gpointer data) {
    auto* self = static_cast<AyatanaTray*>(data);
    self->sign_timer_ = 0;
    self->sign_.reset();
    self->apply_look();
    return G_SOURCE_REMOVE;
  }

  // The fallback's icon widgets of this process (one while the fallback shows).
  static std::vector<GtkWidget*> tray_icons() {
    std::vector<GtkWidget*> icons;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
      if (g_strcmp0(G_OBJECT_TYPE_NAME(w->data), "GtkTrayIcon") == 0) icons.push_back(GTK_WIDGET(w->data));
    g_list_free(windows);
    return icons;
  }

  static gboolean on_any_press(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
    auto* self = static_cast<AyatanaTray*>(data);
    if (count < 1 || !G_VALUE_HOLDS_OBJECT(&values[0])) return TRUE;
    GObject* widget = static_cast<GObject*>(g_value_get_object(&values[0]));
    if (!widget || g_strcmp0(G_OBJECT_TYPE_NAME(widget), "GtkTrayIcon") != 0) return TRUE;
    for (GtkWidget* icon : self->watched_icons_)
      if (icon == GTK_WIDGET(widget)) return TRUE;
    // After the status icon's own handler, which stops the release when the indicator took it.
    g_signal_connect(widget, "button-release-event", G_CALLBACK(&AyatanaTray::on_icon_release), self);
    self->watched_icons_.push_back(GTK_WIDGET(widget));
    g_object_add_weak_pointer(widget, reinterpret_cast<gpointer*>(&self->watched_icons_.back()));
    // A tooltip of a sign showing now reaches a widget made meanwhile.
    if (self->sign_) gtk_widget_set_tooltip_text(GTK_WIDGET(widget), self->sign_->c_str());
    return TRUE;  // stays installed
  }

  static gboolean on_icon_release(GtkWidget* icon, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<AyatanaTray*>(data);
    if (event->button != 2 || event->type != GDK_BUTTON_RELEASE) return FALSE;
    GtkAllocation area;
    gtk_widget_get_allocation(icon, &area);
    if (event->x < 0 || event->y < 0 || event->x >= area.width || event->y >= area.height) return FALSE;
    return self->choose(self->secondary_id_) ? TRUE : FALSE;
  }

  // A copy of the icon with a green check mark in its lower right corner, beside it in its folder
  // as "<name>-saved.png": the icon of the attention state. False when it cannot be made.
  static bool write_attention_icon(const std::string& folder, const std::string& name) {
    if (folder.empty() || name.empty()) return false;
    GError* error = nullptr;
    GdkPixbuf* icon = gdk_pixbuf_new_from_file((folder + "/" + name + ".png").c_str(), &error);
    g_clear_error(&error);
    if (!icon) return false;
    const int w = gdk_pixbuf_get_width(icon);
    const int h = gdk_pixbuf_get_height(icon);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(surface);
    gdk_cairo_set_source_pixbuf(cr, icon, 0, 0);
    cairo_paint(cr);
    const double r = std::min(w, h) * 0.3;
    const double cx = w - r;
    const double cy = h - r;
    cairo_arc(cr, cx, cy, r, 0, 2 * G_PI);
    cairo_set_source_rgb(cr, 0.13, 0.62, 0.30);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, std::max(1.0, r * 0.28));
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_move_to(cr, cx - r * 0.5, cy);
    cairo_line_to(cr, cx - r * 0.12, cy + r * 0.4);
    cairo_line_to(cr, cx + r * 0.5, cy - r * 0.38);
    cairo_stroke(cr);
    cairo_destroy(cr);
    GdkPixbuf* marked = gdk_pixbuf_get_from_surface(surface, 0, 0, w, h);
    cairo_surface_destroy(surface);
    g_object_unref(icon);
    if (!marked) return false;
    const std::string path = folder + "/" + name + kAttentionSuffix + ".png";
    const bool saved = gdk_pixbuf_save(marked, path.c_str(), "png", &error, nullptr) != FALSE;
    g_clear_error(&error);
    g_object_unref(marked);
    return saved;
  }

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
  std::string title_;
  std::string secondary_id_;
  std::optional<std::string> sign_;
  guint sign_timer_ = 0;
  gulong press_hook_ = 0;
  // Weak pointers (their places must not move), null once the widget is gone; one a fallback made.
  std::list<GtkWidget*> watched_icons_;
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
