#include "pdf_workspace/latex_symbols.h"

#include <cstdint>
#include <optional>

#include "core/text_util.h"

namespace tova::pdf_workspace {

namespace {

struct LatexSymbolPair {
  std::string_view command;
  std::string_view replacement;
};

// Applied one after the other, each over the output of the one before.
constexpr LatexSymbolPair kLatexSymbolPairs[] = {
    {"$\\cdot$", "\u00B7"},  {"$\\ldots$", "\u2026"}, {"$\\cdots$", "\u2026"},  {"$\\times$", "\u00D7"},
    {"$\\div$", "\u00F7"},   {"$\\pm$", "\u00B1"},    {"$\\leq$", "\u2264"},    {"$\\geq$", "\u2265"},
    {"$\\neq$", "\u2260"},   {"$\\approx$", "\u2248"}, {"$\\infty$", "\u221E"}, {"$\\degree$", "\u00B0"},
};

constexpr std::string_view kLatexCircledOpening = "$\\textcircled{";

void latex_replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string::size_type at = text.find(from);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::string::size_type done = 0;
  for (; at != std::string::npos; at = text.find(from, done)) {
    out.append(text, done, at - done);
    out.append(to);
    done = at + from.size();
  }
  out.append(text, done, std::string::npos);
  text = std::move(out);
}

// An optional single "+", then one or more ASCII digits; a value beyond 32 bits is no number.
std::optional<std::uint32_t> latex_circled_number(std::string_view content) {
  if (!content.empty() && content.front() == '+') content.remove_prefix(1);
  if (content.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : content) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string latex_circled_replacement(std::string_view content) {
  std::string out;
  if (const auto n = latex_circled_number(content); n && *n >= 1 && *n <= 50) {
    if (*n <= 20)
      append_utf8(out, static_cast<char32_t>(0x2460 + (*n - 1)));
    else if (*n <= 35)
      append_utf8(out, static_cast<char32_t>(0x3251 + (*n - 21)));
    else
      append_utf8(out, static_cast<char32_t>(0x32B1 + (*n - 36)));
    return out;
  }
  if (content.size() == 1) {
    const char c = content.front();
    if (c >= 'A' && c <= 'Z') {
      append_utf8(out, static_cast<char32_t>(0x24B6 + (c - 'A')));
      return out;
    }
    if (c >= 'a' && c <= 'z') {
      append_utf8(out, static_cast<char32_t>(0x24D0 + (c - 'a')));
      return out;
    }
  }
  out.reserve(content.size() + 2);
  out.push_back('(');
  out.append(content);
  out.push_back(')');
  return out;
}

}  // namespace

std::string normalize_latex_symbols(std::string_view text) {
  std::string out(text);
  if (out.find('$') == std::string::npos) return out;
  for (const auto& pair : kLatexSymbolPairs) latex_replace_all(out, pair.command, pair.replacement);

  // Each pass converts the first marker of the text. The part before it holds no opening, and no
  // replacement begins with a byte of the opening, so no opening can start before the converted
  // marker: searching on from there finds what a search from the very start would.
  std::string::size_type from = 0;
  for (;;) {
    const auto opening = out.find(kLatexCircledOpening, from);
    if (opening == std::string::npos) break;
    const auto content_at = opening + kLatexCircledOpening.size();
    const auto close = out.find('}', content_at);
    if (close == std::string::npos || close + 1 >= out.size() || out[close + 1] != '$') break;
    const std::string replacement =
        latex_circled_replacement(std::string_view(out).substr(content_at, close - content_at));
    out.replace(opening, close + 2 - opening, replacement);
    from = opening;
  }
  return out;
}

}  // namespace tova::pdf_workspace
