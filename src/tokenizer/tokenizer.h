#pragma once

// A reader of the `tokenizer.json` format: it loads the file's normaliser, pre-tokeniser, model and
// added tokens and encodes text into token ids with byte offsets into that text. Truncation,
// padding and post-processing are never applied, whatever the file says; the decoder is not used.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace tova::tokenizer {

struct Encoding {
  std::vector<std::uint32_t> ids;
  // Per token: [start, end) in bytes of the text given to `encode`.
  std::vector<std::pair<std::size_t, std::size_t>> offsets;
};

struct TokenizerData;

class Tokenizer {
 public:
  explicit Tokenizer(std::unique_ptr<TokenizerData> data);
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Added tokens first, then the model's vocabulary.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  // The vocabulary plus the added tokens whose text is not in it.
  std::size_t vocab_size_with_added() const;
  // Without special tokens (no post-processing). Fails on text that is not UTF-8 or that the
  // model cannot represent (no unknown token).
  Result<Encoding> encode(std::string_view text) const;

 private:
  std::unique_ptr<TokenizerData> data_;
};

Result<Tokenizer> load_tokenizer(std::string_view json_text);
Result<Tokenizer> load_tokenizer_file(const std::filesystem::path& path);

}  // namespace tova::tokenizer
