#include "records/content_browser/preferences.h"

#include <array>
#include <string_view>
#include <utility>

#include "storage/ai_write_context.h"

namespace tova {

namespace {

constexpr std::array<std::string_view, 5> kWorkspaceOrder = {"image", "paste", "path", "transfer", "ai"};
constexpr std::string_view kSeparate = "separate";
constexpr std::string_view kCombined = "combined";

struct StoredPreferences {
  std::string workspace_order;  // the stored JSON text, not yet read
  std::string browse_mode;
};

Result<std::optional<StoredPreferences>, StorageError> read_stored_row(const db::Connection& conn) {
  return conn.query_optional<StoredPreferences>(
      "SELECT workspace_order, browse_mode FROM content_preferences WHERE singleton=1", {},
      [](const db::Statement& s) -> Result<StoredPreferences, StorageError> {
        TOVA_TRY(auto order, s.get_text(0));
        TOVA_TRY(auto mode, s.get_text(1));
        return StoredPreferences{std::move(order), std::move(mode)};
      });
}

Result<std::vector<std::string>, StorageError> read_workspace_order(std::string_view stored) {
  auto entries = json::decode_text<std::vector<std::string>>(stored);
  if (!entries) return err(json_error(std::move(entries).error()));
  return normalize_workspace_order(*entries);
}

std::vector<std::string> default_order() { return {kWorkspaceOrder.begin(), kWorkspaceOrder.end()}; }

}  // namespace

const json::Record<ContentPreferences>& describe(json::Tag<ContentPreferences>) {
  static const auto& r = json::describe_record<ContentPreferences>("ContentPreferences", [](auto& r) {
    r.field("workspaceOrder", &ContentPreferences::workspace_order).required();
    r.field("browseMode", &ContentPreferences::browse_mode).required();
  });
  return r;
}

std::span<const std::string_view> default_workspace_order() { return kWorkspaceOrder; }

std::vector<std::string> normalize_workspace_order(std::span<const std::string> entries) {
  std::vector<std::string> out;
  out.reserve(kWorkspaceOrder.size());
  auto keep = [&out](std::string_view entry) {
    for (std::string_view id : kWorkspaceOrder) {
      if (id != entry) continue;
      for (const auto& kept : out)
        if (kept == entry) return;
      out.emplace_back(entry);
      return;
    }
  };
  for (const auto& entry : entries) keep(entry);
  for (std::string_view id : kWorkspaceOrder) keep(id);
  return out;
}

Result<ContentPreferences, StorageError> load_content_preferences(const db::Connection& conn) {
  TOVA_TRY(auto row, read_stored_row(conn));
  if (!row) return ContentPreferences{default_order(), std::string(kSeparate)};
  TOVA_TRY(auto order, read_workspace_order(row->workspace_order));
  return ContentPreferences{std::move(order), std::move(row->browse_mode)};
}

Result<ContentPreferences, StorageError> read_content_preferences(Storage& storage) {
  return run_read_transaction(storage, [](db::Connection& conn) { return load_content_preferences(conn); });
}

Result<ContentPreferences, StorageError> save_content_preferences(Storage& storage,
                                                                  const std::optional<std::vector<std::string>>& order,
                                                                  const std::optional<std::string>& browse_mode) {
  // A pool thread may still hold another command's context; this write is always the user's own.
  AiWriteContextGuard write_context{AiWriteContext{}};
  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<ContentPreferences, StorageError> {
    TOVA_TRY(auto row, read_stored_row(conn));
    ContentPreferences prefs{default_order(), std::string(kSeparate)};
    if (row) {
      prefs.browse_mode = row->browse_mode;
      // A stored order that no longer reads is replaced rather than blocking every later save.
      if (auto stored = read_workspace_order(row->workspace_order)) prefs.workspace_order = std::move(*stored);
    }
    if (order) prefs.workspace_order = normalize_workspace_order(*order);
    if (browse_mode) {
      if (*browse_mode != kSeparate && *browse_mode != kCombined)
        return err(StorageError::invalid_data("content_browse_mode_invalid"));
      prefs.browse_mode = *browse_mode;
    }
    TOVA_CHECK(conn.execute(
        "INSERT INTO content_preferences(singleton,workspace_order,browse_mode) VALUES(1,?1,?2) "
        "ON CONFLICT(singleton) DO UPDATE SET workspace_order=excluded.workspace_order,"
        "browse_mode=excluded.browse_mode",
        {json::encode_text(prefs.workspace_order), prefs.browse_mode}));
    return prefs;
  });
}

}  // namespace tova
