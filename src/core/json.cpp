/*
 * Reads JSON text into ordered Value trees, writes them back, and converts single values to C++
 * types with descriptive errors. parse first tries PlainReader, a quick reader for ordinary texts;
 * when that gives up, parse_in_full reads the text again from the start through nlohmann's SAX
 * parser, whose events Builder turns into the tree. Writing goes through write_value, which uses
 * append_quoted for strings and keys and the shortest round-trip digits for floats. text_offset_of
 * finds where a value or key ends in a text that has already been parsed. The read functions share
 * one set of message builders, so their failures are worded alike.
 */
#include "core/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/text_util.h"

namespace tova::json {

// ---------------------------------------------------------------------------------------------
// Object

Object::Object(std::initializer_list<Member> members) {
  // Going through set means a key listed twice keeps its first position and takes the last value.
  for (const auto& m : members) set(m.first, m.second);
}

// Replaces a value in place, so the member keeps its position; only a new key goes to the end. The
// lookup is linear.
void Object::set(std::string key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return;
  }
  members_.emplace_back(std::move(key), std::move(value));
}

// Skips the search that set does, so the caller must already know the key is new. With a
// duplicate, find would keep returning the first one.
void Object::append(std::string key, Value value) {
  members_.emplace_back(std::move(key), std::move(value));
}

// Scans in member order and returns the first match. The pointer refers into the member vector, so
// adding or erasing members can invalidate it.
const Value* Object::find(std::string_view key) const {
  for (const auto& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

Value* Object::find(std::string_view key) {
  for (auto& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

bool Object::erase(std::string_view key) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->first == key) {
      // Later members move up by one, so order is kept but indexes and pointers taken earlier no
      // longer hold.
      members_.erase(it);
      return true;
    }
  }
  return false;
}

// Compares members in order, so {a, b} and {b, a} differ. The notes about repeated keys take no
// part.
bool Object::operator==(const Object& other) const { return members_ == other.members_; }

// Turns a member index into its place among the keys as written, repeats included. For
// {"a":1,"b":2,"a":3,"c":4} the members are a, b, c, and the repeat of a was noted with 2 members
// present. So c, at index 2, stands at place 3, while b stays at 1.
std::size_t Object::text_place(std::size_t index, bool last) const {
  // Repeats noted while at most `index` members existed stood before the member's first key.
  std::size_t place = index;
  for (const auto& r : repeats_)
    if (r.after <= index) ++place;
  // The value kept for a repeated key is the one written last. With last set, the loop runs on so
  // that the final repeat of this key decides the place.
  if (last && index < members_.size()) {
    for (std::size_t k = 0; k < repeats_.size(); ++k)
      if (repeats_[k].key == members_[index].first) place = repeat_text_place(k);
  }
  return place;
}

const Value* Value::get(std::string_view key) const {
  // A missing key and a value that is no object both give nullptr; a key holding JSON null gives a
  // pointer to that null value.
  if (!is_object()) return nullptr;
  return as_object().find(key);
}

// ---------------------------------------------------------------------------------------------
// Parsing

std::string ParseError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

// Line (1-based) and column (bytes into the line) after consuming `offset` bytes.
std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t offset) {
  // Offsets past the end count as the end, which keeps the scan inside the text.
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1, col = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return {line, col};
}

// Receives the SAX events and grows the tree under root_. stack_ holds pointers to the containers
// still open; they stay valid because a container gets no new element while a child of it is open.
// Returning false from an event stops the parser.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Builder(std::string_view text, const ParseOptions& options) : text_(text), options_(options) {}

  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t v) override { return put(Value(static_cast<long long>(v))); }
  // Non-negative integers arrive here and negative ones in number_integer, so each keeps the full
  // range of its 64-bit type.
  bool number_unsigned(number_unsigned_t v) override {
    return put(Value(static_cast<unsigned long long>(v)));
  }
  // Every number that is neither a 64-bit unsigned nor a signed integer comes here, with its text.
  bool number_float(number_float_t v, const string_t& text) override {
    if (!std::isfinite(v)) return fail_data("number out of range");
    // The writer puts kept text out unchanged, so 1.10 stays 1.10; without the option it comes
    // back as 1.1.
    if (options_.keep_number_text) return put(Value::number_with_text(static_cast<double>(v), text));
    return put(Value(static_cast<double>(v)));
  }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  bool binary(binary_t&) override { return fail_data("unexpected binary value"); }

  bool start_object(std::size_t) override {
    // The stack size is the current depth. With max_depth 2, [[1]] is read and [[[1]]] is refused.
    // PlainReader applies the same bound through its depth argument.
    if (stack_.size() >= options_.max_depth) return fail_data("recursion limit exceeded");
    Value* v = place(Value(Object{}));
    if (!v) return false;
    // No member is selected yet; key sets the slot before the first value of an object arrives.
    stack_.push_back(Frame{v, std::size_t(-1), nullptr});
    return true;
  }
  // Reserves the member with a null value and records its index in slot, so that place can fill it
  // when the value arrives.
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    Object& o = f.value->as_object();
    auto& members = const_cast<std::vector<Object::Member>&>(o.members());
    std::optional<std::size_t> seen;
    // A small object is scanned; once the index exists it replaces the scan.
    if (f.keys) {
      if (auto it = f.keys->find(k); it != f.keys->end()) seen = it->second;
    } else {
      for (std::size_t i = 0; i < members.size() && !seen; ++i)
        if (members[i].first == k) seen = i;
    }
    if (seen) {
      if (options_.duplicates == DuplicateKeys::Refuse) return fail_data(duplicate_field(k));
      // Noted with the number of members so far, which text_place needs to work out places in the
      // text. The value then goes into the first member's slot, so {"a":1,"b":2,"a":3} becomes a =
      // 3, b = 2.
      o.note_repeat(k, members.size());
      members[*seen].second = Value();
      f.slot = *seen;
      return true;
    }
    // Must come before the append, which moves the key away. The current size is the index the new
    // member will get.
    if (f.keys) f.keys->emplace(k, members.size());
    o.append(std::move(k), Value());
    f.slot = members.size() - 1;
    // Large objects (a vocabulary of tens of thousands of keys) get an index so that checking
    // each key for a repeat does not make parsing quadratic.
    if (!f.keys && members.size() >= kIndexedObjectSize) {
      // Built once, when the 64th member is added, from all the members so far; later keys are
      // added as they come.
      f.keys = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = 0; i < members.size(); ++i) f.keys->emplace(members[i].first, i);
    }
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (stack_.size() >= options_.max_depth) return fail_data("recursion limit exceeded");
    Value* v = place(Value(Array{}));
    if (!v) return false;
    stack_.push_back(Frame{v, std::size_t(-1), nullptr});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    // The first error wins, so a later report cannot replace it.
    if (error_) return false;
    ParseError e;
    std::string what = ex.what();
    // Running out of text gets its own category, apart from wrong text. The parser's wording is
    // searched because the reported position alone does not cover each such case.
    bool at_end = position > text_.size() ||
                  what.find("unexpected end of input") != std::string::npos;
    bool in_string = what.find("missing closing quote") != std::string::npos;
    // Must be tested before describe_syntax runs: the library's text for this also says "invalid
    // string", which would be reported as an invalid code point.
    if (what.find("control character") != std::string::npos) {
      e.category = ParseError::Category::Syntax;
      e.message = "control character (\\u0000-\\u001F) found while parsing a string";
    } else if (at_end || in_string) {
      // The stack still shows what was open when the text ran out, so the message can name the
      // innermost container.
      e.category = ParseError::Category::Eof;
      if (in_string)
        e.message = "EOF while parsing a string";
      else if (stack_.empty())
        e.message = "EOF while parsing a value";
      else if (stack_.back().value->is_object())
        e.message = "EOF while parsing an object";
      else
        e.message = "EOF while parsing a list";
      // An early end is reported at the end of the text, wherever the unfinished token began.
      position = text_.size();
    } else {
      e.category = ParseError::Category::Syntax;
      e.message = describe_syntax(what, last_token);
    }
    auto [line, col] = position_of(text_, position);
    e.line = line;
    e.column = col;
    error_ = std::move(e);
    return false;
  }

  // The outcome, read by parse_in_full afterwards: root_ counts only while error_ is empty.
  std::optional<ParseError> error_;
  Value root_;

 private:
  static constexpr std::size_t kIndexedObjectSize = 64;
  // An open container. slot is the member awaiting its value and is used for objects only.
  struct Frame {
    Value* value;
    std::size_t slot;
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> keys;  // only for large objects
  };

  // Maps the library's wording to this program's messages. The order matters: the specific string
  // errors contain "invalid string" too, so they must be tested before that general phrase.
  std::string describe_syntax(const std::string& what, const std::string& token) {
    if (what.find("invalid string: forbidden character after backslash") != std::string::npos)
      return "invalid escape";
    if (what.find("surrogate") != std::string::npos) return "lone leading surrogate in hex escape";
    if (what.find("invalid string") != std::string::npos) return "invalid unicode code point";
    if (what.find("invalid number") != std::string::npos) return "invalid number";
    // The phrase "unexpected end of input" contains these words as well; parse_error has already
    // taken that case before calling here.
    if (what.find("expected end of input") != std::string::npos) return "trailing characters";
    bool in_object = !stack_.empty() && stack_.back().value->is_object();
    (void)token;
    // Must precede the test for a string literal: for {"a":1,} the library names both the
    // unexpected brace and the key it expected.
    if (in_object && what.find("unexpected '}'") != std::string::npos) return "trailing comma";
    if (!stack_.empty() && !in_object && what.find("unexpected ']'") != std::string::npos)
      return "trailing comma";
    if (what.find("expected ':'") != std::string::npos) return "expected `:`";
    if (what.find("expected string literal") != std::string::npos) return "key must be a string";
    if (what.find("expected '}'") != std::string::npos) return "expected `,` or `}`";
    if (what.find("expected ']'") != std::string::npos) return "expected `,` or `]`";
    return "expected value";
  }

  // Records an error about content rather than syntax, without a position. Returning false lets an
  // event handler stop the parser with a single return statement.
  bool fail_data(std::string message) {
    ParseError e;
    e.category = ParseError::Category::Data;
    e.message = std::move(message);
    error_ = std::move(e);
    return false;
  }

  // Stores v at the current place and returns its address.
  Value* place(Value v) {
    // With no container open the value is the whole document, so it becomes the root.
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.value->is_array()) {
      auto& a = f.value->as_array();
      a.push_back(std::move(v));
      // The address holds until the array grows again, which cannot happen while the new element
      // is itself an open container.
      return &a.back();
    }
    // members() gives only const access, and the slot has to be written here. key has run before
    // this point, so slot is a valid index.
    auto& members = const_cast<std::vector<Object::Member>&>(f.value->as_object().members());
    Value& slot = members[f.slot].second;
    slot = std::move(v);
    return &slot;
  }
  bool put(Value v) { return place(std::move(v)) != nullptr; }

  std::string_view text_;
  // Held by reference, as text_ is held as a view; both must outlive the builder.
  const ParseOptions& options_;
  std::vector<Frame> stack_;
};

}  // namespace

namespace {

// A walk over a text that parse() accepted, so every token is known to be well formed.
class TextWalk {
 public:
  explicit TextWalk(std::string_view text) : text_(text) {}

  std::size_t skip_space(std::size_t at) const {
    while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t' || text_[at] == '\n' || text_[at] == '\r'))
      ++at;
    return at;
  }
  // Gives NUL past the end, so callers can test a character without a bounds check of their own.
  char at(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

  // The offset after the value starting at `at`.
  std::size_t value_end(std::size_t at) const {
    const char c = this->at(at);
    if (c == '"') return string_end(at);
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      // The empty container is handled before the loop, which expects an element at each round. In
      // "[1, 2]" the rounds start at 1 and 4, and the result is 6, the length of the text.
      std::size_t i = skip_space(at + 1);
      if (this->at(i) == close) return i + 1;
      while (i < text_.size()) {
        if (c == '{') i = skip_space(string_end(i)) + 1;  // the key and its colon
        i = skip_space(value_end(skip_space(i)));
        if (this->at(i) == close) return i + 1;
        i = skip_space(i + 1);  // the comma
      }
      return text_.size();
    }
    // These characters cover numbers and the words true, false and null; a comma, bracket or space
    // ends the run.
    while (at < text_.size() && std::string_view("+-.0123456789Eabcdefilnrstu").find(text_[at]) != std::string_view::npos)
      ++at;
    return at;
  }
  // A backslash skips the next byte too, so an escaped quote does not end the string. The step of
  // two may pass the end, hence the clamp.
  std::size_t string_end(std::size_t at) const {
    std::size_t i = at + 1;
    while (i < text_.size() && text_[i] != '"') i += text_[i] == '\\' ? 2 : 1;
    return std::min(i + 1, text_.size());
  }

 private:
  std::string_view text_;
};

}  // namespace

// Follows the path downwards and returns the offset after its target. In {"a":1,"b":[2,3]}, step 1
// and then step 0 lead to the 2 and give 13; a Key step of 1 gives 10, just after "b". If a step
// does not fit the text, the end of the last value reached is returned.
std::size_t text_offset_of(std::string_view text, const std::vector<TextStep>& path) {
  const TextWalk walk(text);
  std::size_t at = walk.skip_space(0);
  for (std::size_t s = 0; s < path.size(); ++s) {
    const TextStep& step = path[s];
    const char open = walk.at(at);
    if (open != '{' && open != '[') break;
    // Close asks for the end of the container itself, so any steps after it are ignored.
    if (step.at == TextStep::At::Close) return walk.value_end(at);
    if (step.at == TextStep::At::Key && open != '{') break;
    const char close = open == '{' ? '}' : ']';
    std::size_t i = walk.skip_space(at + 1);
    std::optional<std::size_t> found;
    // n counts the entries as written, repeated keys included, which is the numbering text_place
    // produces.
    for (std::size_t n = 0; walk.at(i) != close && i < text.size(); ++n) {
      std::size_t value = i;
      if (open == '{') {
        const std::size_t key_end = walk.string_end(i);
        if (n == step.index && step.at == TextStep::At::Key) return key_end;
        // Skips the space before the colon, the colon, and the space after it.
        value = walk.skip_space(walk.skip_space(key_end) + 1);
      }
      if (n == step.index) {
        found = value;
        break;
      }
      i = walk.skip_space(walk.value_end(value));
      if (walk.at(i) == ',') i = walk.skip_space(i + 1);
    }
    if (!found) break;
    at = *found;
  }
  return walk.value_end(at);
}

// Uses the same counting as parse errors: lines from 1, columns in bytes.
std::pair<std::size_t, std::size_t> text_position(std::string_view text, std::size_t offset) {
  return position_of(text, offset);
}

namespace {

// A reader of well-formed texts only, for speed: it gives up (no value) at anything it does not
// take plainly (every error, a repeated key, the depth limit, a fraction or exponent, an integer
// out of range, a lone surrogate), and the full parser then reads the text and gives its verdict
// and error texts. Whatever it accepts, it reads into the same value the full parser would.
class PlainReader {
 public:
  PlainReader(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

  // Something left after the value also makes it give up. A partly filled result is simply dropped
  // then.
  std::optional<Value> read() {
    Value out;
    skip_space();
    if (!value(out, 0)) return std::nullopt;
    skip_space();
    if (at_ != text_.size()) return std::nullopt;
    return out;
  }

 private:
  void skip_space() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++at_;
    }
  }

  // Moves on only after a full match. What follows the word is not checked here: in "truex" the x
  // is rejected by whoever reads next.
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool value(Value& out, std::size_t depth) {
    if (at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = Value(std::move(s));
        return true;
      }
      // The value is set before the word is checked; a mismatch returns false and the whole result
      // is discarded.
      case 't': out = Value(true); return literal("true");
      case 'f': out = Value(false); return literal("false");
      case 'n': out = Value(); return literal("null");
      default: return number(out);
    }
  }

  // Integers only, each within its own type's range, as the full parser keeps them.
  bool number(Value& out) {
    const std::size_t start = at_;
    const bool negative = text_[at_] == '-';
    if (negative) ++at_;
    if (at_ >= text_.size() || text_[at_] < '0' || text_[at_] > '9') return false;
    // After a leading 0 no digit may follow, so 01 reaches the test below and is left to the full
    // parser.
    if (text_[at_] == '0') {
      ++at_;
    } else {
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    }
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E' ||
                               (text_[at_] >= '0' && text_[at_] <= '9'))) {
      return false;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + at_;
    // Negative numbers go down to the minimum of long long, the others up to the maximum of
    // unsigned long long. 18446744073709551616 is one too many for from_chars, so the full parser
    // gets it.
    if (negative) {
      long long v = 0;
      const auto r = std::from_chars(first, last, v);
      if (r.ec != std::errc() || r.ptr != last) return false;
      out = Value(v);
    } else {
      unsigned long long v = 0;
      const auto r = std::from_chars(first, last, v);
      if (r.ec != std::errc() || r.ptr != last) return false;
      out = Value(v);
    }
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(unsigned& out) {
    // at_ is never beyond the end, so the subtraction cannot wrap. The digits 00e9 give 14 * 16 +
    // 9 = 233.
    if (text_.size() - at_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(text_[at_ + static_cast<std::size_t>(i)]);
      if (d < 0) return false;
      out = out * 16 + static_cast<unsigned>(d);
    }
    at_ += 4;
    return true;
  }

  bool string(std::string& s) {
    ++at_;  // the opening quote
    for (;;) {
      // Plain bytes are copied in runs.
      const std::size_t run = at_;
      while (at_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[at_]);
        // Stops at the closing quote, an escape, a control byte or a non-ASCII byte; each needs
        // its own handling below.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++at_;
      }
      s.append(text_.data() + run, at_ - run);
      if (at_ >= text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        // The whole sequence is checked and copied at once; a length of 0 hands the text over to
        // the full parser.
        const std::size_t n = utf8_sequence_length(text_, at_);
        if (n == 0) return false;
        s.append(text_.data() + at_, n);
        at_ += n;
        continue;
      }
      // An escape.
      if (++at_ >= text_.size()) return false;
      const char e = text_[at_++];
      switch (e) {
        case '"': s.push_back('"'); break;
        case '\\': s.push_back('\\'); break;
        case '/': s.push_back('/'); break;
        case 'b': s.push_back('\b'); break;
        case 'f': s.push_back('\f'); break;
        case 'n': s.push_back('\n'); break;
        case 'r': s.push_back('\r'); break;
        case 't': s.push_back('\t'); break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          // A low surrogate may appear only as the second half of a pair.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            // Joins the pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(s, static_cast<char32_t>(cp));
          break;
        }
        default: return false;
      }
    }
  }

  bool array(Value& out, std::size_t depth) {
    if (depth >= max_depth_) return false;
    ++at_;
    Array items;
    skip_space();
    // Handled apart from the loop, so that a closing bracket after a comma, as in [1,], reaches
    // value and fails there.
    if (at_ < text_.size() && text_[at_] == ']') {
      ++at_;
      out = Value(std::move(items));
      return true;
    }
    for (;;) {
      skip_space();
      // The element is added first and then read in place, which saves a move. The reference holds
      // because nested reads do not touch items.
      items.emplace_back();
      if (!value(items.back(), depth + 1)) return false;
      skip_space();
      if (at_ >= text_.size()) return false;
      const char c = text_[at_++];
      if (c == ']') break;
      if (c != ',') return false;
    }
    out = Value(std::move(items));
    return true;
  }

  bool object(Value& out, std::size_t depth) {
    if (depth >= max_depth_) return false;
    ++at_;
    out = Value(Object{});
    // Members are read straight into out, so this reference must stay valid: out is not assigned
    // again in this call.
    Object& o = out.as_object();
    skip_space();
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      skip_space();
      if (at_ >= text_.size() || text_[at_] != '"') return false;
      std::string key;
      if (!string(key)) return false;
      // Repeats are the full parser's to note or refuse; large objects are its to index.
      if (o.size() >= kPlainObjectMembers || o.contains(key)) return false;
      skip_space();
      if (at_ >= text_.size() || text_[at_] != ':') return false;
      ++at_;
      skip_space();
      // The key goes in with a null value, then the value is read into that last member.
      o.append(std::move(key), Value());
      if (!value(o.end()[-1].second, depth + 1)) return false;
      skip_space();
      if (at_ >= text_.size()) return false;
      const char c = text_[at_++];
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  // Also keeps the linear search for repeats short. At the 65th key the reader gives up, and the
  // full parser starts over with its index.
  static constexpr std::size_t kPlainObjectMembers = 64;
  std::string_view text_;
  std::size_t max_depth_;
  std::size_t at_ = 0;
};

}  // namespace

namespace detail {

Result<Value, ParseError> parse_in_full(std::string_view text, const ParseOptions& options) {
  // The parser underneath would skip a byte-order mark; a JSON text has none.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    // Reported at the very first column, since the mark stands before anything else.
    ParseError e;
    e.message = "expected value";
    e.line = 1;
    e.column = 1;
    return err(std::move(e));
  }
  // The parser underneath takes a NUL byte for the end of the input, which would accept
  // `{"a":1}\0garbage`. A raw NUL is never valid JSON: read it as another control byte, which the
  // parser refuses where it stands (in a string, as a value, or after the value).
  std::string without_nul;
  if (text.find('\0') != std::string_view::npos) {
    // Copied only when a NUL is present. The replacement has the same length, so error positions
    // still fit the original, and the copy lives as long as the builder that views it.
    without_nul.assign(text);
    for (char& c : without_nul)
      if (c == '\0') c = '\x01';
    text = without_nul;
  }
  Builder builder(text, options);
  // The final argument demands that nothing but space follows the value, so trailing text is an
  // error.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                      nlohmann::json::input_format_t::json, true);
  if (!ok || builder.error_) {
    // The builder's own error carries the category and message; the plain text below serves only
    // when the parser failed without reporting one.
    if (builder.error_) return err(std::move(*builder.error_));
    ParseError e;
    e.message = "invalid JSON";
    return err(std::move(e));
  }
  return std::move(builder.root_);
}

}  // namespace detail

Result<Value, ParseError> parse(std::string_view text, const ParseOptions& options) {
  // Only the depth limit is passed on. The other options concern repeated keys and non-integer
  // numbers, and PlainReader gives up on both, so the full parser applies them.
  if (auto plain = PlainReader(text, options.max_depth).read()) return std::move(*plain);
  return detail::parse_in_full(text, options);
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// The bytes append_quoted copies as they are without a look: printable ASCII but '"' and '\\'.
constexpr std::array<bool, 256> kPlainQuotedBytes = [] {
  std::array<bool, 256> plain{};
  // The range includes 0x7F, since JSON requires escapes only below 0x20 and for the quote and
  // backslash.
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// Whether any of the eight bytes of `w` is one append_quoted looks at: below 0x20, '"', '\\', or,
// until the text is known to be UTF-8, 0x80 and above. Exact: a byte that is none of these never
// sets a bit, and one that is always does (a borrow only ever comes from a byte that matched).
constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
// Marks the top bit of a zero byte: 0x00 - 1 gives 0xFF, and ~v keeps the bit. 0x41 gives 0x40 and
// no mark, and bytes from 0x80 up are cleared by ~v.
constexpr std::uint64_t zero_bytes(std::uint64_t v) { return (v - kEveryByte) & ~v & kHighBits; }
constexpr bool word_needs_look(std::uint64_t w, bool utf8_checked) {
  // The same trick with 0x20: 0x1F - 0x20 wraps to 0xFF and is marked, while 0x20 gives 0 and is
  // not.
  const std::uint64_t below_space = (w - kEveryByte * 0x20) & ~w & kHighBits;
  // XOR turns each byte equal to the wanted character into zero, which zero_bytes then finds.
  const std::uint64_t specials = zero_bytes(w ^ (kEveryByte * '"')) | zero_bytes(w ^ (kEveryByte * '\\'));
  return (below_space | specials | (utf8_checked ? 0 : (w & kHighBits))) != 0;
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  // Remembered so that a restart for broken UTF-8 can drop what this call has written and keep
  // what was in out before.
  const std::size_t start = out.size();
  // Room for the text as it is (the string still grows by doubling when that is more).
  out.reserve(start + s.size() + 2);
  out.push_back('"');
  // Most texts need no escape: copy the runs between escapes whole.
  std::size_t run = 0;
  bool checked = false;
  // Eight bytes at a time while none needs a look; a word that has one is taken byte by byte.
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.size() - i >= 8) {
      std::uint64_t word = 0;
      // memcpy reads the word without needing alignment. Byte order is irrelevant, because only
      // the presence of a match is asked.
      std::memcpy(&word, s.data() + i, 8);
      if (!word_needs_look(word, checked)) {
        i += 8;
        continue;
      }
    }
    // At most eight bytes are taken singly before the loop goes back to trying whole words.
    const std::size_t word_end = std::min(s.size(), i + 8);
    for (; i < word_end; ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (kPlainQuotedBytes[c]) continue;
      if (c >= 0x80) {
        if (checked) continue;
        // Texts that carry bytes from outside (file names are bytes on Linux) may not be UTF-8; the
        // written JSON always is, with U+FFFD in place of each broken sequence. The rest of the text
        // is checked once, at its first byte outside ASCII.
        checked = true;
        // Checking from i is enough, because everything before the first non-ASCII byte is ASCII.
        // On failure the whole text starts over in its repaired form, which passes this check the
        // second time.
        if (!is_valid_utf8(s.substr(i))) {
          out.resize(start);
          append_quoted(out, lossy_utf8(s));
          return;
        }
        continue;
      }
      // Writes the pending run up to the special byte and starts the next one after it. For a"b
      // this appends a, then the escaped quote, and the final append adds b.
      out.append(s, run, i - run);
      run = i + 1;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          // Only control bytes without a short form reach this, so two hex digits suffice: 0x1F is
          // written with 1 and f.
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
      }
    }
  }
  out.append(s, run, s.size() - run);
  out.push_back('"');
}

std::string quoted(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

namespace {

// Shortest round-trip digits and the decimal point position: value = 0.DIGITS * 10^point.
template <typename F>
void shortest_digits(F d, std::string& digits, int& point) {
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same F. For 1234.5
  // that is 1.2345e+03, so digits becomes 12345 and point 4.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  // The copy gives atoi its terminating NUL; atoi accepts the plus sign and leading zeros of
  // "+03".
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  digits.clear();
  for (char c : mant)
    if (c >= '0' && c <= '9') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  point = exp + 1;
}

}  // namespace

namespace {

template <typename F>
std::string format_shortest(F d) {
  // JSON has no form for infinities or NaN, so they are written as null.
  if (!std::isfinite(d)) return "null";
  std::string out;
  // signbit also catches negative zero, which comes out as -0.0; a comparison with 0 would miss
  // it.
  if (std::signbit(d)) {
    out.push_back('-');
    d = -d;
  }
  if (d == 0) return out + "0.0";
  std::string digits;
  int kk;
  shortest_digits(d, digits, kk);
  int n = static_cast<int>(digits.size());
  // A whole number padded with zeros: 1500 has digits 15 and kk 4, giving 1500.0. The bound of 16
  // means 1e15 is written out and 1e16 goes to the exponent form.
  if (n <= kk && kk <= 16) {
    out += digits;
    out.append(kk - n, '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits 125 and kk 2.
    out += digits.substr(0, kk);
    out.push_back('.');
    out += digits.substr(kk);
  } else if (-5 < kk && kk <= 0) {
    // Small fractions: 0.00012 has digits 12 and kk -3, so three zeros follow the point. 0.00001
    // still lands here, while 0.000001 has kk -5 and is written 1e-6.
    out += "0.";
    out.append(-kk, '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    // kk counts from a point before the first digit; here the point stands after it, hence one
    // less.
    out += "e" + std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string format_float(double d) { return format_shortest(d); }
// Kept apart from the double form because the shortest digits depend on the type: 0.1f gives 0.1,
// but widened to double it would need many more digits.
std::string format_float(float f) { return format_shortest(f); }

namespace {

// Plain decimal form without an exponent, a whole number keeping ".0" (how failure texts quote a
// floating-point value).
std::string display_float(double d) {
  // This text goes into messages, not JSON, so unlike format_shortest it can name non-finite
  // values.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(d)) {
    out.push_back('-');
    d = -d;
  }
  if (d == 0) return out + "0.0";
  std::string digits;
  int kk;
  shortest_digits(d, digits, kk);
  int n = static_cast<int>(digits.size());
  // 1e-7 has kk -6 and is written 0.0000001; at the other end 1e20 gets all its zeros and ".0".
  if (kk <= 0) {
    out += "0.";
    out.append(-kk, '0');
    out += digits;
  } else if (n <= kk) {
    out += digits;
    out.append(kk - n, '0');
    out += ".0";
  } else {
    out += digits.substr(0, kk);
    out.push_back('.');
    out += digits.substr(kk);
  }
  return out;
}

// Appends v to out, calling itself for nested values. An indent of 0 selects the compact form
// without line breaks or spaces; otherwise level is the depth of v and sets how far its closing
// bracket is indented.
void write_value(std::string& out, const Value& v, int indent, int level) {
  switch (v.kind()) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Kind::UInt: out += std::to_string(v.as_uint()); break;
    case Kind::NegInt: out += std::to_string(v.as_neg_int()); break;
    // Text kept from parsing comes first, so such a number is written exactly as it was read.
    // Single-precision values use the float digits.
    case Kind::Float:
      if (const std::string* text = v.number_text())
        out += *text;
      else
        out += v.is_single() ? format_float(v.as_single()) : format_float(v.as_float());
      break;
    case Kind::String: append_quoted(out, v.as_string()); break;
    case Kind::Array: {
      const auto& a = v.as_array();
      out.push_back('[');
      // An empty container stays on one line, even in the indented form.
      if (a.empty()) {
        out.push_back(']');
        break;
      }
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) {
          out.push_back('\n');
          out.append(static_cast<std::size_t>(indent * (level + 1)), ' ');
        }
        write_value(out, e, indent, level + 1);
      }
      if (indent) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(indent * level), ' ');
      }
      out.push_back(']');
      break;
    }
    case Kind::Object: {
      const auto& o = v.as_object();
      out.push_back('{');
      if (o.empty()) {
        out.push_back('}');
        break;
      }
      bool first = true;
      // Members are written in stored order, so a parsed object keeps the key order of its text.
      for (const auto& [k, e] : o) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) {
          out.push_back('\n');
          out.append(static_cast<std::size_t>(indent * (level + 1)), ' ');
        }
        append_quoted(out, k);
        out += indent ? ": " : ":";
        write_value(out, e, indent, level + 1);
      }
      if (indent) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(indent * level), ' ');
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string to_compact(const Value& v) {
  std::string out;
  write_value(out, v, 0, 0);
  return out;
}

// Adds to the end of out, so a caller can build a larger text without a temporary string.
void append_compact(std::string& out, const Value& v) { write_value(out, v, 0, 0); }

std::string to_pretty(const Value& v) {
  std::string out;
  write_value(out, v, 2, 0);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Typed reading

namespace {

// Rust-style debug escaping of a text inside a failure description.
std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        // Remaining control bytes and 0x7F become a braced hex form, such as 1b for the escape
        // byte; bytes from 0x80 up are copied unchanged.
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// The wording depends on the count: one name stands alone, two are joined by "or", and three or
// more become a comma-separated list. The text in none covers an empty list.
std::string join_expected(const std::vector<std::string_view>& names, std::string_view none) {
  if (names.empty()) return std::string(none);
  if (names.size() == 1) return fmt::format("expected `{}`", names[0]);
  if (names.size() == 2) return fmt::format("expected `{}` or `{}`", names[0], names[1]);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

// Scalars are quoted with their value, arrays and objects by kind only, so a message does not grow
// with the size of a container.
std::string describe_value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::UInt: return fmt::format("integer `{}`", v.as_uint());
    case Kind::NegInt: return fmt::format("integer `{}`", v.as_neg_int());
    case Kind::Float: return fmt::format("floating point `{}`", display_float(v.as_float()));
    case Kind::String: return "string " + debug_string(v.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "unknown";
}

// For a value of the wrong kind; invalid_value is for the right kind with a value out of range. A
// string read as u8 gives the first, 300 the second.
std::string invalid_type(const Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_value(found), expected);
}
std::string invalid_value(const Value& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_value(found), expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}
std::string unknown_field(std::string_view key, const std::vector<std::string_view>& expected) {
  return fmt::format("unknown field `{}`, {}", key, join_expected(expected, "there are no fields"));
}
std::string unknown_variant(std::string_view text, const std::vector<std::string_view>& expected) {
  return fmt::format("unknown variant `{}`, {}", text,
                     join_expected(expected, "there are no variants"));
}

Result<bool> read_bool(const Value& v) {
  if (!v.is_bool()) return err(invalid_type(v, "a boolean"));
  return v.as_bool();
}

// No conversion takes place: the number 5 is refused, not turned into "5".
Result<std::string> read_string(const Value& v) {
  if (!v.is_string()) return err(invalid_type(v, "a string"));
  return v.as_string();
}

namespace {

template <typename T>
Result<T> read_unsigned(const Value& v, std::string_view name) {
  if (v.is_uint()) {
    // Compared at full width before the cast, which would otherwise cut 300 down to 44 for a u8.
    if (v.as_uint() > std::numeric_limits<T>::max()) return err(invalid_value(v, name));
    return static_cast<T>(v.as_uint());
  }
  // A negative integer is still an integer, so it is reported as a bad value. A float such as 3.0
  // falls through and is a bad type.
  if (v.is_neg_int()) return err(invalid_value(v, name));
  return err(invalid_type(v, name));
}

template <typename T>
Result<T> read_signed(const Value& v, std::string_view name) {
  if (v.is_uint()) {
    // The maximum is cast to unsigned so that both sides compare without a sign conversion; it is
    // positive, so nothing is lost.
    if (v.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return err(invalid_value(v, name));
    return static_cast<T>(v.as_uint());
  }
  if (v.is_neg_int()) {
    if (v.as_neg_int() < std::numeric_limits<T>::min()) return err(invalid_value(v, name));
    return static_cast<T>(v.as_neg_int());
  }
  return err(invalid_type(v, name));
}

}  // namespace

// The second argument is the type name that appears after "expected" in the error text.
Result<std::uint8_t> read_u8(const Value& v) { return read_unsigned<std::uint8_t>(v, "u8"); }
Result<std::uint16_t> read_u16(const Value& v) { return read_unsigned<std::uint16_t>(v, "u16"); }
Result<std::uint32_t> read_u32(const Value& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
Result<std::uint64_t> read_u64(const Value& v) { return read_unsigned<std::uint64_t>(v, "u64"); }
Result<std::int32_t> read_i32(const Value& v) { return read_signed<std::int32_t>(v, "i32"); }
Result<std::int64_t> read_i64(const Value& v) { return read_signed<std::int64_t>(v, "i64"); }

// Accepts integers too. Above 2^53 they may be rounded: 9007199254740993 becomes 9007199254740992.
Result<double> read_f64(const Value& v) {
  if (v.is_uint()) return static_cast<double>(v.as_uint());
  if (v.is_neg_int()) return static_cast<double>(v.as_neg_int());
  if (v.is_float()) return v.as_float();
  return err(invalid_type(v, "f64"));
}

Result<std::vector<std::string>> read_string_list(const Value& v) {
  if (!v.is_array()) return err(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.as_array().size());
  for (const auto& e : v.as_array()) {
    // All or nothing: the first element that is no string ends the read, and the error describes
    // that element without its index.
    if (!e.is_string()) return err(invalid_type(e, "a string"));
    out.push_back(e.as_string());
  }
  return out;
}

}  // namespace tova::json
