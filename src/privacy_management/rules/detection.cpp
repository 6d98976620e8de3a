// The rule engine. The built-in detectors are hand-written single passes (no regular expressions)
// so that every record write can afford them; only the user's own rules and overrides run RE2.
#include "privacy_management/rules/detection.h"

#include "core/text_util.h"

#include <re2/re2.h>

#include <algorithm>

namespace tova::privacy {

namespace detection_detail {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Decodes the character starting at text[i]; a broken sequence counts as one byte.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > text.size()) {
    length = 1;
    return 0xFFFD;
  }
  char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      length = 1;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  length = n;
  return c;
}

// The start of the character that ends just before `end`.
std::size_t previous_start(std::string_view text, std::size_t end) {
  std::size_t i = end - 1;
  std::size_t steps = 0;
  while (i > 0 && steps < 3 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
    --i;
    ++steps;
  }
  std::size_t len = 0;
  decode_at(text, i, len);
  return i + len == end ? i : end - 1;
}

// Offsets [begin, end) of `text` with White_Space trimmed from both ends.
void trim_range(std::string_view text, std::size_t& begin, std::size_t& end) {
  while (begin < end) {
    std::size_t len = 0;
    char32_t c = decode_at(text.substr(0, end), begin, len);
    if (!is_privacy_white_space(c)) break;
    begin += len;
  }
  while (end > begin) {
    std::size_t start = previous_start(text, end);
    if (start < begin) break;
    std::size_t len = 0;
    char32_t c = decode_at(text, start, len);
    if (!is_privacy_white_space(c)) break;
    end = start;
  }
}

template <typename Pred>
void strip_ascii_range(std::string_view text, std::size_t& begin, std::size_t& end, Pred strip) {
  while (begin < end && strip(text[begin])) ++begin;
  while (end > begin && strip(text[end - 1])) --end;
}

void add_span(std::vector<Span>& spans, std::string_view category, std::size_t start,
              std::size_t end) {
  spans.push_back(Span{start, end, std::string(category)});
}

constexpr std::string_view kFullWidthColon = "\xEF\xBC\x9A";  // U+FF1A

// Step 1: "key: value" lines whose key names a password or key.
void detect_secret_lines(std::string_view text, std::vector<Span>& spans) {
  static constexpr std::string_view kKeys[] = {
      "pwd",     "passwd",  "secret",  "\xE5\xAF\x86\xE7\xA0\x81", "\xE5\x8F\xA3\xE4\xBB\xA4",
      "\xE5\xAF\x86\xE9\x92\xA5", "api_key", "api-key", "api key", "password", "access_token"};
  static constexpr std::string_view kPlaceholders[] = {"your_password", "placeholder", "example"};
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    std::size_t nl = text.find('\n', line_start);
    std::size_t line_end = nl == std::string_view::npos ? text.size() : nl;
    std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && line_end > line_start && text[line_end - 1] == '\r') --line_end;

    std::size_t sep = std::string_view::npos;
    std::size_t sep_len = 0;
    for (std::size_t i = line_start; i < line_end; ++i) {
      if (text[i] == ':' || text[i] == '=') {
        sep = i;
        sep_len = 1;
        break;
      }
      if (text.compare(i, kFullWidthColon.size(), kFullWidthColon) == 0 &&
          i + kFullWidthColon.size() <= line_end) {
        sep = i;
        sep_len = kFullWidthColon.size();
        break;
      }
    }
    if (sep != std::string_view::npos) {
      std::size_t kb = line_start, ke = sep;
      trim_range(text, kb, ke);
      strip_ascii_range(text, kb, ke, [](char c) { return c == '"' || c == '\''; });
      std::string key;
      key.reserve(ke - kb);
      for (std::size_t i = kb; i < ke; ++i) key.push_back(ascii_lower(text[i]));
      bool key_ok = std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
      if (key_ok) {
        std::size_t vb = sep + sep_len, ve = line_end;
        trim_range(text, vb, ve);
        strip_ascii_range(text, vb, ve,
                          [](char c) { return c == '"' || c == '\'' || c == ',' || c == ';'; });
        std::string_view value = text.substr(vb, ve - vb);
        bool placeholder = std::find(std::begin(kPlaceholders), std::end(kPlaceholders), value) !=
                           std::end(kPlaceholders);
        if (value.size() >= 6 && !placeholder) add_span(spans, "secret", vb, ve);
      }
    }
    line_start = next;
  }
}

bool is_token_separator(unsigned char c) {
  if (c >= 0x80) return true;
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case '"': case '\'':
    case '(': case ')': case ',': case ':': case ';': case '<': case '=': case '>':
      return true;
    default:
      return false;
  }
}

bool is_token_trim(char c) {
  return c == '!' || c == '.' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}';
}

bool is_email(std::string_view token) {
  std::size_t at = token.find('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = token.substr(0, at);
  std::string_view domain = token.substr(at + 1);
  if (local.empty() || local.size() > 64) return false;
  for (char c : local)
    if (!is_ascii_digit(c) && !is_ascii_letter(c) && c != '%' && c != '+' && c != '-' && c != '.' &&
        c != '_')
      return false;
  std::size_t labels = 0;
  std::string_view last;
  std::size_t pos = 0;
  while (true) {
    std::size_t dot = domain.find('.', pos);
    std::string_view label = domain.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (label.empty()) return false;
    for (char c : label)
      if (!is_ascii_digit(c) && !is_ascii_letter(c) && c != '-') return false;
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (labels < 2 || last.size() < 2) return false;
  return std::all_of(last.begin(), last.end(), is_ascii_letter);
}

bool has_token_shape(std::string_view t) {
  const std::size_t n = t.size();
  if (n <= 3) return false;
  auto starts = [&](std::string_view p) { return t.substr(0, p.size()) == p; };
  if (n >= 24 && (starts("sk-") || starts("ghp_") || starts("github_pat_") || starts("xoxb-") ||
                  starts("xoxp-")))
    return true;
  if (n == 20 && starts("AKIA"))
    return std::all_of(t.begin(), t.end(), [](char c) { return is_ascii_letter(c) || is_ascii_digit(c); });
  return false;
}

// Step 2: whitespace- and punctuation-separated ASCII tokens.
void detect_tokens(std::string_view text, std::vector<Span>& spans) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    while (i < n && is_token_separator(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t b = i;
    while (i < n && !is_token_separator(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t e = i;
    strip_ascii_range(text, b, e, is_token_trim);
    if (b == e) continue;
    std::string_view token = text.substr(b, e - b);
    if (is_email(token)) add_span(spans, "private_email", b, e);
    if (has_token_shape(token)) add_span(spans, "secret", b, e);
  }
}

// Step 3: PEM private-key blocks, to their END boundary or the end of the text.
void detect_private_key_blocks(std::string_view text, std::vector<Span>& spans) {
  static constexpr std::string_view kLabels[] = {"PRIVATE KEY", "RSA PRIVATE KEY", "OPENSSH PRIVATE KEY"};
  for (std::string_view label : kLabels) {
    const std::string begin = "-----BEGIN " + std::string(label) + "-----";
    const std::string end = "-----END " + std::string(label) + "-----";
    std::size_t from = 0;
    while (true) {
      std::size_t at = text.find(begin, from);
      if (at == std::string_view::npos) break;
      std::size_t close = text.find(end, at);
      std::size_t stop = close == std::string_view::npos ? text.size() : close + end.size();
      add_span(spans, "secret", at, stop);
      from = at + begin.size();
    }
  }
}

bool is_run_char(char c) {
  return is_ascii_digit(c) || c == ' ' || c == '+' || c == '-' || c == 'X' || c == 'x';
}

bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_ascii_digit); }

bool is_mainland_mobile(std::string_view c) {
  std::string_view rest = c.substr(0, 3) == "+86" ? c.substr(3) : c;
  return rest.size() == 11 && rest[0] == '1' && rest[1] >= '3' && rest[1] <= '9' && all_digits(rest);
}

bool is_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int two_digits(std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

bool is_identity_number(std::string_view c) {
  if (c.size() != 18 || !all_digits(c.substr(0, 17)) || c[0] == '0') return false;
  int year = two_digits(c, 6) * 100 + two_digits(c, 8);
  int month = two_digits(c, 10);
  int day = two_digits(c, 12);
  if (year < 1900 || year > 2100 || month < 1 || month > 12) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int days = kDays[month - 1] + (month == 2 && is_leap_year(year) ? 1 : 0);
  if (day < 1 || day > days) return false;
  static constexpr std::string_view kCheck = "10X98765432";
  char last = c[17];
  if (last >= 'a' && last <= 'z') last = static_cast<char>(last - 'a' + 'A');
  return last == kCheck[static_cast<std::size_t>(identity_checksum(c.substr(0, 17)) % 11)];
}

bool is_account_number(std::string_view c) {
  if (c.size() < 13 || c.size() > 19 || !all_digits(c)) return false;
  if (std::all_of(c.begin(), c.end(), [&](char d) { return d == c[0]; })) return false;
  int total = 0;
  bool doubled = false;
  for (std::size_t i = c.size(); i-- > 0;) {
    int d = c[i] - '0';
    if (doubled) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    total += d;
    doubled = !doubled;
  }
  return total % 10 == 0;
}

// Step 4: runs of digits, spaces, "+", "-", "X" and "x".
void detect_numeric_runs(std::string_view text, std::vector<Span>& spans) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  std::string compact;
  while (i < n) {
    if (!is_run_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t b = i;
    while (i < n && is_run_char(text[i])) ++i;
    std::size_t e = i;
    compact.clear();
    for (std::size_t k = b; k < e; ++k)
      if (text[k] != ' ' && text[k] != '-') compact.push_back(text[k]);
    if (compact.empty()) continue;
    std::size_t sb = b, se = e;
    trim_range(text, sb, se);
    const std::string_view c = compact;
    if (is_mainland_mobile(c)) add_span(spans, "private_phone", sb, se);
    if (c[0] == '+') {
      if (c.size() >= 9 && c.size() <= 16 && all_digits(c.substr(1)))
        add_span(spans, "private_phone", sb, se);
      if (c.size() < 9) continue;
    }
    if (is_identity_number(c)) add_span(spans, "identity_number", sb, se);
    if (is_account_number(c)) add_span(spans, "account_number", sb, se);
  }
}

// Non-overlapping leftmost-first matches, at most `limit` of them (empty ones included in the
// count). An empty match directly after a non-empty one is not a match of its own.
template <typename OnMatch>
void for_each_match(const re2::RE2& re, std::string_view text, std::size_t limit, OnMatch on_match) {
  std::size_t pos = 0;
  std::size_t taken = 0;
  std::size_t last_end = std::string_view::npos;
  re2::StringPiece whole(text.data(), text.size());
  while (taken < limit && pos <= text.size()) {
    re2::StringPiece m;
    if (!re.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) break;
    auto start = static_cast<std::size_t>(m.data() - text.data());
    std::size_t end = start + m.size();
    if (start == end) {
      if (start != last_end) {
        ++taken;
        on_match(start, end);
      }
      if (start >= text.size()) break;
      std::size_t len = 0;
      decode_at(text, start, len);
      pos = start + len;
      last_end = std::string_view::npos;
      continue;
    }
    ++taken;
    on_match(start, end);
    pos = end;
    last_end = end;
  }
}

}  // namespace detection_detail

bool is_privacy_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_privacy_white_space(std::string_view text) {
  std::size_t b = 0, e = text.size();
  detection_detail::trim_range(text, b, e);
  return text.substr(b, e - b);
}

bool is_blank_privacy_text(std::string_view text) { return trim_privacy_white_space(text).empty(); }

int identity_checksum(std::string_view first_seventeen) {
  static constexpr int kWeights[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  int sum = 0;
  for (std::size_t i = 0; i < 17 && i < first_seventeen.size(); ++i)
    sum += (first_seventeen[i] - '0') * kWeights[i];
  return sum;
}

DetectionRuleResult run_detection_rules(std::string_view text, const CompiledPrivacyRules& rules) {
  using namespace detection_detail;
  DetectionRuleResult out;
  std::vector<Span>& spans = out.spans;
  detect_secret_lines(text, spans);
  detect_tokens(text, spans);
  detect_private_key_blocks(text, spans);
  detect_numeric_runs(text, spans);

  constexpr std::string_view kBuiltinPrefix = "builtin:";
  for (const CompiledPrivacyRule& rule : rules.overrides) {
    std::string category = std::string_view(rule.id).substr(0, kBuiltinPrefix.size()) == kBuiltinPrefix
                               ? rule.id.substr(kBuiltinPrefix.size())
                               : rule.id;
    std::erase_if(spans, [&](const Span& s) { return s.category == category; });
    if (!rule.enabled || !rule.regex) continue;
    for_each_match(*rule.regex, text, kMaxDetectionSpans, [&](std::size_t b, std::size_t e) {
      if (b < e) add_span(spans, category, b, e);
    });
  }

  for (const BuiltinPrivacyRule& row : builtin_privacy_rules()) {
    bool found = std::any_of(spans.begin(), spans.end(),
                             [&](const Span& s) { return s.category == row.category; });
    if (found) out.matched_rule_ids.emplace_back(row.id);
  }

  for (const Span& s : spans) out.categories.push_back(s.category);
  std::sort(out.categories.begin(), out.categories.end());
  out.categories.erase(std::unique(out.categories.begin(), out.categories.end()), out.categories.end());

  if (spans.size() > kMaxDetectionSpans) spans.resize(kMaxDetectionSpans);

  for (const CompiledPrivacyRule& rule : rules.custom_rules) {
    if (!rule.enabled || !rule.regex) continue;
    re2::StringPiece whole(text.data(), text.size());
    if (!rule.regex->Match(whole, 0, text.size(), re2::RE2::UNANCHORED, nullptr, 0)) continue;
    out.matched_rule_ids.push_back(rule.id);
    bool category_added = false;
    for_each_match(*rule.regex, text, kMaxDetectionSpans, [&](std::size_t b, std::size_t e) {
      if (b == e) return;
      if (!category_added) {
        category_added = true;
        constexpr std::string_view kCustom = "custom_regex";
        auto at = std::lower_bound(out.categories.begin(), out.categories.end(), kCustom);
        if (at == out.categories.end() || *at != kCustom) out.categories.insert(at, std::string(kCustom));
      }
      if (spans.size() < kMaxDetectionSpans) add_span(spans, "custom_regex", b, e);
    });
  }
  return out;
}

PrivacyDetection detect_text_privacy(const CompiledPrivacyRules& rules, std::string_view text) {
  DetectionRuleResult found = run_detection_rules(text, rules);
  PrivacyDetection out;
  out.categories = std::move(found.categories);
  out.spans = std::move(found.spans);
  for (const std::string& id : found.matched_rule_ids) {
    PrivacyRuleMatch match{id, {}};
    if (id.rfind("builtin:", 0) != 0) {
      for (const CompiledPrivacyRule& rule : rules.custom_rules)
        if (rule.id == id) {
          match.name = rule.name;
          break;
        }
    }
    out.matches.rules.push_back(std::move(match));
  }
  return out;
}

}  // namespace tova::privacy
