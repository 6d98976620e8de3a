#include <array>

#include "tokenizer/components.h"

namespace tova::tokenizer::detail {
namespace {

using Matches = std::vector<std::pair<std::size_t, std::size_t>>;

PreTokenizer each_piece(std::function<Result<std::vector<AlignedText>>(const AlignedText&)> split) {
  return [split](std::vector<AlignedText> pieces) -> Result<std::vector<AlignedText>> {
    if (pieces.size() == 1) return split(pieces.front());  // the usual case: the whole text
    std::vector<AlignedText> out;
    for (const auto& p : pieces) {
      TOVA_TRY(auto parts, split(p));
      for (auto& part : parts) out.push_back(std::move(part));
    }
    return out;
  };
}

// The character class is a template argument, so the per-character test is a direct call.
template <bool (*Pred)(char32_t)>
PreTokenizer char_split(SplitBehavior behavior) {
  return each_piece([behavior](const AlignedText& t) -> Result<std::vector<AlignedText>> {
    return split_at_matches(t, char_matches(t, Pred), behavior, false);
  });
}

// Runs of word characters and runs of other non-space characters.
Matches word_runs(const AlignedText& t) {
  Matches out;
  int run_kind = 0;  // 0 none, 1 word, 2 other
  std::size_t run_start = 0;
  std::size_t i = 0;
  while (i <= t.size()) {
    std::size_t b = i;
    int kind = 0;
    if (i < t.size()) {
      char32_t c = next_code_point(t.text, i);
      kind = is_word_char(c) ? 1 : is_white_space(c) ? 0 : 2;
    } else {
      ++i;
    }
    if (kind != run_kind) {
      if (run_kind != 0) out.emplace_back(run_start, b);
      run_kind = kind;
      run_start = b;
    }
  }
  return out;
}

// The byte-level split: 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
Matches byte_level_runs(std::string_view s) {
  Matches out;
  auto peek = [&](std::size_t at, std::size_t* next = nullptr) -> char32_t {
    std::size_t k = at;
    char32_t c = next_code_point(s, k);
    if (next) *next = k;
    return c;
  };
  auto other = [](char32_t c) { return !is_white_space(c) && !is_letter(c) && !is_number(c); };
  auto run = [&](std::size_t from, auto pred) {
    std::size_t k = from;
    while (k < s.size()) {
      std::size_t n;
      if (!pred(peek(k, &n))) break;
      k = n;
    }
    return k;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t after;
    char32_t c = peek(i, &after);
    if (c == '\'' && after < s.size()) {
      std::string_view rest = s.substr(after);
      std::size_t n = 0;
      if (rest.rfind("re", 0) == 0 || rest.rfind("ve", 0) == 0 || rest.rfind("ll", 0) == 0)
        n = 2;
      else if (!rest.empty() && (rest[0] == 's' || rest[0] == 't' || rest[0] == 'm' || rest[0] == 'd'))
        n = 1;
      if (n > 0) {
        out.emplace_back(i, after + n);
        i = after + n;
        continue;
      }
    }
    std::size_t start = i;
    std::size_t body = i;
    char32_t first = c;
    if (c == ' ' && after < s.size()) {
      char32_t c2 = peek(after);
      if (!is_white_space(c2)) {
        body = after;
        first = c2;
      }
    }
    if (!is_white_space(first) || body != start) {
      std::size_t end;
      if (is_letter(first))
        end = run(body, is_letter);
      else if (is_number(first))
        end = run(body, is_number);
      else
        end = run(body, other);
      out.emplace_back(start, end);
      i = end;
      continue;
    }
    // White space: all of it at the end of the text, else all but its last character.
    std::size_t end = run(i, is_white_space);
    if (end < s.size()) {
      std::size_t last = i, k = i;
      while (k < end) {
        last = k;
        next_code_point(s, k);
      }
      if (last > i) end = last;
    }
    out.emplace_back(i, end);
    i = end;
  }
  return out;
}

char32_t byte_to_char(unsigned char b) {
  static const auto table = [] {
    std::array<char32_t, 256> t{};
    char32_t extra = 256;
    for (int v = 0; v < 256; ++v) {
      bool printable = (v >= 33 && v <= 126) || (v >= 161 && v <= 172) || (v >= 174 && v <= 255);
      t[static_cast<std::size_t>(v)] = printable ? static_cast<char32_t>(v) : extra++;
    }
    return t;
  }();
  return table[b];
}

AlignedText bytes_to_chars(const AlignedText& t) {
  AlignedText out;
  for (std::size_t k = 0; k < t.size(); ++k) out.push(byte_to_char(static_cast<unsigned char>(t.text[k])), t.align[k]);
  return out;
}

AlignedText prepend_char(const AlignedText& t, std::string_view prefix) {
  AlignedText out;
  std::size_t i = 0;
  next_code_point(t.text, i);
  out.push_bytes(prefix, t.original(0, i));
  out.text += t.text;
  out.align.insert(out.align.end(), t.align.begin(), t.align.end());
  return out;
}

Result<PreTokenizer> byte_level(const json::Object& o) {
  TOVA_TRY(bool prefix_space, bool_member(o, "add_prefix_space", true));
  TOVA_TRY(bool use_regex, bool_member(o, "use_regex", true));
  return each_piece([=](const AlignedText& t) -> Result<std::vector<AlignedText>> {
    AlignedText p = (prefix_space && !t.empty() && t.text[0] != ' ') ? prepend_char(t, " ") : t;
    std::vector<AlignedText> parts;
    if (use_regex)
      parts = split_at_matches(p, byte_level_runs(p.text), SplitBehavior::Isolated, false);
    else if (!p.empty())
      parts.push_back(p);
    for (auto& part : parts) part = bytes_to_chars(part);
    return parts;
  });
}

Result<PreTokenizer> metaspace(const json::Object& o) {
  TOVA_TRY(std::string replacement, string_member(o, "replacement", "\xE2\x96\x81"));
  if (replacement.empty()) return err("Metaspace `replacement` must be one character");
  std::string scheme = "always";
  if (o.find("prepend_scheme") != nullptr) {
    TOVA_TRY(scheme, string_member(o, "prepend_scheme", "always"));
  } else {
    TOVA_TRY(bool add, bool_member(o, "add_prefix_space", true));
    scheme = add ? "always" : "never";
  }
  if (scheme != "always" && scheme != "first" && scheme != "never")
    return err("unknown Metaspace prepend_scheme `" + scheme + "`");
  TOVA_TRY(bool split, bool_member(o, "split", true));
  Pattern space = Pattern::literal(replacement);
  return each_piece([=](const AlignedText& t) -> Result<std::vector<AlignedText>> {
    AlignedText r;
    for_each_char(t, [&](char32_t c, std::size_t b, std::size_t e, Span) {
      if (c == ' ')
        r.push_bytes(replacement, t.original(b, e));
      else {
        r.text.append(t.text, b, e - b);
        r.align.insert(r.align.end(), t.align.begin() + static_cast<std::ptrdiff_t>(b),
                       t.align.begin() + static_cast<std::ptrdiff_t>(e));
      }
    });
    bool prepend = scheme == "always" || (scheme == "first" && !r.empty() && r.align[0].start == 0);
    if (prepend && !r.empty() && r.text.rfind(replacement, 0) != 0) r = prepend_char(r, replacement);
    if (!split) return std::vector<AlignedText>{r};
    TOVA_TRY(auto matches, space.find_all(r.text));
    return split_at_matches(r, matches, SplitBehavior::MergedWithNext, false);
  });
}

Result<PreTokenizer> split_pre_tokenizer(const json::Object& o) {
  TOVA_TRY(Pattern pattern, pattern_member(o, "pattern"));
  TOVA_TRY(std::string name, string_member(o, "behavior", ""));
  TOVA_TRY(SplitBehavior behavior, parse_split_behavior(name));
  TOVA_TRY(bool invert, bool_member(o, "invert", false));
  return each_piece([=](const AlignedText& t) -> Result<std::vector<AlignedText>> {
    TOVA_TRY(auto matches, pattern.find_all(t.text));
    return split_at_matches(t, matches, behavior, invert);
  });
}

}  // namespace

Result<PreTokenizer> build_pre_tokenizer(const json::Value& v) {
  TOVA_TRY(const json::Object* o, object_of(v, "pre_tokenizer"));
  TOVA_TRY(std::string type, type_of(*o, "pre_tokenizer"));
  if (type == "Whitespace")
    return each_piece([](const AlignedText& t) -> Result<std::vector<AlignedText>> {
      return split_at_matches(t, word_runs(t), SplitBehavior::Removed, true);
    });
  if (type == "WhitespaceSplit") return char_split<is_white_space>(SplitBehavior::Removed);
  if (type == "ByteLevel") return byte_level(*o);
  if (type == "Metaspace") return metaspace(*o);
  if (type == "BertPreTokenizer") {
    PreTokenizer spaces = char_split<is_white_space>(SplitBehavior::Removed);
    PreTokenizer punct = char_split<is_punctuation>(SplitBehavior::Isolated);
    return PreTokenizer([=](std::vector<AlignedText> pieces) -> Result<std::vector<AlignedText>> {
      TOVA_TRY(auto words, spaces(std::move(pieces)));
      return punct(std::move(words));
    });
  }
  if (type == "Punctuation") {
    TOVA_TRY(std::string name, string_member(*o, "behavior", "Isolated"));
    TOVA_TRY(SplitBehavior behavior, parse_split_behavior(name));
    return char_split<is_punctuation>(behavior);
  }
  if (type == "Digits") {
    TOVA_TRY(bool individual, bool_member(*o, "individual_digits", false));
    return char_split<is_number>(individual ? SplitBehavior::Isolated : SplitBehavior::Contiguous);
  }
  if (type == "Split") return split_pre_tokenizer(*o);
  if (type == "Sequence") {
    const json::Value* list = o->find("pretokenizers");
    if (list == nullptr || !list->is_array()) return err("Sequence pre_tokenizer needs `pretokenizers`");
    std::vector<PreTokenizer> steps;
    for (const auto& item : list->as_array()) {
      TOVA_TRY(PreTokenizer p, build_pre_tokenizer(item));
      steps.push_back(std::move(p));
    }
    return PreTokenizer([steps](std::vector<AlignedText> pieces) -> Result<std::vector<AlignedText>> {
      for (const auto& step : steps) {
        TOVA_TRY(pieces, step(std::move(pieces)));
      }
      return pieces;
    });
  }
  return err("unsupported pre_tokenizer type `" + type + "`");
}

}  // namespace tova::tokenizer::detail
