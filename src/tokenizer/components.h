#pragma once

// The parts a tokenizer file is built of, each made from its JSON description.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "tokenizer/text.h"

namespace tova::tokenizer::detail {

// Reading a component's members: absent (or null where a default applies) gives the default; a
// member of the wrong type is an error naming it.
Result<std::string> string_member(const json::Object& o, std::string_view key, std::string_view fallback);
Result<bool> bool_member(const json::Object& o, std::string_view key, bool fallback);
Result<std::optional<std::uint64_t>> uint_member(const json::Object& o, std::string_view key);
Result<const json::Object*> object_of(const json::Value& v, std::string_view what);
Result<std::string> type_of(const json::Object& o, std::string_view what);
// {"String": "..."} or {"Regex": "..."}
Result<Pattern> pattern_member(const json::Object& o, std::string_view key);

using Normalizer = std::function<Result<AlignedText>(AlignedText)>;
Result<Normalizer> build_normalizer(const json::Value& v);

using PreTokenizer = std::function<Result<std::vector<AlignedText>>(std::vector<AlignedText>)>;
Result<PreTokenizer> build_pre_tokenizer(const json::Value& v);

// Token texts to ids, looked up by a view of the text: a lookup per word must not copy the word.
struct TokenTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using Vocabulary = std::unordered_map<std::string, std::uint32_t, TokenTextHash, std::equal_to<>>;

struct Token {
  std::uint32_t id = 0;
  std::size_t start = 0;  // bytes of the piece
  std::size_t end = 0;
};

class Model {
 public:
  virtual ~Model() = default;
  virtual Result<std::vector<Token>> tokenize(std::string_view piece) const = 0;
  // Appends the piece's tokens to `out`: the encoding's loop, which reuses one list for every piece.
  virtual Status<> tokenize_into(std::string_view piece, std::vector<Token>& out) const;
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::size_t vocab_size() const { return vocab_.size(); }

 protected:
  Vocabulary vocab_;
};

Result<std::unique_ptr<Model>> build_model(const json::Value& v);

}  // namespace tova::tokenizer::detail
