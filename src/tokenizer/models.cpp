/*
 * Turns one piece of text into vocabulary ids with byte ranges, by one of four algorithms chosen
 * from the `type` member. build_model hands the JSON object to the chosen class's `make`, which
 * checks the members and loads the vocabulary before anything that looks tokens up in it. After
 * that the model is only read: tokenize is const and keeps its working state in locals. Text
 * outside the vocabulary goes to the unknown token, or first to byte tokens where BPE and Unigram
 * enable them; with neither available, the piece fails.
 */
#include <fmt/format.h>

#include <limits>
#include <map>
#include <queue>

#include "tokenizer/components.h"

namespace tova::tokenizer::detail {
namespace {

constexpr const char* kNoUnknown = "a part of the text is not in the vocabulary and the model has no unknown token";

// Ids are taken from the file as they stand, with no demand that they be dense or start at 0. The
// range check comes before the cast, which would otherwise wrap: 4294967296 would become id 0.
Result<Vocabulary> vocab_object(const json::Object& o) {
  const json::Value* v = o.find("vocab");
  if (v == nullptr || !v->is_object()) return err("the model needs a `vocab` object");
  Vocabulary out;
  for (const auto& [token, id] : v->as_object()) {
    if (!id.is_uint() || id.as_uint() > std::numeric_limits<std::uint32_t>::max())
      return err("the vocabulary id of a token is not a 32-bit unsigned integer");
    out.emplace(token, static_cast<std::uint32_t>(id.as_uint()));
  }
  return out;
}

// The id of the model's unknown token, when it names one in the vocabulary.
Result<std::optional<std::uint32_t>> unknown_id(const json::Object& o, const Vocabulary& vocab,
                                                std::string_view fallback) {
  // An absent or null `unk_token` takes the fallback, and an empty result means the model has no
  // unknown token. With the fallback "[UNK]", a vocabulary lacking that token therefore fails to
  // build unless the file names another or gives "".
  TOVA_TRY(std::string unk, string_member(o, "unk_token", fallback));
  if (unk.empty()) return std::optional<std::uint32_t>{};
  auto it = vocab.find(unk);
  if (it == vocab.end()) return err("the unknown token `" + unk + "` is not in the vocabulary");
  return std::optional<std::uint32_t>{it->second};
}

// Byte offset of each character, then the total length, so character k spans [out[k], out[k + 1])
// and the list has one entry more than there are characters. "aé" gives {0, 1, 3}; an empty text
// gives {0}. The models cut only at these offsets, except when falling back to bytes.
std::vector<std::size_t> char_starts(std::string_view s) {
  std::vector<std::size_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    out.push_back(i);
    next_code_point(s, i);
  }
  out.push_back(s.size());
  return out;
}

// The ids of "<0xXX>" for each byte of `bytes`, or nothing when one is missing.
template <typename Lookup>
std::optional<std::vector<std::uint32_t>> byte_tokens(std::string_view bytes, const Lookup& lookup) {
  std::vector<std::uint32_t> ids;
  for (char ch : bytes) {
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise be formatted as a
    // negative number. "é" is looked up as "<0xC3>" and then "<0xA9>".
    auto id = lookup(fmt::format("<0x{:02X}>", static_cast<unsigned char>(ch)));
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

// Looks up the whole piece with no splitting. An empty piece is looked up too, so it gives a token
// or an error, not an empty list.
class WordLevel final : public Model {
 public:
  static Result<std::unique_ptr<Model>> make(const json::Object& o) {
    auto m = std::make_unique<WordLevel>();
    TOVA_TRY(m->vocab_, vocab_object(o));
    TOVA_TRY(m->unk_, unknown_id(o, m->vocab_, ""));
    return std::unique_ptr<Model>(std::move(m));
  }
  // Both methods are overridden because the base tokenize_into calls tokenize, which here calls
  // back into tokenize_into.
  Result<std::vector<Token>> tokenize(std::string_view piece) const override {
    std::vector<Token> out;
    TOVA_CHECK(tokenize_into(piece, out));
    return out;
  }
  // A whole word is one token: no list of its own.
  Status<> tokenize_into(std::string_view piece, std::vector<Token>& out) const override {
    auto id = token_to_id(piece);
    if (!id) id = unk_;
    if (!id) return err(kNoUnknown);
    out.push_back({*id, 0, piece.size()});
    return ok_status();
  }

 private:
  std::optional<std::uint32_t> unk_;
};

// Greedy longest match from the left. With "un" and "##able" in the vocabulary, "unable" tries
// ever shorter prefixes down to "un" [0, 2), then finds "##able" for [2, 6).
class WordPiece final : public Model {
 public:
  static Result<std::unique_ptr<Model>> make(const json::Object& o) {
    auto m = std::make_unique<WordPiece>();
    TOVA_TRY(m->vocab_, vocab_object(o));
    TOVA_TRY(m->unk_, unknown_id(o, m->vocab_, "[UNK]"));
    TOVA_TRY(m->prefix_, string_member(o, "continuing_subword_prefix", "##"));
    TOVA_TRY(auto max_chars, uint_member(o, "max_input_chars_per_word"));
    m->max_chars_ = max_chars.value_or(100);
    return std::unique_ptr<Model>(std::move(m));
  }
  Result<std::vector<Token>> tokenize(std::string_view piece) const override {
    auto starts = char_starts(piece);
    std::vector<Token> out;
    // The limit counts characters, not bytes, and the last entry of `starts` is the end, hence the
    // - 1. A word of exactly max_chars_ is still split; one character more makes it unknown
    // without a search.
    bool bad = starts.size() - 1 > max_chars_;
    for (std::size_t s = 0; !bad && s + 1 < starts.size();) {
      bool found = false;
      for (std::size_t e = starts.size() - 1; e > s; --e) {
        std::string sub(piece.substr(starts[s], starts[e] - starts[s]));
        // The prefix exists only in the vocabulary's spelling. Offsets are taken from `starts`, so
        // a token's range never counts it.
        if (s > 0) sub.insert(0, prefix_);
        if (auto id = token_to_id(sub)) {
          out.push_back({*id, starts[s], starts[e]});
          s = e;
          found = true;
          break;
        }
      }
      // There is no backtracking: if nothing matches at this position, the tokens already found
      // are dropped and the whole word becomes one unknown token.
      if (!found) bad = true;
    }
    if (!bad) return out;
    if (!unk_) return err(kNoUnknown);
    return std::vector<Token>{{*unk_, 0, piece.size()}};
  }

 private:
  std::optional<std::uint32_t> unk_;
  std::string prefix_;
  std::uint64_t max_chars_ = 100;
};

// Starts from single characters and repeatedly joins the neighbouring pair whose merge stands
// earliest in the file. A linked list of symbols holds the current split, and a heap holds the
// candidate pairs.
class Bpe final : public Model {
 public:
  static Result<std::unique_ptr<Model>> make(const json::Object& o) {
    auto m = std::make_unique<Bpe>();
    TOVA_TRY(m->vocab_, vocab_object(o));
    TOVA_TRY(m->unk_, unknown_id(o, m->vocab_, ""));
    TOVA_TRY(m->prefix_, string_member(o, "continuing_subword_prefix", ""));
    TOVA_TRY(m->suffix_, string_member(o, "end_of_word_suffix", ""));
    TOVA_TRY(m->fuse_unk_, bool_member(o, "fuse_unk", false));
    TOVA_TRY(m->byte_fallback_, bool_member(o, "byte_fallback", false));
    TOVA_TRY(m->ignore_merges_, bool_member(o, "ignore_merges", false));
    if (const json::Value* d = o.find("dropout"); d != nullptr && !d->is_null()) {
      if (!d->is_number()) return err("`dropout` must be a number");
      double p = d->is_float() ? d->as_float() : static_cast<double>(d->is_uint() ? d->as_uint() : 0);
      // Dropout makes encoding random; only its "off" values give the same ids every time.
      if (p != 0.0 && p != 1.0) return err("BPE dropout is not supported");
    }
    // Merges come after the vocabulary and the prefix, since each one is resolved to ids here and
    // `joined` depends on prefix_.
    const json::Value* merges = o.find("merges");
    if (merges == nullptr || !merges->is_array()) return err("the BPE model needs a `merges` array");
    std::uint32_t rank = 0;
    for (const auto& mv : merges->as_array()) {
      std::string a, b;
      // The string form must hold exactly one space, so a token that itself contains a space can
      // only be given in the array form.
      if (mv.is_string()) {
        const std::string& s = mv.as_string();
        auto space = s.find(' ');
        if (space == std::string::npos || s.find(' ', space + 1) != std::string::npos)
          return err("a BPE merge must be two tokens separated by one space");
        a = s.substr(0, space);
        b = s.substr(space + 1);
      } else if (mv.is_array() && mv.as_array().size() == 2 && mv.as_array()[0].is_string() && mv.as_array()[1].is_string()) {
        a = mv.as_array()[0].as_string();
        b = mv.as_array()[1].as_string();
      } else {
        return err("a BPE merge must be \"a b\" or [\"a\", \"b\"]");
      }
      auto ia = m->vocab_.find(a), ib = m->vocab_.find(b);
      if (ia == m->vocab_.end() || ib == m->vocab_.end()) return err("a BPE merge names a token missing from the vocabulary");
      // The right part loses its continuation prefix, as it no longer starts a subword: with "##",
      // "un" and "##able" make "unable", while "##a" and "##b" make "##ab".
      std::string joined = a + (!m->prefix_.empty() && b.rfind(m->prefix_, 0) == 0 ? b.substr(m->prefix_.size()) : b);
      auto ij = m->vocab_.find(joined);
      if (ij == m->vocab_.end()) return err("a BPE merge makes a token missing from the vocabulary");
      // The rank is the position in the list, and a lower one is applied first. For a repeated
      // pair emplace keeps the first entry; the rank still advances, which leaves the order of the
      // others unchanged.
      m->merges_.emplace(std::pair{ia->second, ib->second}, std::pair{rank++, ij->second});
    }
    return std::unique_ptr<Model>(std::move(m));
  }

  Result<std::vector<Token>> tokenize(std::string_view piece) const override {
    // The piece is looked up bare, without prefix or suffix. If it is not a token, the ordinary
    // merging below still runs.
    if (ignore_merges_)
      if (auto id = token_to_id(piece)) return std::vector<Token>{{*id, 0, piece.size()}};
    // One node of the split: `b` and `e` are byte offsets in the piece, `prev` and `next` are
    // indexes into `syms`, with -1 at the ends. A merged-away node stays in place with `alive`
    // false, so indexes held by the heap remain valid.
    struct Symbol {
      std::uint32_t id;
      std::size_t b, e;
      long prev, next;
      bool alive = true;
      bool unknown = false;
    };
    std::vector<Symbol> syms;
    auto starts = char_starts(piece);
    for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
      std::size_t b = starts[k], e = starts[k + 1];
      std::string s(piece.substr(b, e - b));
      if (k > 0) s.insert(0, prefix_);
      // `k + 2 == starts.size()` marks the last character, because `starts` also holds the end. A
      // one-character piece gets the suffix but no prefix.
      if (k + 2 == starts.size()) s += suffix_;
      if (auto id = token_to_id(s)) {
        syms.push_back({*id, b, e, 0, 0});
        continue;
      }
      if (byte_fallback_) {
        if (auto ids = byte_tokens(piece.substr(b, e - b), [this](const std::string& t) { return token_to_id(t); })) {
          // Each byte becomes its own symbol with a one-byte range, so merges can still join bytes
          // with each other or with their neighbours.
          for (std::size_t j = 0; j < ids->size(); ++j) syms.push_back({(*ids)[j], b + j, b + j + 1, 0, 0});
          continue;
        }
      }
      if (!unk_) return err(kNoUnknown);
      // Fusing widens the previous unknown symbol instead of adding another, so two unknown
      // characters in a row give one token over both. A known character or byte tokens in between
      // end the run.
      if (fuse_unk_ && !syms.empty() && syms.back().unknown)
        syms.back().e = e;
      else
        syms.push_back({*unk_, b, e, 0, 0, true, true});
    }
    // Links are set only now, because byte tokens and fusing make the number of symbols differ
    // from the number of characters.
    for (std::size_t k = 0; k < syms.size(); ++k) {
      syms[k].prev = static_cast<long>(k) - 1;
      syms[k].next = k + 1 < syms.size() ? static_cast<long>(k + 1) : -1;
    }
    // Lowest rank first, leftmost among equals; stale entries are skipped when popped.
    using Entry = std::tuple<std::uint32_t, long, std::uint32_t, std::uint32_t, std::uint32_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
    // Queues the pair made of `left` and its current right neighbour, if a merge exists for it.
    // The ids are stored in the entry so that a later change of either symbol can be noticed.
    auto consider = [&](long left) {
      if (left < 0 || syms[static_cast<std::size_t>(left)].next < 0) return;
      const Symbol& l = syms[static_cast<std::size_t>(left)];
      const Symbol& r = syms[static_cast<std::size_t>(l.next)];
      auto it = merges_.find({l.id, r.id});
      if (it != merges_.end()) heap.emplace(it->second.first, left, l.id, r.id, it->second.second);
    };
    for (std::size_t k = 0; k < syms.size(); ++k) consider(static_cast<long>(k));
    while (!heap.empty()) {
      auto [rank, left, lid, rid, joined] = heap.top();
      heap.pop();
      Symbol& l = syms[static_cast<std::size_t>(left)];
      // A merge does not remove the entries it outdates. With merges "a b" then "b c" on "abc",
      // joining the first pair kills the symbol of "b", so the queued entry for "b c" is dropped
      // here. Comparing ids is enough, as they alone decide the merge.
      if (!l.alive || l.id != lid || l.next < 0) continue;
      Symbol& r = syms[static_cast<std::size_t>(l.next)];
      if (r.id != rid) continue;
      // The left node takes over the joined token and the right node's range, then the right node
      // is unlinked. `syms` no longer grows at this point, so the references stay valid.
      l.id = joined;
      l.e = r.e;
      l.unknown = false;
      r.alive = false;
      l.next = r.next;
      if (r.next >= 0) syms[static_cast<std::size_t>(r.next)].prev = left;
      // Only the pairs on either side of the new symbol have changed. If "ab c" is also a merge,
      // joining "a" and "b" queues it here, and the next round can give "abc".
      consider(l.prev);
      consider(left);
    }
    std::vector<Token> out;
    // Merging always keeps the left node, so index order is still text order.
    for (const auto& s : syms)
      if (s.alive) out.push_back({s.id, s.b, s.e});
    return out;
  }

 private:
  struct PairHash {
    std::size_t operator()(const std::pair<std::uint32_t, std::uint32_t>& p) const {
      // Packs both 32-bit ids into one 64-bit value, so different pairs give different inputs to
      // the hash, and (1, 2) differs from (2, 1).
      return std::hash<std::uint64_t>()((static_cast<std::uint64_t>(p.first) << 32) | p.second);
    }
  };
  // Pair of left and right id to the pair of rank and joined id.
  std::unordered_map<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::uint32_t, std::uint32_t>, PairHash> merges_;
  std::optional<std::uint32_t> unk_;
  std::string prefix_, suffix_;
  bool fuse_unk_ = false, byte_fallback_ = false, ignore_merges_ = false;
};

// Picks the split whose token scores have the highest sum, by dynamic programming over character
// boundaries.
class Unigram final : public Model {
 public:
  static Result<std::unique_ptr<Model>> make(const json::Object& o) {
    auto m = std::make_unique<Unigram>();
    const json::Value* v = o.find("vocab");
    if (v == nullptr || !v->is_array()) return err("the Unigram model needs a `vocab` array");
    double min_score = 0;
    for (const auto& entry : v->as_array()) {
      if (!entry.is_array() || entry.as_array().size() != 2 || !entry.as_array()[0].is_string() ||
          !entry.as_array()[1].is_number())
        return err("a Unigram vocabulary entry must be [token, score]");
      const auto& e = entry.as_array();
      double score = e[1].is_float() ? e[1].as_float()
                     : e[1].is_uint() ? static_cast<double>(e[1].as_uint())
                                      : static_cast<double>(e[1].as_neg_int());
      // The id is the entry's index in the array. A repeated token still takes up an index, so
      // later ids do not shift, but the text keeps its first id.
      auto id = static_cast<std::uint32_t>(m->scores_.size());
      m->scores_.push_back(score);
      m->vocab_.emplace(e[0].as_string(), id);
      m->max_len_ = std::max(m->max_len_, e[0].as_string().size());
      // The first score replaces the initial 0, which would otherwise stay the minimum when all
      // scores are positive.
      min_score = m->scores_.size() == 1 ? score : std::min(min_score, score);
    }
    // An unknown character costs more than any single token: with scores -2 and -5 it gets -15.
    m->unk_score_ = min_score - 10.0;
    TOVA_TRY(auto unk, uint_member(o, "unk_id"));
    if (unk) {
      if (*unk >= m->scores_.size()) return err("`unk_id` is outside the vocabulary");
      m->unk_ = static_cast<std::uint32_t>(*unk);
    }
    TOVA_TRY(m->byte_fallback_, bool_member(o, "byte_fallback", false));
    return std::unique_ptr<Model>(std::move(m));
  }

  Result<std::vector<Token>> tokenize(std::string_view piece) const override {
    auto starts = char_starts(piece);
    std::size_t n = starts.size();
    constexpr double kNone = -std::numeric_limits<double>::infinity();
    // The best way found to reach one boundary: the sum so far, the boundary it came from, and the
    // token between them.
    struct Best {
      double score = kNone;
      std::size_t from = 0;  // index into starts
      std::optional<std::uint32_t> id;  // nothing: an unknown character
    };
    std::vector<Best> best(n);
    best[0].score = 0;
    for (std::size_t s = 0; s + 1 < n; ++s) {
      if (best[s].score == kNone) continue;
      bool single = false;
      // max_len_ is in bytes, as are the offsets, and stops the search once no vocabulary token
      // could be that long.
      for (std::size_t e = s + 1; e < n && starts[e] - starts[s] <= max_len_; ++e) {
        auto id = token_to_id(piece.substr(starts[s], starts[e] - starts[s]));
        if (!id) continue;
        if (e == s + 1) single = true;
        double score = best[s].score + scores_[*id];
        // The comparison is strict, so on a tie the earlier start stays, which means the longer
        // last token.
        if (score > best[e].score) best[e] = {score, s, id};
      }
      // A character that is no token by itself can still be stepped over as unknown, so the
      // boundary after it is reachable and the text can always be crossed to its end.
      if (!single) {
        double score = best[s].score + unk_score_;
        if (score > best[s + 1].score) best[s + 1] = {score, s, std::nullopt};
      }
    }
    std::vector<Best> path;
    // Follows `from` back from the end, so the path comes out reversed and is read from its back
    // below. For an empty piece the path is empty and so is the result.
    for (std::size_t e = n - 1; e > 0; e = best[e].from) path.push_back(best[e]);
    std::vector<Token> out;
    bool last_unknown = false;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      std::size_t b = starts[it->from];
      // A path step records only its start; its end is the start of the next step, or the end of
      // the piece for the last one.
      std::size_t e = starts[std::next(it) == path.rend() ? n - 1 : std::next(it)->from];
      if (it->id) {
        out.push_back({*it->id, b, e});
        last_unknown = false;
        continue;
      }
      if (byte_fallback_) {
        if (auto ids = byte_tokens(piece.substr(b, e - b), [this](const std::string& t) { return token_to_id(t); })) {
          for (std::size_t j = 0; j < ids->size(); ++j) out.push_back({(*ids)[j], b + j, b + j + 1});
          last_unknown = false;
          continue;
        }
      }
      if (!unk_) return err(kNoUnknown);
      // Unknown characters in a row become one token here without any setting, unlike in Bpe,
      // where `fuse_unk` decides.
      if (last_unknown)
        out.back().end = e;
      else
        out.push_back({*unk_, b, e});
      last_unknown = true;
    }
    return out;
  }

 private:
  // Indexed by token id; vocab_ gives the id for a text.
  std::vector<double> scores_;
  std::size_t max_len_ = 0;
  double unk_score_ = 0;
  std::optional<std::uint32_t> unk_;
  bool byte_fallback_ = false;
};

}  // namespace

// The type must match exactly, including case; there is no default model.
Result<std::unique_ptr<Model>> build_model(const json::Value& v) {
  TOVA_TRY(const json::Object* o, object_of(v, "model"));
  TOVA_TRY(std::string type, type_of(*o, "model"));
  if (type == "WordLevel") return WordLevel::make(*o);
  if (type == "WordPiece") return WordPiece::make(*o);
  if (type == "BPE") return Bpe::make(*o);
  if (type == "Unigram") return Unigram::make(*o);
  return err("unsupported model type `" + type + "`");
}

}  // namespace tova::tokenizer::detail
