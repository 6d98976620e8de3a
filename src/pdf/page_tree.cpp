/*
 * Counts the pages of a PDF by walking its page tree and reports a node that occurs twice or a
 * branch that leads back into itself. TreeBytes supplies bytes from the file or a buffer,
 * TreeParser turns them into TreeValue objects, and TreeFile finds objects by number through the
 * cross-reference sections. load_sections has to succeed before anything is resolved, because it
 * fills the entry map and the root reference used from then on. Reading is by absolute offset and
 * leaves the descriptor's own position alone; the descriptor stays the caller's. A tree that
 * cannot be read is not an error here: check_page_tree fails only on a loop or a repeat that was
 * actually seen.
 */
#include "pdf/page_tree.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace tova::pdf {

namespace {

// Sizes the reader never goes beyond: a window read from the file for one object, a decoded
// stream, the decoded object streams kept at once, and how deep values nest.
constexpr std::size_t kTreeFirstWindow = 4096;
constexpr std::size_t kTreeMaxWindow = std::size_t{16} << 20;
constexpr std::size_t kTreeMaxDecoded = std::size_t{64} << 20;
constexpr std::size_t kTreeMaxCachedStreams = std::size_t{128} << 20;
constexpr int kTreeMaxNesting = 64;
// Limits how many cross-reference sections load_sections follows before it gives up on the file.
constexpr int kTreeMaxSections = 64;

// The bytes a value is read from: a buffer, or the file from an offset on, read in a window that
// grows as the value needs.
class TreeBytes {
 public:
  explicit TreeBytes(std::string data) : data_(std::move(data)) {}
  TreeBytes(int fd, std::uint64_t file_size, std::uint64_t offset) : fd_(fd), file_size_(file_size), base_(offset) {}

  // The byte at `i` (from the start), or -1 past the end.
  int at(std::size_t i) {
    // Reading is lazy: a small object costs one window, and later calls for bytes already held
    // read nothing. Reaching the window limit looks the same to the caller as the end of the data.
    while (i >= data_.size()) {
      if (!grow()) return -1;
    }
    return static_cast<unsigned char>(data_[i]);
  }
  // `count` bytes from `i`, when they all exist.
  std::optional<std::string> slice(std::size_t i, std::size_t count) {
    if (fd_ >= 0) {
      // Stream data is read as it lies, without the window.
      const std::uint64_t from = base_ + i;
      // The start is compared first, so the subtraction cannot wrap. The last test caps the
      // allocation, since the count may come straight from the file.
      if (from > file_size_ || count > file_size_ - from || count > kTreeMaxDecoded) return std::nullopt;
      std::string out(count, '\0');
      std::size_t done = 0;
      while (done < count) {
        const ssize_t got = ::pread(fd_, out.data() + done, count - done, static_cast<off_t>(from + done));
        if (got < 0 && errno == EINTR) continue;
        // The range was within the size the file had when it was examined, so an early end means
        // it shrank. No partial data is returned.
        if (got <= 0) return std::nullopt;
        done += static_cast<std::size_t>(got);
      }
      return out;
    }
    // The same order of tests as for the file: the subtraction is reached only when i is within
    // the buffer.
    if (i > data_.size() || count > data_.size() - i) return std::nullopt;
    return data_.substr(i, count);
  }

 private:
  bool grow() {
    // A buffer cannot grow, and a start at or past the end of the file has to be turned away
    // before the unsigned subtraction below.
    if (fd_ < 0 || base_ >= file_size_) return false;
    const std::size_t have = data_.size();
    const std::uint64_t left = file_size_ - base_ - have;
    if (left == 0) return false;
    // The window doubles: 4096 bytes first, then 8192, 16384 and so on up to 16 MiB, with a
    // smaller last step when the file ends sooner.
    const std::size_t wanted = std::min<std::uint64_t>(std::max(kTreeFirstWindow, have), left);
    if (have + wanted > kTreeMaxWindow) return false;
    data_.resize(have + wanted);
    std::size_t done = 0;
    while (done < wanted) {
      const ssize_t got = ::pread(fd_, data_.data() + have + done, wanted - done, static_cast<off_t>(base_ + have + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    // Drops the part that was not filled, so zero bytes from the resize are not taken for file
    // content.
    data_.resize(have + done);
    return done > 0;
  }

  int fd_ = -1;
  std::uint64_t file_size_ = 0;
  std::uint64_t base_ = 0;
  std::string data_;
};

struct TreeRef {
  std::uint32_t num = 0;
  std::uint32_t gen = 0;
  // Ordering by number and then generation lets references be keys of the sets used in the page
  // walk.
  auto operator<=>(const TreeRef&) const = default;
};

struct DictEntry;

struct TreeValue {
  enum class Kind { Null, Bool, Number, Name, String, Array, Dict, Ref, Keyword };
  Kind kind = Kind::Null;
  double number = 0;
  // Set when the token has no decimal point: "3" is an integer, while "3.0" is a number that
  // as_int refuses.
  bool integer = false;
  std::string text;  // Name (without the slash), Keyword
  TreeRef ref;
  std::vector<TreeValue> items;                            // Array
  // A dictionary's entries; not pairs, which cannot hold a type still being defined.
  std::vector<DictEntry> entries;  // Dict

  const TreeValue* get(std::string_view key) const;
  std::optional<std::int64_t> as_int() const {
    if (kind != Kind::Number || !integer) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
};

// Holds a TreeValue by value, so it can only be defined after that type is complete; get follows
// for the same reason, as it looks inside the entries.
struct DictEntry {
  std::string key;
  TreeValue value;
};

const TreeValue* TreeValue::get(std::string_view key) const {
  // The first entry wins when a key occurs twice.
  for (const auto& [k, v] : entries)
    if (k == key) return &v;
  return nullptr;
}

bool tree_white(int c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool tree_delimiter(int c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}
// The end of data, -1, is neither white space nor a delimiter, so it has to be excluded here or
// token loops would run on past the end.
bool tree_regular(int c) { return c >= 0 && !tree_white(c) && !tree_delimiter(c); }
int tree_hex(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A recursive-descent reader with one position. It only refers to the bytes, which have to outlive
// it. After a failed value the position is wherever reading stopped, so a caller that wants to try
// something else must restore it.
class TreeParser {
 public:
  TreeParser(TreeBytes& bytes, std::size_t pos) : bytes_(bytes), pos_(pos) {}
  std::size_t pos() const { return pos_; }
  void set_pos(std::size_t pos) { pos_ = pos; }

  void skip_space() {
    for (;;) {
      // A comment is skipped up to its line end, which the next round consumes as white space. At
      // the end of the data neither branch matches and the loop stops.
      const int c = bytes_.at(pos_);
      if (tree_white(c)) {
        ++pos_;
      } else if (c == '%') {
        while (bytes_.at(pos_) >= 0 && bytes_.at(pos_) != '\n' && bytes_.at(pos_) != '\r') ++pos_;
      } else {
        return;
      }
    }
  }

  // A keyword or number token as it stands (regular characters only).
  std::string word() {
    // An empty result means that a delimiter or the end comes next. Reading stops at 64
    // characters, so binary data met by mistake does not build a huge token.
    skip_space();
    std::string out;
    while (tree_regular(bytes_.at(pos_)) && out.size() < 64) out += static_cast<char>(bytes_.at(pos_++));
    return out;
  }

  std::optional<TreeValue> value(int depth = 0) {
    // Each nested array or dictionary goes one level deeper in the call stack, so the limit keeps
    // deeply nested input from exhausting it.
    if (depth > kTreeMaxNesting) return std::nullopt;
    skip_space();
    const int c = bytes_.at(pos_);
    if (c < 0) return std::nullopt;
    TreeValue v;
    if (c == '/') {
      ++pos_;
      v.kind = TreeValue::Kind::Name;
      while (tree_regular(bytes_.at(pos_))) {
        int ch = bytes_.at(pos_++);
        // An escape needs two hex digits: "A#20B" gives 2 * 16 + 0 = 32, a space, and so the name
        // "A B". A "#" without them stays as it is.
        if (ch == '#' && tree_hex(bytes_.at(pos_)) >= 0 && tree_hex(bytes_.at(pos_ + 1)) >= 0) {
          ch = tree_hex(bytes_.at(pos_)) * 16 + tree_hex(bytes_.at(pos_ + 1));
          pos_ += 2;
        }
        v.text += static_cast<char>(ch);
      }
      return v;
    }
    if (c == '(') return literal_string();
    // Has to be tested before the single "<", which begins a hex string.
    if (c == '<' && bytes_.at(pos_ + 1) == '<') {
      pos_ += 2;
      v.kind = TreeValue::Kind::Dict;
      for (;;) {
        skip_space();
        if (bytes_.at(pos_) == '>' && bytes_.at(pos_ + 1) == '>') {
          pos_ += 2;
          return v;
        }
        // Keys and values alternate and a key has to be a name. A missing value or a stray token
        // fails the whole dictionary rather than shifting the pairs that follow.
        auto key = value(depth + 1);
        if (!key || key->kind != TreeValue::Kind::Name) return std::nullopt;
        auto item = value(depth + 1);
        if (!item) return std::nullopt;
        v.entries.push_back(DictEntry{std::move(key->text), std::move(*item)});
      }
    }
    if (c == '<') {
      // The content of a hex string is passed over and not kept; only its extent matters for
      // finding what comes next.
      ++pos_;
      while (bytes_.at(pos_) >= 0 && bytes_.at(pos_) != '>') ++pos_;
      if (bytes_.at(pos_) != '>') return std::nullopt;
      ++pos_;
      v.kind = TreeValue::Kind::String;
      return v;
    }
    if (c == '[') {
      ++pos_;
      v.kind = TreeValue::Kind::Array;
      for (;;) {
        skip_space();
        if (bytes_.at(pos_) == ']') {
          ++pos_;
          return v;
        }
        auto item = value(depth + 1);
        if (!item) return std::nullopt;
        // "num gen R" is read as two numbers and a keyword: joined here.
        if (item->kind == TreeValue::Kind::Keyword && item->text == "R" && v.items.size() >= 2 &&
            v.items[v.items.size() - 2].as_int() && v.items.back().as_int()) {
          const auto num = *v.items[v.items.size() - 2].as_int();
          const auto gen = *v.items.back().as_int();
          v.items.resize(v.items.size() - 2);
          if (num < 0 || gen < 0 || num > UINT32_MAX || gen > UINT32_MAX) return std::nullopt;
          TreeValue ref;
          ref.kind = TreeValue::Kind::Ref;
          ref.ref = {static_cast<std::uint32_t>(num), static_cast<std::uint32_t>(gen)};
          v.items.push_back(std::move(ref));
          continue;
        }
        v.items.push_back(std::move(*item));
      }
    }
    // A closing mark where a value should begin is an error. Containers consume their own closing
    // marks before asking for another value.
    if (c == ']' || c == '>' || c == ')' || c == '{' || c == '}') return std::nullopt;
    const std::string token = word();
    if (token.empty()) return std::nullopt;
    if (number(token, v)) {
      // A reference outside an array: "num gen R".
      if (v.integer && v.number >= 0) {
        // Remembers the place behind the first number, since the look-ahead may read two more
        // tokens. "12 0 R" becomes one reference, while in "0 6" followed by anything other than
        // "R" only the 0 is consumed.
        const std::size_t after = pos_;
        const std::string gen = word();
        TreeValue g;
        if (number(gen, g) && g.integer && g.number >= 0 && word() == "R" && v.number <= UINT32_MAX &&
            g.number <= UINT32_MAX) {
          TreeValue ref;
          ref.kind = TreeValue::Kind::Ref;
          ref.ref = {static_cast<std::uint32_t>(v.number), static_cast<std::uint32_t>(g.number)};
          return ref;
        }
        pos_ = after;
      }
      return v;
    }
    if (token == "true" || token == "false") {
      v.kind = TreeValue::Kind::Bool;
      return v;
    }
    if (token == "null") return v;
    v.kind = TreeValue::Kind::Keyword;
    v.text = token;
    return v;
  }

 private:
  static bool number(const std::string& token, TreeValue& v) {
    // Accepts an optional sign, digits and at most one point. Exponents are refused, so "1e5" ends
    // up as a keyword.
    if (token.empty() || token.size() > 40) return false;
    std::size_t i = 0;
    if (token[i] == '+' || token[i] == '-') ++i;
    bool digits = false, dot = false;
    for (; i < token.size(); ++i) {
      if (token[i] >= '0' && token[i] <= '9') {
        digits = true;
      } else if (token[i] == '.' && !dot) {
        dot = true;
      } else {
        return false;
      }
    }
    // A lone sign or point, such as "-" or ".", passes the loop but is no number.
    if (!digits) return false;
    v.kind = TreeValue::Kind::Number;
    v.number = std::strtod(token.c_str(), nullptr);
    v.integer = !dot;
    return true;
  }

  std::optional<TreeValue> literal_string() {
    // Follows nested parentheses: "(a(b)c)" counts 1, 2, 1, 0 and ends at the last one. The text
    // is not kept, as for hex strings.
    ++pos_;
    int open = 1;
    while (open > 0) {
      const int c = bytes_.at(pos_++);
      if (c < 0) return std::nullopt;
      if (c == '\\') {
        if (bytes_.at(pos_) < 0) return std::nullopt;
        // Skips the byte after a backslash, so an escaped parenthesis does not change the count.
        ++pos_;
      } else if (c == '(') {
        ++open;
      } else if (c == ')') {
        --open;
      }
    }
    TreeValue v;
    v.kind = TreeValue::Kind::String;
    return v;
  }

  TreeBytes& bytes_;
  std::size_t pos_;
};

// Inflates zlib data, at most kTreeMaxDecoded bytes.
std::optional<std::string> tree_inflate(const std::string& in) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  std::string out;
  // next_in may be declared without const, depending on how zlib is set up, but inflate does not
  // write to its input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  // The narrowing loses nothing: the input comes from slice on the file, which returns at most 64
  // MiB.
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  char buffer[64 * 1024];
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR only says that no progress was possible. It is let through so that the test at
    // the end of the loop can tell cut-off data from corrupt data.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
    const std::size_t produced = sizeof buffer - z.avail_out;
    // Tested before the append, because a small input can expand enormously. The error code set
    // here makes the final check return nothing instead of a truncated result.
    if (out.size() + produced > kTreeMaxDecoded) {
      rc = Z_MEM_ERROR;
      break;
    }
    out.append(buffer, produced);
    // Data cut short ends the stream with what came out of it, as readers do.
    if (produced == 0 && (rc == Z_BUF_ERROR || z.avail_in == 0)) break;
  }
  // All ways out of the loop come through here, which is why it uses break and not return: zlib's
  // internal state has to be released.
  inflateEnd(&z);
  if (rc != Z_STREAM_END && rc != Z_BUF_ERROR && rc != Z_OK) return std::nullopt;
  return out;
}

// Undoes the PNG predictors (10 to 15) of rows of `columns` bytes.
std::optional<std::string> tree_unpredict(const std::string& in, std::size_t columns) {
  if (columns == 0 || columns > (1u << 20)) return std::nullopt;
  // Each row starts with one byte naming its predictor, so a row of 4 columns takes 5 bytes of
  // input.
  const std::size_t row = columns + 1;
  std::string out;
  // The first row has nothing above it and is predicted from zeros.
  std::string previous(columns, '\0');
  // An incomplete row at the end is dropped.
  for (std::size_t at = 0; at + row <= in.size(); at += row) {
    const auto type = static_cast<unsigned char>(in[at]);
    std::string current = in.substr(at + 1, columns);
    for (std::size_t i = 0; i < columns; ++i) {
      // Reads the byte already restored in this row, so the columns have to be processed from left
      // to right.
      const int left = i > 0 ? static_cast<unsigned char>(current[i - 1]) : 0;
      const int up = static_cast<unsigned char>(previous[i]);
      const int corner = i > 0 ? static_cast<unsigned char>(previous[i - 1]) : 0;
      int add = 0;
      // The row's own type byte decides, not the value in the dictionary, so rows of one stream
      // may use different predictors.
      switch (type) {
        case 0: break;
        case 1: add = left; break;
        case 2: add = up; break;
        case 3: add = (left + up) / 2; break;
        case 4: {
          // The Paeth rule takes the neighbour closest to left + up - corner. With left 10, up 20
          // and corner 12, p is 18 and the distances are 8, 2 and 6, so up is added. Ties go to
          // left, then to up.
          const int p = left + up - corner;
          const int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - corner);
          add = pa <= pb && pa <= pc ? left : pb <= pc ? up : corner;
          break;
        }
        default: return std::nullopt;
      }
      // The sum is kept modulo 256: 250 plus 10 gives 4.
      current[i] = static_cast<char>(static_cast<unsigned char>(current[i]) + add);
    }
    out += current;
    previous = std::move(current);
  }
  return out;
}

struct TreeEntry {
  int type = 0;          // 1: at an offset; 2: in an object stream
  std::uint64_t a = 0;   // offset, or the object stream's number
  std::uint32_t b = 0;   // generation, or the index in the object stream
};

// Maps object numbers to places in the file. load_sections fills entries_ and root_ once; resolve
// then reads objects on demand and keeps only decoded object streams.
class TreeFile {
 public:
  TreeFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  bool load_sections() {
    // The pointer to the newest section is looked for in the last 1024 bytes, or in the whole file
    // when it is shorter.
    TreeBytes tail(fd_, size_, size_ > 1024 ? size_ - 1024 : 0);
    const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(size_, 1024));
    auto text = tail.slice(0, tail_size);
    if (!text) return false;
    // The last occurrence counts, since a file extended by updates may hold several. The 9 below
    // is the length of the keyword.
    const std::size_t at = text->rfind("startxref");
    if (at == std::string::npos) return false;
    TreeBytes here(*text);
    TreeParser parser(here, at + 9);
    const auto offset = parser.value();
    if (!offset || !offset->as_int() || *offset->as_int() < 0) return false;
    // Used as a stack: whatever is pushed last is read next, and that order decides which entry
    // for an object stands.
    std::vector<std::uint64_t> pending{static_cast<std::uint64_t>(*offset->as_int())};
    std::set<std::uint64_t> seen;
    while (!pending.empty()) {
      const std::uint64_t next = pending.back();
      pending.pop_back();
      // Skips a section already read, so a chain of Prev offsets that returns to itself ends.
      if (!seen.insert(next).second) continue;
      if (seen.size() > kTreeMaxSections) return false;
      std::optional<TreeValue> trailer = section(next);
      if (!trailer) return false;
      // Sections are read newest first, so the first Root found belongs to the latest update and
      // older ones do not replace it.
      if (!root_) {
        if (const TreeValue* root = trailer->get("Root"); root && root->kind == TreeValue::Kind::Ref) root_ = root->ref;
      }
      // The table's own entries first, then its stream of the same update, then older updates.
      if (const TreeValue* prev = trailer->get("Prev"); prev && prev->as_int() && *prev->as_int() >= 0)
        pending.push_back(static_cast<std::uint64_t>(*prev->as_int()));
      if (const TreeValue* stream = trailer->get("XRefStm"); stream && stream->as_int() && *stream->as_int() >= 0)
        pending.push_back(static_cast<std::uint64_t>(*stream->as_int()));
    }
    return root_.has_value();
  }

  std::optional<TreeRef> root() const { return root_; }

  // The object's value (its dictionary for a stream).
  std::optional<TreeValue> resolve(TreeRef ref) {
    const auto it = entries_.find(ref.num);
    if (it == entries_.end()) return std::nullopt;
    const TreeEntry entry = it->second;
    if (entry.type == 1) {
      // The generation in the reference has to equal the one in the table; otherwise the reference
      // names another life of a reused number.
      if (entry.b != ref.gen) return std::nullopt;
      auto object = object_at(entry.a, ref.num);
      if (!object) return std::nullopt;
      return std::move(object->first);
    }
    // Objects inside an object stream have no generation of their own and count as generation 0.
    if (ref.gen != 0) return std::nullopt;
    const auto* packed = object_stream(static_cast<std::uint32_t>(entry.a));
    // For a packed object b is its index in the stream. The index is checked here, as it comes
    // from the cross-reference data and not from the stream itself.
    if (!packed || entry.b >= packed->offsets.size()) return std::nullopt;
    TreeBytes bytes(packed->data);
    // Offsets count from the first object, not from the start of the data. One that points past
    // the end needs no check: the parser meets the end at once and returns nothing.
    TreeParser parser(bytes, packed->first + packed->offsets[entry.b]);
    return parser.value();
  }

 private:
  // A decoded object stream. offsets holds one position per object, in header order.
  struct PackedObjects {
    std::string data;
    std::size_t first = 0;
    std::vector<std::size_t> offsets;
  };

  void note(std::uint32_t num, TreeEntry entry) {
    // The newest section's entry stands; free entries note nothing.
    if (entry.type == 1 || entry.type == 2) entries_.emplace(num, entry);
  }

  // One cross-reference section at `offset`: its trailer dictionary.
  std::optional<TreeValue> section(std::uint64_t offset) {
    if (offset >= size_) return std::nullopt;
    TreeBytes bytes(fd_, size_, offset);
    TreeParser parser(bytes, 0);
    const std::size_t start = parser.pos();
    if (parser.word() == "xref") {
      for (;;) {
        // The word may be "trailer" or the start of a further subsection, so the place is kept and
        // the numbers are read again as values.
        const std::size_t before = parser.pos();
        const std::string first = parser.word();
        if (first == "trailer") {
          auto trailer = parser.value();
          if (!trailer || trailer->kind != TreeValue::Kind::Dict) return std::nullopt;
          return trailer;
        }
        parser.set_pos(before);
        auto from = parser.value();
        auto count = parser.value();
        if (!from || !count || !from->as_int() || !count->as_int() || *from->as_int() < 0 || *count->as_int() < 0)
          return std::nullopt;
        // Bounds the loop and the number of map entries when the count in the file is absurd.
        if (*count->as_int() > 10'000'000) return std::nullopt;
        // A subsection "3 2" describes objects 3 and 4, one line each: offset, generation, then
        // "n" for in use or "f" for free.
        for (std::int64_t i = 0; i < *count->as_int(); ++i) {
          auto where = parser.value();
          auto gen = parser.value();
          const std::string kind = parser.word();
          if (!where || !gen || !where->as_int() || !gen->as_int() || (kind != "n" && kind != "f")) return std::nullopt;
          const std::int64_t num = *from->as_int() + i;
          if (num > UINT32_MAX || *where->as_int() < 0 || *gen->as_int() < 0 || *gen->as_int() > UINT32_MAX)
            return std::nullopt;
          note(static_cast<std::uint32_t>(num), {kind == "n" ? 1 : 0, static_cast<std::uint64_t>(*where->as_int()),
                                                 static_cast<std::uint32_t>(*gen->as_int())});
        }
      }
    }
    // Without the keyword the offset has to hold a cross-reference stream, whose dictionary also
    // serves as the trailer. It is read from the start again as an ordinary object.
    parser.set_pos(start);
    // No number is expected, because the section is known only by its offset.
    auto object = object_at(offset, std::nullopt);
    if (!object || !object->second) return std::nullopt;
    const TreeValue& dict = object->first;
    const TreeValue* type = dict.get("Type");
    if (!type || type->kind != TreeValue::Kind::Name || type->text != "XRef") return std::nullopt;
    if (!xref_stream(dict, *object->second)) return std::nullopt;
    return dict;
  }

  bool xref_stream(const TreeValue& dict, const std::string& data) {
    const TreeValue* w = dict.get("W");
    if (!w || w->kind != TreeValue::Kind::Array || w->items.size() != 3) return false;
    std::size_t widths[3];
    for (int i = 0; i < 3; ++i) {
      const auto v = w->items[static_cast<std::size_t>(i)].as_int();
      // A field of up to 8 bytes fits the 64-bit value it is collected in.
      if (!v || *v < 0 || *v > 8) return false;
      widths[i] = static_cast<std::size_t>(*v);
    }
    const std::size_t row = widths[0] + widths[1] + widths[2];
    // Rows without bytes would never advance through the data, so the length test below could not
    // end the loop.
    if (row == 0) return false;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    if (const TreeValue* index = dict.get("Index"); index && index->kind == TreeValue::Kind::Array) {
      // Index lists pairs of first number and count: [0 1 5 2] covers objects 0, 5 and 6. Without
      // it the rows run from 0 up to Size.
      for (std::size_t i = 0; i + 1 < index->items.size(); i += 2) {
        const auto from = index->items[i].as_int(), count = index->items[i + 1].as_int();
        if (!from || !count || *from < 0 || *count < 0) return false;
        ranges.emplace_back(*from, *count);
      }
    } else {
      const TreeValue* size = dict.get("Size");
      if (!size || !size->as_int() || *size->as_int() < 0) return false;
      ranges.emplace_back(0, *size->as_int());
    }
    std::size_t at = 0;
    // Reads one big-endian number and moves on. With widths 1, 2, 1 the row 01 02 10 00 gives type
    // 1, offset 0x0210 = 528 and generation 0.
    auto field = [&](std::size_t width, std::uint64_t fallback) {
      if (width == 0) return fallback;
      std::uint64_t v = 0;
      for (std::size_t k = 0; k < width; ++k) v = (v << 8) | static_cast<unsigned char>(data[at++]);
      return v;
    };
    for (const auto& [from, count] : ranges) {
      for (std::int64_t i = 0; i < count; ++i) {
        // Checked once per row, so field can index the data without a test of its own.
        if (at + row > data.size()) return true;  // a short stream lists what it holds
        // A type field of width 0 means type 1, an object at an offset; the other two fields fall
        // back to 0.
        const std::uint64_t type = field(widths[0], 1);
        const std::uint64_t a = field(widths[1], 0);
        const std::uint64_t b = field(widths[2], 0);
        const std::int64_t num = from + i;
        if (num > UINT32_MAX || b > UINT32_MAX) return false;
        // Types above 2 become 0, which note ignores, so an unknown kind of entry does not spoil
        // the rest of the section.
        note(static_cast<std::uint32_t>(num), {static_cast<int>(type > 2 ? 0 : type), a, static_cast<std::uint32_t>(b)});
      }
    }
    return true;
  }

  // "num gen obj value" at `offset`: the value and, for a stream, its decoded data. `expected`
  // is the number the object must carry.
  std::optional<std::pair<TreeValue, std::optional<std::string>>> object_at(std::uint64_t offset,
                                                                           std::optional<std::uint32_t> expected) {
    if (offset >= size_) return std::nullopt;
    TreeBytes bytes(fd_, size_, offset);
    TreeParser parser(bytes, 0);
    auto num = parser.value();
    if (!num) return std::nullopt;
    // "num gen" followed by "obj" reads as a number pair the parser does not join: read them apart.
    if (num->kind == TreeValue::Kind::Ref) return std::nullopt;
    auto gen = parser.value();
    // word() runs only after both numbers proved to be integers, so the tokens are consumed in the
    // order in which they stand.
    if (!num->as_int() || !gen || !gen->as_int() || parser.word() != "obj") return std::nullopt;
    // Catches an entry whose offset leads to some other object.
    if (expected && *num->as_int() != static_cast<std::int64_t>(*expected)) return std::nullopt;
    auto value = parser.value();
    if (!value) return std::nullopt;
    const std::size_t after_value = parser.pos();
    // Only a dictionary can introduce a stream. Any other value, or a dictionary followed by
    // another word, is returned without data.
    if (value->kind != TreeValue::Kind::Dict || parser.word() != "stream") {
      parser.set_pos(after_value);
      return std::pair<TreeValue, std::optional<std::string>>(std::move(*value), std::nullopt);
    }
    // The data starts after the end of line that follows the keyword.
    std::size_t data_at = parser.pos();
    // Accepts CR LF, LF alone or CR alone after the keyword. Skipping more would eat into the
    // data.
    if (bytes.at(data_at) == '\r') ++data_at;
    if (bytes.at(data_at) == '\n') ++data_at;
    const TreeValue* length = value->get("Length");
    std::optional<std::int64_t> count = length ? length->as_int() : std::nullopt;
    // Length may itself be a reference, and resolving it can lead back here through another
    // stream. The counter stops such a chain after two levels; the length then stays unknown and
    // the object fails.
    if (length && length->kind == TreeValue::Kind::Ref && depth_ < 2) {
      ++depth_;
      auto resolved = resolve(length->ref);
      --depth_;
      if (resolved) count = resolved->as_int();
    }
    if (!count || *count < 0) return std::nullopt;
    // A length that reaches past the end of the file or beyond 64 MiB gives nothing, and the
    // object is refused.
    auto raw = bytes.slice(data_at, static_cast<std::size_t>(*count));
    if (!raw) return std::nullopt;
    auto decoded = decode(*value, std::move(*raw));
    if (!decoded) return std::nullopt;
    return std::pair<TreeValue, std::optional<std::string>>(std::move(*value), std::move(*decoded));
  }

  // The stream's data through its filter: none, or /FlateDecode with or without PNG predictors.
  static std::optional<std::string> decode(const TreeValue& dict, std::string raw) {
    const TreeValue* filter = dict.get("Filter");
    // An array with one filter is treated like that filter alone, and an empty one like no filter.
    // Chains of several are not decoded.
    if (filter && filter->kind == TreeValue::Kind::Array) {
      if (filter->items.empty()) filter = nullptr;
      else if (filter->items.size() == 1) filter = &filter->items[0];
      else return std::nullopt;
    }
    if (!filter || filter->kind == TreeValue::Kind::Null) return raw;
    if (filter->kind != TreeValue::Kind::Name || (filter->text != "FlateDecode" && filter->text != "Fl"))
      return std::nullopt;
    auto inflated = tree_inflate(raw);
    if (!inflated) return std::nullopt;
    const TreeValue* parms = dict.get("DecodeParms");
    // Parameters may be wrapped in an array like the filter. Here too only a single element is
    // used.
    if (parms && parms->kind == TreeValue::Kind::Array) parms = parms->items.size() == 1 ? &parms->items[0] : nullptr;
    if (!parms || parms->kind != TreeValue::Kind::Dict) return inflated;
    const TreeValue* predictor = parms->get("Predictor");
    const std::int64_t kind = predictor && predictor->as_int() ? *predictor->as_int() : 1;
    // 1 means no prediction and is also the value when the entry is missing.
    if (kind == 1) return inflated;
    if (kind < 10) return std::nullopt;
    const TreeValue* columns = parms->get("Columns");
    const TreeValue* colors = parms->get("Colors");
    const TreeValue* bits = parms->get("BitsPerComponent");
    // tree_unpredict takes the byte directly to the left as the neighbour, which holds only for
    // one component of 8 bits. Missing entries count as exactly that.
    if ((colors && colors->as_int() != 1) || (bits && bits->as_int() != 8)) return std::nullopt;
    const std::int64_t width = columns && columns->as_int() ? *columns->as_int() : 1;
    if (width <= 0) return std::nullopt;
    return tree_unpredict(*inflated, static_cast<std::size_t>(width));
  }

  const PackedObjects* object_stream(std::uint32_t num) {
    if (auto it = packed_.find(num); it != packed_.end()) return it->second.get();
    const auto it = entries_.find(num);
    // The container has to lie at an offset in the file. An object stream packed inside another
    // one is refused, so unpacking cannot nest.
    if (it == entries_.end() || it->second.type != 1) return nullptr;
    auto object = object_at(it->second.a, num);
    if (!object || !object->second) return nullptr;
    const TreeValue* n = object->first.get("N");
    const TreeValue* first = object->first.get("First");
    if (!n || !first || !n->as_int() || !first->as_int() || *n->as_int() < 0 || *first->as_int() < 0) return nullptr;
    auto packed = std::make_unique<PackedObjects>();
    packed->data = std::move(*object->second);
    packed->first = static_cast<std::size_t>(*first->as_int());
    // Nothing is evicted: once the total would pass the limit, further object streams fail and so
    // do the objects in them.
    if (cached_bytes_ + packed->data.size() > kTreeMaxCachedStreams) return nullptr;
    // The header holds pairs of object number and offset in front of the first object. Cutting the
    // text there keeps the parser from reading object data as pairs.
    TreeBytes header(packed->data.substr(0, std::min(packed->first, packed->data.size())));
    TreeParser parser(header, 0);
    // For the header "11 0 12 30" and N = 2 the offsets are 0 and 30. A header with fewer pairs
    // than N ends the loop with a failure, so a huge N does no harm.
    for (std::int64_t i = 0; i < *n->as_int(); ++i) {
      auto object_num = parser.value();
      auto at = parser.value();
      if (!object_num || !at || !at->as_int() || *at->as_int() < 0) return nullptr;
      packed->offsets.push_back(static_cast<std::size_t>(*at->as_int()));
    }
    cached_bytes_ += packed->data.size();
    // Stored only once it is complete. The returned pointer stays valid, as entries are not
    // removed while this object lives.
    return packed_.emplace(num, std::move(packed)).first->second.get();
  }

  int fd_;
  std::uint64_t size_;
  std::optional<TreeRef> root_;
  std::map<std::uint32_t, TreeEntry> entries_;
  std::map<std::uint32_t, std::unique_ptr<PackedObjects>> packed_;
  std::size_t cached_bytes_ = 0;
  // How many indirect stream lengths are being resolved at the moment.
  int depth_ = 0;
};

}  // namespace

PageTreeReading read_page_tree(int fd) {
  struct stat st {};
  // The size is needed to bound the reads, and only a regular file has one that means anything
  // here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  TreeFile file(fd, static_cast<std::uint64_t>(st.st_size));
  if (!file.load_sections()) return {};
  // The root is present whenever load_sections returned true.
  const auto catalog = file.resolve(*file.root());
  if (!catalog || catalog->kind != TreeValue::Kind::Dict) return {};
  const TreeValue* pages = catalog->get("Pages");
  if (!pages || pages->kind != TreeValue::Kind::Ref) return {};

  PageTreeReading reading;
  // Holds the nodes met so far. The top node is entered at the start because the walk below only
  // inserts kids.
  std::set<TreeRef> met{pages->ref};
  // Depth-first, the path from the root kept for telling a loop from a repeat.
  struct Step {
    TreeRef ref;
    std::vector<TreeRef> kids;
    std::size_t next = 0;
  };
  // An explicit stack of unfinished inner nodes. on_path holds the same nodes for quick lookup and
  // has to change together with it.
  std::vector<Step> path;
  std::set<TreeRef> on_path;
  std::uint64_t visited = 0;
  auto enter = [&](TreeRef ref) -> std::optional<bool> {  // true: a leaf; none: unreadable
    // Bounds the total work and the depth. Going past either limit makes the tree unreadable,
    // which is not reported as a fault.
    if (++visited > kMaxPageTreeNodes || path.size() > kMaxPageTreeDepth) return std::nullopt;
    const auto node = file.resolve(ref);
    if (!node || node->kind != TreeValue::Kind::Dict) return std::nullopt;
    const TreeValue* kids = node->get("Kids");
    const TreeValue* type = node->get("Type");
    // A node named Page is a leaf even when it has Kids, and a node without a Kids array is a leaf
    // whatever its type.
    const bool leaf = (type && type->kind == TreeValue::Kind::Name && type->text == "Page") ||
                      !kids || kids->kind != TreeValue::Kind::Array;
    if (leaf) return true;
    Step step{ref, {}, 0};
    // Kids that are not references are passed over and not counted. An inner node left without
    // kids contributes no pages.
    for (const TreeValue& kid : kids->items)
      if (kid.kind == TreeValue::Kind::Ref) step.kids.push_back(kid.ref);
    path.push_back(std::move(step));
    on_path.insert(ref);
    return false;
  };
  const auto root_leaf = enter(pages->ref);
  if (!root_leaf) return {};
  // The tree consists of a single page, so there is nothing to walk.
  if (*root_leaf) return {true, 1, PageTreeFault::None};
  while (!path.empty()) {
    Step& top = path.back();
    if (top.next >= top.kids.size()) {
      // The branch is finished. Its node leaves on_path but stays in met, so meeting it again is a
      // repeat and no longer a loop.
      on_path.erase(top.ref);
      path.pop_back();
      continue;
    }
    // Copied out and advanced before enter is called: enter may push onto path, which can move the
    // steps and leave top dangling.
    const TreeRef kid = top.kids[top.next++];
    // Tested before met, which also contains the nodes on the path. If A lists B and B lists A the
    // result is a loop; if A lists the page P twice it is a repeat, with one page counted.
    if (on_path.count(kid)) return {true, reading.pages, PageTreeFault::Loop};
    if (!met.insert(kid).second) return {true, reading.pages, PageTreeFault::RepeatedNode};
    const auto leaf = enter(kid);
    // One unreadable node discards the whole reading, since a partial count would pass for the
    // real one.
    if (!leaf) return {};
    if (*leaf) ++reading.pages;
  }
  reading.read = true;
  return reading;
}

Result<Unit, std::string> check_page_tree(int fd) {
  const PageTreeReading reading = read_page_tree(fd);
  // An unreadable tree is let through: this check reports only damage it has seen, and the file
  // may still be one that another reader can open.
  if (!reading.read) return Unit{};
  switch (reading.fault) {
    case PageTreeFault::None:
      return Unit{};
    case PageTreeFault::RepeatedNode:
      return err(std::string("打开 PDF 失败：页面树已损坏：同一页面在页面树中出现了不止一次"));
    case PageTreeFault::Loop:
      return err(std::string("打开 PDF 失败：页面树已损坏：页面树中有循环"));
  }
  return Unit{};
}

}  // namespace tova::pdf
