#include "markdown_mirror/render.h"

#include <re2/re2.h>

#include <algorithm>

#include "app_services/ui_text.h"
#include "core/json.h"
#include "markdown_mirror/pass.h"
#include "markdown_mirror/runtime.h"
#include "storage/record_rows.h"

namespace tova::markdown_mirror {

namespace mirror_render {

// Compiled on first use and kept for the process: every record of every pass goes through them.
const RE2& remote_image_link() {
  static const RE2 pattern{re2::StringPiece(kRemoteImageLinkPattern.data(), kRemoteImageLinkPattern.size())};
  return pattern;
}
const RE2& remote_embed_tag() {
  static const RE2 pattern{re2::StringPiece(kRemoteEmbedTagPattern.data(), kRemoteEmbedTagPattern.size())};
  return pattern;
}

// Ways a note tool may still fetch something after both patterns: each of them fences the text
// whole. A remote link definition only matters when the text has an image that can use it. Note
// tools also read an image whose text holds brackets or spans lines, a destination on the next
// line and tags split over lines, which the line patterns cannot see: any "![" followed by a
// remote destination, and any remote src, poster or background left, fence the text too.
const RE2& remote_definition() {
  static const RE2 pattern{R"re((?m)^ {0,3}\[[^\]]+\]:\s*<?\s*(?i:https?:)?//)re"};
  return pattern;
}
const RE2& image_marker() {
  static const RE2 pattern{R"re(!\[)re"};
  return pattern;
}
const RE2& other_remote_loaders() {
  static const RE2 pattern{
      R"re((?is)\bsrcset\s*=|<object\b[^>]*\bdata\s*=|<(?:image|use)\b[^>]*\bhref\s*=|\burl\s*\(|)re"
      R"re(\b(?:src|poster|background)\s*=\s*["']?\s*(?:https?:)?//|!\[.*?\]\(\s*<?\s*(?:https?:)?//)re"};
  return pattern;
}

// A pattern that failed to compile matches nothing; the text is then fenced rather than trusted.
bool patterns_ready() {
  return remote_image_link().ok() && remote_embed_tag().ok() && remote_definition().ok() && image_marker().ok() &&
         other_remote_loaders().ok();
}

// One line of a text with its "\n" (the last may have none) and whether it is fence or fenced
// content, by the fence rules of Markdown code blocks.
struct TextLine {
  std::string_view text;
  bool fenced = false;
};

struct FenceRun {
  char marker = 0;
  std::size_t length = 0;
  std::size_t end = 0;  // index after the run
};

std::optional<FenceRun> fence_run(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i >= 4 || i >= line.size()) return std::nullopt;
  const char marker = line[i];
  if (marker != '`' && marker != '~') return std::nullopt;
  std::size_t j = i;
  while (j < line.size() && line[j] == marker) ++j;
  if (j - i < 3) return std::nullopt;
  // Note tools do not take a backquote run followed by another backquote as a fence; treating it
  // as one would leave the lines after it un-neutralised while they still show as Markdown.
  if (marker == '`' && line.find('`', j) != std::string_view::npos) return std::nullopt;
  return FenceRun{marker, j - i, j};
}

bool only_white_space(std::string_view rest) {
  return std::all_of(rest.begin(), rest.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

std::vector<TextLine> split_fenced_lines(std::string_view text) {
  std::vector<TextLine> lines;
  std::optional<FenceRun> open;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    const std::string_view line = text.substr(start, end - start);
    start = end;
    const auto run = fence_run(line);
    if (!open) {
      if (run) open = run;
      lines.push_back({line, run.has_value()});
      continue;
    }
    if (run && run->marker == open->marker && run->length >= open->length && only_white_space(line.substr(run->end))) {
      open.reset();
    }
    lines.push_back({line, true});
  }
  return lines;
}

std::string heading_marker(int level) { return std::string(static_cast<std::size_t>(std::max(level, 1)), '#'); }

// JSON text that YAML also reads back unchanged: the characters YAML does not take raw in a
// quoted scalar (DEL, the C1 controls, U+FFFE, U+FFFF) and those it reads as line breaks or a byte
// order mark (U+0085, U+2028, U+2029, U+FEFF) are written as JSON escapes, which both read alike.
void append_front_matter_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string quoted = json::quoted(text);  // valid UTF-8 whatever the text was
  const auto byte = [&](std::size_t i) -> unsigned {
    return i < quoted.size() ? static_cast<unsigned char>(quoted[i]) : 0u;
  };
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    const unsigned b = byte(i);
    unsigned code = 0;
    std::size_t length = 1;
    if (b == 0x7F) {
      code = b;
    } else if (b == 0xC2 && byte(i + 1) <= 0x9F) {
      code = byte(i + 1), length = 2;
    } else if (b == 0xE2 || b == 0xEF) {
      const unsigned three = ((b & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
      if (three == 0x2028 || three == 0x2029 || three == 0xFEFF || three >= 0xFFFE) code = three, length = 3;
    }
    if (code == 0) {
      out.push_back(static_cast<char>(b));
      continue;
    }
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 15]);
    i += length - 1;
  }
}

std::string json_string(std::string_view text) {
  std::string out;
  append_front_matter_string(out, text);
  return out;
}

std::string json_string_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_front_matter_string(out, items[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace mirror_render

RenderScope render_scope_of(const PassContext& pass) {
  return RenderScope{pass.output_folder, pass.data_folder,          pass.config,
                     pass.render_text,   &pass.cache,               &pass.runtime.stop_request(),
                     pass.verify};
}

std::string fence_text_block(std::string_view text) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (const char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  std::string out;
  out.reserve(text.size() + 2 * fence.size() + 6);
  out += fence;
  out += "text\n";
  out += text;
  out += '\n';
  out += fence;
  return out;
}

std::string escape_related_title(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (std::size_t i = 0; i < title.size(); ++i) {
    const char c = title[i];
    if (c == '[' || c == ']' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      // A "\r\n" pair is one line break.
      if (i + 1 < title.size() && title[i + 1] == '\n') ++i;
      out += ' ';
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string neutralize_remote_images(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const auto& line : mirror_render::split_fenced_lines(text)) {
    if (line.fenced) {
      out += line.text;
      continue;
    }
    std::string rewritten(line.text);
    RE2::GlobalReplace(&rewritten, mirror_render::remote_image_link(), R"(\1)");
    RE2::GlobalReplace(&rewritten, mirror_render::remote_embed_tag(), R"([\1](\2))");
    out += rewritten;
  }
  return out;
}

bool needs_whole_fence(std::string_view neutralized_text) {
  std::string outside;
  for (const auto& line : mirror_render::split_fenced_lines(neutralized_text)) {
    if (!line.fenced) outside += line.text;
  }
  const re2::StringPiece view(outside);
  if (RE2::PartialMatch(view, mirror_render::other_remote_loaders())) return true;
  return RE2::PartialMatch(view, mirror_render::remote_definition()) &&
         RE2::PartialMatch(view, mirror_render::image_marker());
}

std::string render_record_text(const MirrorRecord& record, bool keep_remote_images) {
  const auto& content = record.record.content;
  if (!content || content->empty()) return {};
  if (record.record.kind == RecordKind::Paste || record.redacted) return fence_text_block(*content);
  if (keep_remote_images) return *content;
  if (!mirror_render::patterns_ready()) return fence_text_block(*content);
  std::string neutralized = neutralize_remote_images(*content);
  if (needs_whole_fence(neutralized)) return fence_text_block(*content);
  return neutralized;
}

std::string render_mirror_record_body(std::string_view language, int heading_level, bool keep_remote_images,
                                      const MirrorRecord& record, const std::optional<std::string>& image_link,
                                      const std::vector<std::string>& related_links) {
  std::vector<std::string> parts;
  if (image_link) parts.push_back(*image_link);
  std::string text = render_record_text(record, keep_remote_images);
  if (!text.empty()) parts.push_back(std::move(text));
  if (record.record.kind == RecordKind::PathRef && record.record.file_path) {
    parts.push_back(fence_text_block(*record.record.file_path));
  }
  const std::string marker = mirror_render::heading_marker(heading_level);
  if (record.note && !record.note->empty()) {
    parts.push_back(marker + " " + std::string(lookup_ui_text(language, "mirror_heading_note")) + "\n\n" +
                    fence_text_block(*record.note));
  }
  if (!record.related.empty()) {
    std::string section = marker + " " + std::string(lookup_ui_text(language, "mirror_heading_related")) + "\n";
    const std::size_t count = std::min(record.related.size(), related_links.size());
    for (std::size_t i = 0; i < count; ++i) {
      section += "\n- [" + escape_related_title(record.related[i].title) + "](" + related_links[i] + ")";
    }
    parts.push_back(std::move(section));
  }
  std::string body;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) body += "\n\n";
    body += parts[i];
  }
  return body;
}

Result<std::vector<std::string>> mirror_front_matter(std::string_view language, const MirrorConfig& config,
                                                     const MirrorRecord& record,
                                                     const std::vector<std::string>& link_targets) {
  std::vector<std::string> lines;
  TOVA_TRY(const std::optional<std::string> title, format_mirror_time_label(language, record));
  if (title) {
    lines.push_back("title: " + mirror_render::json_string(*title));
    lines.push_back("aliases: " + mirror_render::json_string_array({*title}));
  }
  lines.push_back("tovaline_id: " + mirror_render::json_string(record.record.id));
  lines.push_back("kind: " + json::to_compact(record_kind_json_value(record.record.kind)));
  TOVA_TRY(const LocalTime created, mirror_local_time(record.record.timestamp));
  lines.push_back("created: " + mirror_render::json_string(format_rfc3339_local(created)));
  lines.push_back("tags: " + mirror_render::json_string_array(record.tags));
  lines.push_back("groups: " + mirror_render::json_string_array(record.groups));
  if (record.redacted) lines.emplace_back("redacted: true");
  if (!record.related.empty()) {
    std::vector<std::string> related;
    related.reserve(link_targets.size());
    for (const auto& target : link_targets) related.push_back(config.obsidian_links ? "[[" + target + "]]" : target);
    lines.push_back("related: " + mirror_render::json_string_array(related));
  }
  if (config.include_source_app && record.source_app) {
    lines.push_back("source_app: " + mirror_render::json_string(*record.source_app));
  }
  return lines;
}

Result<std::vector<PlannedOutput>> render_record_files_in(const RenderScope& scope, const Entry& entry,
                                                          const MirrorRecord& record,
                                                          const std::vector<std::string>& link_targets) {
  TOVA_TRY(std::string path, mirror_record_path(scope.config.daily_notes, entry, record.record.timestamp));
  std::vector<PlannedOutput> outputs;
  std::optional<std::string> image_link;
  if (const auto source = record_image_source(record)) {
    TOVA_TRY(PlannedOutput attachment, plan_record_attachment_in(scope, entry, *source));
    image_link = scope.config.obsidian_links ? "![[" + attachment.path + "]]" : "![](../../../" + attachment.path + ")";
    outputs.push_back(std::move(attachment));
  }
  // A failure below drops `outputs`, and with it a staged attachment's temporary file.
  TOVA_TRY(const std::vector<std::string> front_matter,
           mirror_front_matter(scope.language, scope.config, record, link_targets));
  std::vector<std::string> related_links;
  related_links.reserve(link_targets.size());
  for (const auto& target : link_targets) related_links.push_back("../../../" + target);
  const std::string body = render_mirror_record_body(scope.language, 2, scope.config.keep_remote_images, record,
                                                     image_link, related_links);
  std::string text = "---\n";
  for (std::size_t i = 0; i < front_matter.size(); ++i) {
    if (i > 0) text += '\n';
    text += front_matter[i];
  }
  text += "\n---\n\n";
  text += body;
  text += '\n';
  outputs.push_back(PlannedOutput{std::move(path), PlannedContent{std::move(text)}});
  return outputs;
}

Result<std::vector<PlannedOutput>> render_record_files(PassContext& pass, const Entry& entry,
                                                       const MirrorRecord& record,
                                                       const std::vector<std::string>& link_targets) {
  return render_record_files_in(render_scope_of(pass), entry, record, link_targets);
}

std::unordered_set<std::string> planned_path_set(const std::vector<PlannedOutput>& outputs) {
  std::unordered_set<std::string> paths;
  for (const auto& output : outputs) paths.insert(output.path);
  return paths;
}

std::vector<std::string> stale_output_paths(const Entry& entry, const std::unordered_set<std::string>& planned) {
  std::vector<std::string> stale;
  for (const auto& [path, digest] : entry.files) {
    if (planned.count(path) == 0) stale.push_back(path);
  }
  return stale;
}

}  // namespace tova::markdown_mirror
