#include <unicode/normalizer2.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "tokenizer/components.h"

namespace tova::tokenizer::detail {
namespace {

// Normalises text one segment at a time (segments start where the form has a boundary), so each
// segment's output maps back to that segment's original bytes, also where lengths change.
Result<Normalizer> unicode_form(const char* name, UNormalization2Mode mode) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* form = icu::Normalizer2::getInstance(nullptr, name, mode, status);
  if (U_FAILURE(status) || form == nullptr) return err(std::string("Unicode normalisation unavailable: ") + u_errorName(status));
  return Normalizer([form](AlignedText in) -> Result<AlignedText> {
    AlignedText out;
    icu::UnicodeString segment;
    Span from{};
    bool open = false;
    auto flush = [&]() -> Status<> {
      if (!open) return ok_status();
      UErrorCode st = U_ZERO_ERROR;
      icu::UnicodeString done = form->normalize(segment, st);
      if (U_FAILURE(st)) return err(std::string("Unicode normalisation failed: ") + u_errorName(st));
      std::string bytes;
      done.toUTF8String(bytes);
      out.push_bytes(bytes, from);
      segment.remove();
      open = false;
      return ok_status();
    };
    Status<> failed = ok_status();
    for_each_char(in, [&](char32_t c, std::size_t, std::size_t, Span src) {
      if (!failed.ok()) return;
      if (open && form->hasBoundaryBefore(static_cast<UChar32>(c))) failed = flush();
      if (!open) {
        from = src;
        open = true;
      } else {
        from.start = std::min(from.start, src.start);
        from.end = std::max(from.end, src.end);
      }
      segment.append(static_cast<UChar32>(c));
    });
    if (failed.ok()) failed = flush();
    if (!failed.ok()) return err(std::move(failed).error());
    return out;
  });
}

void lower_into(AlignedText& out, char32_t c, Span src) {
  icu::UnicodeString s(static_cast<UChar32>(c));
  s.toLower(icu::Locale::getRoot());
  for (int32_t k = 0; k < s.length();) {
    UChar32 l = s.char32At(k);
    out.push(static_cast<char32_t>(l), src);
    k += U16_LENGTH(l);
  }
}

AlignedText lowercase(const AlignedText& in) {
  AlignedText out;
  for_each_char(in, [&](char32_t c, std::size_t, std::size_t, Span src) { lower_into(out, c, src); });
  return out;
}

AlignedText keep_chars(const AlignedText& in, bool (*drop)(char32_t)) {
  AlignedText out;
  for_each_char(in, [&](char32_t c, std::size_t b, std::size_t e, Span) {
    if (!drop(c)) {
      out.text.append(in.text, b, e - b);
      out.align.insert(out.align.end(), in.align.begin() + static_cast<std::ptrdiff_t>(b),
                       in.align.begin() + static_cast<std::ptrdiff_t>(e));
    }
  });
  return out;
}

AlignedText strip(const AlignedText& in, bool left, bool right) {
  std::size_t b = 0, e = in.size();
  if (left) {
    std::size_t i = 0;
    while (i < in.size()) {
      if (!is_white_space(next_code_point(in.text, i))) break;
      b = i;
    }
  }
  if (right) {
    std::size_t i = b;
    std::size_t last_non_space = b;
    while (i < in.size()) {
      char32_t c = next_code_point(in.text, i);
      if (!is_white_space(c)) last_non_space = i;
    }
    e = last_non_space;
  }
  return in.slice(b, std::max(b, e));
}

bool is_bert_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CN_MASK | U_GC_CO_MASK)) != 0;
}

bool is_bert_whitespace(char32_t c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_ZS_MASK) != 0;
}

bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

Result<Normalizer> bert_normalizer(const json::Object& o) {
  TOVA_TRY(bool clean_text, bool_member(o, "clean_text", true));
  TOVA_TRY(bool chinese, bool_member(o, "handle_chinese_chars", true));
  TOVA_TRY(bool lower, bool_member(o, "lowercase", true));
  TOVA_TRY(bool accents, bool_member(o, "strip_accents", lower));
  TOVA_TRY(Normalizer nfd, unicode_form("nfc", UNORM2_DECOMPOSE));
  return Normalizer([=](AlignedText in) -> Result<AlignedText> {
    AlignedText t;
    for_each_char(in, [&](char32_t c, std::size_t, std::size_t, Span src) {
      if (clean_text) {
        if (c == 0 || c == 0xFFFD || is_bert_control(c)) return;
        if (is_bert_whitespace(c)) c = ' ';
      }
      if (chinese && is_cjk(c)) {
        t.push(' ', src);
        t.push(c, src);
        t.push(' ', src);
      } else {
        t.push(c, src);
      }
    });
    if (accents) {
      TOVA_TRY(t, nfd(std::move(t)));
      t = keep_chars(t, is_nonspacing_mark);
    }
    if (lower) t = lowercase(t);
    return t;
  });
}

Result<Normalizer> replace_normalizer(const json::Object& o) {
  TOVA_TRY(Pattern pattern, pattern_member(o, "pattern"));
  const json::Value* content = o.find("content");
  if (content == nullptr || !content->is_string()) return err("Replace needs a string `content`");
  std::string with = content->as_string();
  return Normalizer([pattern, with](AlignedText in) -> Result<AlignedText> {
    TOVA_TRY(auto matches, pattern.find_all(in.text));
    AlignedText out;
    std::size_t pos = 0;
    for (auto [b, e] : matches) {
      out.text.append(in.text, pos, b - pos);
      out.align.insert(out.align.end(), in.align.begin() + static_cast<std::ptrdiff_t>(pos),
                       in.align.begin() + static_cast<std::ptrdiff_t>(b));
      out.push_bytes(with, in.original(b, e));
      pos = e;
    }
    out.text.append(in.text, pos, std::string::npos);
    out.align.insert(out.align.end(), in.align.begin() + static_cast<std::ptrdiff_t>(pos), in.align.end());
    return out;
  });
}

}  // namespace

Result<Normalizer> build_normalizer(const json::Value& v) {
  TOVA_TRY(const json::Object* o, object_of(v, "normalizer"));
  TOVA_TRY(std::string type, type_of(*o, "normalizer"));
  if (type == "NFC") return unicode_form("nfc", UNORM2_COMPOSE);
  if (type == "NFD") return unicode_form("nfc", UNORM2_DECOMPOSE);
  if (type == "NFKC") return unicode_form("nfkc", UNORM2_COMPOSE);
  if (type == "NFKD") return unicode_form("nfkc", UNORM2_DECOMPOSE);
  if (type == "Lowercase") return Normalizer([](AlignedText in) -> Result<AlignedText> { return lowercase(in); });
  if (type == "Strip") {
    TOVA_TRY(bool left, bool_member(*o, "strip_left", true));
    TOVA_TRY(bool right, bool_member(*o, "strip_right", true));
    return Normalizer([=](AlignedText in) -> Result<AlignedText> { return strip(in, left, right); });
  }
  if (type == "StripAccents")
    return Normalizer([](AlignedText in) -> Result<AlignedText> { return keep_chars(in, is_mark); });
  if (type == "Replace") return replace_normalizer(*o);
  if (type == "Prepend") {
    TOVA_TRY(std::string prefix, string_member(*o, "prepend", ""));
    return Normalizer([prefix](AlignedText in) -> Result<AlignedText> {
      if (in.empty() || prefix.empty()) return in;
      std::size_t i = 0;
      next_code_point(in.text, i);
      AlignedText out;
      out.push_bytes(prefix, in.original(0, i));
      out.text += in.text;
      out.align.insert(out.align.end(), in.align.begin(), in.align.end());
      return out;
    });
  }
  if (type == "BertNormalizer") return bert_normalizer(*o);
  if (type == "Sequence") {
    const json::Value* list = o->find("normalizers");
    if (list == nullptr || !list->is_array()) return err("Sequence normalizer needs `normalizers`");
    std::vector<Normalizer> steps;
    for (const auto& item : list->as_array()) {
      TOVA_TRY(Normalizer n, build_normalizer(item));
      steps.push_back(std::move(n));
    }
    return Normalizer([steps](AlignedText in) -> Result<AlignedText> {
      for (const auto& step : steps) {
        TOVA_TRY(in, step(std::move(in)));
      }
      return in;
    });
  }
  return err("unsupported normalizer type `" + type + "`");
}

}  // namespace tova::tokenizer::detail
