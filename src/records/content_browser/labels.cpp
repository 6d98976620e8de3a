#include "records/content_browser/labels.h"

#include <unicode/uchar.h>

#include <vector>

#include "app_services/ui_text_support.h"
#include "core/text_util.h"
#include "storage/assets_fs.h"
#include "core/crypto.h"

namespace tova {

namespace {

// The first row's first column as text, nullopt without a row.
Result<std::optional<std::string>, StorageError> first_text(const db::Connection& conn, std::string_view sql,
                                                            std::vector<db::SqlValue> params) {
  return conn.query_optional<std::string>(sql, params, [](const db::Statement& s) { return s.get_text(0); });
}

// ASCII is answered here, as ICU's tables answer it: titles are mostly ASCII, and the property
// lookups were most of a title's cost.
bool is_white_space(char32_t c) {
  if (c < 0x80) return c == U' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

bool is_markdown_marker(char32_t c) { return c == '#' || c == '>' || c == '-' || c == '*' || c == '+'; }

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Noncharacters (U+FDD0..U+FDEF and the last two of every plane, U+FFFE and U+FFFF among them):
// note tools and YAML readers refuse them, so a title never carries one.
bool is_noncharacter(char32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }

// Characters that would open Markdown or HTML markup inside a title. A backslash stays: it is a
// character of many titles (paths, escapes), and every place a title goes escapes it.
bool is_markup(char32_t c) {
  return c == '[' || c == ']' || c == '<' || c == '>' || c == '|' || c == '`' || c == '^';
}

bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

constexpr std::size_t kTitleCharacters = 60;

// The cleaned title of one line of UTF-8, empty when the line has nothing to show. Once more than
// kTitleCharacters are cleaned and one of them is a letter or digit the title is known (those first
// characters and "…"): the rest of the line, which may be megabytes long, is not read.
std::u32string clean_title_line(std::string_view line) {
  std::u32string out;
  bool leading = true;
  bool pending_space = false;
  bool meaningful = false;
  for (std::size_t i = 0; i < line.size();) {
    // A line feed is never part of a UTF-8 sequence, so a line decodes alone.
    char32_t c = ui_text_detail::next_scalar(line, i);
    if (leading && (is_white_space(c) || is_markdown_marker(c))) continue;
    leading = false;
    if (is_control(c) || is_noncharacter(c) || is_markup(c)) c = U' ';
    if (is_white_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(U' ');
    pending_space = false;
    out.push_back(c);
    meaningful = meaningful || is_letter_or_digit(c);
    if (meaningful && out.size() > kTitleCharacters) break;
  }
  if (!meaningful) out.clear();
  return out;
}

}  // namespace

Result<std::optional<std::string>, StorageError> record_content_group_name(const db::Connection& conn,
                                                                           std::string_view kind_name,
                                                                           std::string_view record_id) {
  return first_text(conn,
                    "SELECT g.name FROM content_group_members m JOIN content_groups g ON g.id=m.group_id "
                    "WHERE m.kind=?1 AND m.record_id=?2",
                    {std::string(kind_name), std::string(record_id)});
}

Result<std::optional<std::string>, StorageError> tag_name_by_id(const db::Connection& conn, std::string_view tag_id) {
  return first_text(conn, "SELECT name FROM tags WHERE id=?1", {std::string(tag_id)});
}

Result<std::optional<std::string>, StorageError> record_source_app_name(const db::Connection& conn,
                                                                        std::string_view kind_name,
                                                                        std::string_view record_id) {
  return first_text(conn,
                    "SELECT a.name FROM source_app_records s JOIN source_apps a ON a.id=s.app_id "
                    "WHERE s.kind=?1 AND s.record_id=?2",
                    {std::string(kind_name), std::string(record_id)});
}

std::optional<std::string> legacy_group_name(const std::optional<std::string>& content_group_name,
                                             const json::Value& unknown_json, RecordKind kind) {
  if (content_group_name) return content_group_name;
  if (!unknown_json.is_object()) return std::nullopt;
  const json::Value* group = unknown_json.get(record_kind_group_field(kind));
  if (!group || !group->is_object()) return std::nullopt;
  const json::Value* name = group->get("name");
  if (!name || !name->is_string()) return std::nullopt;
  return name->as_string();
}

std::optional<std::string_view> next_user_tag(std::span<const std::string> tag_ids, std::size_t& cursor) {
  while (cursor < tag_ids.size()) {
    const std::string& id = tag_ids[cursor++];
    if (!std::string_view(id).starts_with("system:")) return std::string_view(id);
  }
  return std::nullopt;
}

std::string hashed_record_key(RecordKind kind, std::string_view record_id) {
  std::string text(record_kind_name(kind));
  text.push_back(':');
  text.append(record_id);
  return sha256_hex_of(text);
}

std::optional<std::string> record_title_line(RecordKind kind, const std::optional<std::string>& content,
                                             const std::optional<std::string>& paste_kind,
                                             const std::optional<std::string>& filename) {
  const bool by_file_name =
      kind == RecordKind::PathRef || (kind == RecordKind::Paste && paste_kind && *paste_kind != "text");
  const std::optional<std::string>& source = by_file_name ? filename : content;
  if (!source) return std::nullopt;
  std::string_view rest(*source);
  while (true) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const std::u32string title = clean_title_line(line);
    if (!title.empty()) {
      std::string out;
      const std::size_t shown = std::min(title.size(), kTitleCharacters);
      for (std::size_t i = 0; i < shown; ++i) append_utf8(out, title[i]);
      if (title.size() > kTitleCharacters) out.append("\u2026");
      return out;
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace tova
