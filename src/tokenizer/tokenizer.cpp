#include "tokenizer/tokenizer.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "core/fs_util.h"
#include "core/json.h"
#include "core/text_util.h"
#include "tokenizer/components.h"

namespace tova::tokenizer {

using detail::AlignedText;

namespace detail {

struct AddedToken {
  std::uint32_t id = 0;
  std::string content;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
};

// The added tokens matched on one form of the text (the original or the normalised one).
class AddedMatcher {
 public:
  void add(const AddedToken& t) {
    tokens_.push_back(t);
    by_first_byte_[static_cast<unsigned char>(t.content[0])].push_back(tokens_.size() - 1);
  }
  void finish() {
    for (auto& list : by_first_byte_)
      std::stable_sort(list.begin(), list.end(),
                       [&](std::size_t a, std::size_t b) { return tokens_[a].content.size() > tokens_[b].content.size(); });
  }
  bool empty() const { return tokens_.empty(); }

  struct Part {
    AlignedText text;
    std::optional<std::uint32_t> id;  // set: this part is an added token
  };

  // Cuts `t` at the leftmost, longest occurrences of the tokens. A text without any is passed on
  // whole, not copied: it is usually the whole request.
  std::vector<Part> split(AlignedText t) const {
    std::vector<Part> out;
    if (tokens_.empty()) {
      if (!t.empty()) out.push_back({std::move(t), std::nullopt});
      return out;
    }
    std::string_view s = t.text;
    std::size_t pos = 0;  // end of the last match
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t start = 0, end = 0;
      const AddedToken* hit = match_at(s, i);
      if (hit == nullptr) {
        next_char(s, i);
        continue;
      }
      start = i;
      end = i + hit->content.size();
      if (hit->lstrip)
        while (start > pos) {
          std::size_t b = prev_char(s, start);
          std::size_t k = b;
          if (!is_white_space(next_code_point(s, k))) break;
          start = b;
        }
      if (hit->rstrip)
        while (end < s.size()) {
          std::size_t k = end;
          if (!is_white_space(next_code_point(s, k))) break;
          end = k;
        }
      if (start > pos) out.push_back({t.slice(pos, start), std::nullopt});
      out.push_back({t.slice(start, end), hit->id});
      pos = i = end;
    }
    if (pos == 0) {  // no token matched
      if (!t.empty()) out.push_back({std::move(t), std::nullopt});
    } else if (pos < s.size()) {
      out.push_back({t.slice(pos, s.size()), std::nullopt});
    }
    return out;
  }

 private:
  static void next_char(std::string_view s, std::size_t& i) { next_code_point(s, i); }
  static std::size_t prev_char(std::string_view s, std::size_t i) {
    do {
      --i;
    } while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80);
    return i;
  }
  const AddedToken* match_at(std::string_view s, std::size_t i) const {
    for (std::size_t k : by_first_byte_[static_cast<unsigned char>(s[i])]) {
      const AddedToken& t = tokens_[k];
      if (s.compare(i, t.content.size(), t.content) != 0) continue;
      if (t.single_word) {
        std::size_t e = i + t.content.size();
        if (i > 0) {
          std::size_t b = prev_char(s, i);
          if (is_word_char(next_code_point(s, b))) continue;
        }
        if (e < s.size() && is_word_char(next_code_point(s, e))) continue;
      }
      return &t;
    }
    return nullptr;
  }

  std::vector<AddedToken> tokens_;
  std::array<std::vector<std::size_t>, 256> by_first_byte_;
};

Result<std::vector<AddedToken>> read_added_tokens(const json::Object& root) {
  std::vector<AddedToken> out;
  const json::Value* list = root.find("added_tokens");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return err("`added_tokens` must be an array");
  for (const auto& item : list->as_array()) {
    TOVA_TRY(const json::Object* o, object_of(item, "an added token"));
    AddedToken t;
    TOVA_TRY(auto id, uint_member(*o, "id"));
    if (!id || *id > std::numeric_limits<std::uint32_t>::max()) return err("an added token needs a 32-bit `id`");
    t.id = static_cast<std::uint32_t>(*id);
    TOVA_TRY(t.content, string_member(*o, "content", ""));
    if (t.content.empty()) return err("an added token needs a non-empty `content`");
    TOVA_TRY(bool special, bool_member(*o, "special", false));
    TOVA_TRY(t.single_word, bool_member(*o, "single_word", false));
    TOVA_TRY(t.lstrip, bool_member(*o, "lstrip", false));
    TOVA_TRY(t.rstrip, bool_member(*o, "rstrip", false));
    TOVA_TRY(t.normalized, bool_member(*o, "normalized", !special));
    out.push_back(std::move(t));
  }
  return out;
}

Status<> check_post_processor(const json::Value* v) {
  if (v == nullptr || v->is_null()) return ok_status();
  TOVA_TRY(const json::Object* o, object_of(*v, "post_processor"));
  TOVA_TRY(std::string type, type_of(*o, "post_processor"));
  static const char* const known[] = {"TemplateProcessing", "BertProcessing", "RobertaProcessing", "ByteLevel", "Sequence"};
  for (const char* k : known)
    if (type == k) return ok_status();
  return err("unsupported post_processor type `" + type + "`");
}

}  // namespace detail

struct TokenizerData {
  std::optional<detail::Normalizer> normalizer;
  std::optional<detail::PreTokenizer> pre_tokenizer;
  std::unique_ptr<detail::Model> model;
  detail::AddedMatcher on_original;
  detail::AddedMatcher on_normalized;
  detail::Vocabulary added;
  std::size_t size_with_added = 0;
};

Tokenizer::Tokenizer(std::unique_ptr<TokenizerData> data) : data_(std::move(data)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto it = data_->added.find(token); it != data_->added.end()) return it->second;
  return data_->model->token_to_id(token);
}

std::size_t Tokenizer::vocab_size_with_added() const { return data_->size_with_added; }

Result<Encoding> Tokenizer::encode(std::string_view text) const {
  if (!detail::is_valid_utf8(text)) return err("the text is not valid UTF-8");
  if (text.size() > detail::kMaxAlignedBytes) return err("the text is too long to encode");
  Encoding out;
  std::vector<detail::Token> tokens;  // of one piece
  auto emit = [&](std::uint32_t id, detail::Span span) {
    out.ids.push_back(id);
    out.offsets.emplace_back(span.start, span.end);
  };
  for (auto& part : data_->on_original.split(detail::aligned_from_original(text, 0))) {
    if (part.id) {
      emit(*part.id, part.text.original(0, part.text.size()));
      continue;
    }
    AlignedText normalized = std::move(part.text);
    if (data_->normalizer) {
      TOVA_TRY(normalized, (*data_->normalizer)(std::move(normalized)));
    }
    for (auto& sub : data_->on_normalized.split(std::move(normalized))) {
      if (sub.id) {
        emit(*sub.id, sub.text.original(0, sub.text.size()));
        continue;
      }
      std::vector<AlignedText> pieces{std::move(sub.text)};
      if (data_->pre_tokenizer) {
        TOVA_TRY(pieces, (*data_->pre_tokenizer)(std::move(pieces)));
      }
      for (const auto& piece : pieces) {
        if (piece.empty()) continue;
        tokens.clear();
        TOVA_CHECK(data_->model->tokenize_into(piece.text, tokens));
        for (const auto& t : tokens) emit(t.id, piece.original(t.start, t.end));
      }
    }
  }
  return out;
}

Result<Tokenizer> load_tokenizer(std::string_view json_text) {
  auto parsed = json::parse(json_text);
  if (!parsed.ok()) return err("tokenizer file is not valid JSON: " + parsed.error().to_string());
  const json::Value& root = parsed.value();
  if (!root.is_object()) return err("tokenizer file must hold a JSON object");
  const json::Object& o = root.as_object();
  auto data = std::make_unique<TokenizerData>();
  auto fail = [](const std::string& message) { return err("tokenizer file: " + message); };

  const json::Value* model = o.find("model");
  if (model == nullptr) return fail("it has no `model`");
  auto built = detail::build_model(*model);
  if (!built.ok()) return fail(built.error());
  data->model = std::move(built).value();
  if (const json::Value* n = o.find("normalizer"); n != nullptr && !n->is_null()) {
    auto normalizer = detail::build_normalizer(*n);
    if (!normalizer.ok()) return fail(normalizer.error());
    data->normalizer = std::move(normalizer).value();
  }
  if (const json::Value* p = o.find("pre_tokenizer"); p != nullptr && !p->is_null()) {
    auto pre = detail::build_pre_tokenizer(*p);
    if (!pre.ok()) return fail(pre.error());
    data->pre_tokenizer = std::move(pre).value();
  }
  if (auto st = detail::check_post_processor(o.find("post_processor")); !st.ok()) return fail(st.error());

  auto added = detail::read_added_tokens(o);
  if (!added.ok()) return fail(added.error());
  std::unordered_set<std::string> extra;
  for (const auto& t : added.value()) {
    data->added[t.content] = t.id;
    if (!data->model->token_to_id(t.content)) extra.insert(t.content);
    (t.normalized && data->normalizer ? data->on_normalized : data->on_original).add(t);
  }
  data->on_original.finish();
  data->on_normalized.finish();
  data->size_with_added = data->model->vocab_size() + extra.size();
  return Tokenizer(std::move(data));
}

Result<Tokenizer> load_tokenizer_file(const std::filesystem::path& path) {
  // Real tokenizer files are a few megabytes; the bound only keeps a wrong file out of memory.
  constexpr std::size_t kMaxBytes = 512u << 20;
  auto bytes = read_file_bounded(path, kMaxBytes, true);
  if (!bytes.ok()) {
    const auto& e = bytes.error();
    if (e.kind == FileReadError::Kind::TooLarge) return err("tokenizer file is too large");
    if (e.kind == FileReadError::Kind::NotRegular) return err("tokenizer file is not a regular file");
    return err(std::string("tokenizer file cannot be read: ") + std::strerror(e.os_code));
  }
  return load_tokenizer(bytes.value());
}

}  // namespace tova::tokenizer
