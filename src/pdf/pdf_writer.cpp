/*
 * Builds a PDF 1.7 file in memory from TrueType fonts, RGB images, pages of drawing operations and
 * bookmarks. Fonts are parsed and images compressed as they are added, and the handles returned
 * are indexes into the document's state; pages and bookmarks are only stored, and are checked when
 * the file is made. Saving first turns the pages into content streams, which gives each character
 * shown a CID in its font, and only then subsets the fonts to those characters. Every object gets
 * its number before others refer to it, and the table of objects is written out last, when all
 * bodies are known.
 */
#include "pdf/pdf_writer.h"

#include <hb-ot.h>
#include <hb-subset.h>
#include <hb.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "core/text_util.h"

namespace tova::pdf {

// What a document holds, outside the anonymous namespace because State has members of them.
namespace pdf_writer_detail {

// A parsed font: its bytes (which the face reads in place), the face and a font at units per em.
struct PdfWriterFont {
  // Must not change once the face is made, since the face holds a pointer into this buffer.
  std::string bytes;
  hb_face_t* face = nullptr;
  hb_font_t* font = nullptr;
  PdfWriterFont() = default;
  PdfWriterFont(const PdfWriterFont&) = delete;
  PdfWriterFont& operator=(const PdfWriterFont&) = delete;
  // The font goes before its face, and `bytes` is destroyed after this body, so nothing reads
  // freed memory. Both calls accept null, which covers a font refused before `font` was created.
  ~PdfWriterFont() {
    hb_font_destroy(font);
    hb_face_destroy(face);
  }
};

// Bytes in a mapping of their own, so that giving them up returns their memory to the system at
// once: a heap block among later ones would stay resident, and a document holds hundreds.
class PdfWriterPacked {
 public:
  PdfWriterPacked() = default;
  PdfWriterPacked(const PdfWriterPacked&) = delete;
  PdfWriterPacked& operator=(const PdfWriterPacked&) = delete;
  // The source is left with no mapping, so its destructor unmaps nothing and the pages have one
  // owner.
  PdfWriterPacked(PdfWriterPacked&& other) noexcept
      : map_(std::exchange(other.map_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  PdfWriterPacked& operator=(PdfWriterPacked&& other) noexcept {
    // Without this test a self-assignment would unmap the very data it is meant to keep.
    if (this != &other) {
      release();
      map_ = std::exchange(other.map_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~PdfWriterPacked() { release(); }

  // A copy of `bytes` (not empty), or the system's refusal of the mapping.
  static Result<PdfWriterPacked, std::string> copy_of(std::string_view bytes) {
    // A length of 0 makes mmap fail, hence the rule that `bytes` is not empty; a finished zlib
    // stream always has at least its header and checksum.
    void* map = ::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return err(fmt::format("为页面图片分配内存失败：{}", os_error_text(errno)));
    std::memcpy(map, bytes.data(), bytes.size());
    PdfWriterPacked packed;
    packed.map_ = map;
    packed.size_ = bytes.size();
    return packed;
  }
  // Valid until release() or an assignment to this object; empty after release().
  std::string_view view() const { return {static_cast<const char*>(map_), size_}; }
  // May be called again: the second call finds a null map and does nothing.
  void release() {
    if (map_) ::munmap(map_, size_);
    map_ = nullptr;
    size_ = 0;
  }

 private:
  void* map_ = nullptr;
  std::size_t size_ = 0;
};

// An image as its Flate stream, compressed when it was added: the raw pixels of a long document
// would not fit in memory.
struct PdfWriterImage {
  // The compressed stream does not record the image's shape, so it is kept here for the image
  // dictionary and for the size on the page.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PdfWriterPacked flate;
};

}  // namespace pdf_writer_detail

using pdf_writer_detail::PdfWriterFont;
using pdf_writer_detail::PdfWriterImage;
using pdf_writer_detail::PdfWriterPacked;

namespace {

// Identity-H codes are two bytes; CID 0 stays the font's .notdef.
constexpr std::uint32_t kPdfWriterMaxCid = 0xFFFF;

// Takes over one reference to a HarfBuzz blob and drops it at the end of the scope, so early error
// returns need no clean-up. The view from bytes() lasts no longer than this object.
struct PdfWriterBlob {
  hb_blob_t* blob = nullptr;
  explicit PdfWriterBlob(hb_blob_t* b) : blob(b) {}
  ~PdfWriterBlob() { hb_blob_destroy(blob); }
  PdfWriterBlob(const PdfWriterBlob&) = delete;
  PdfWriterBlob& operator=(const PdfWriterBlob&) = delete;
  std::string_view bytes() const {
    unsigned length = 0;
    const char* data = hb_blob_get_data(blob, &length);
    return {data, length};
  }
};

// Numbers as PDF writes them: at most four decimals, no trailing zeros, never "-0".
std::string pdf_writer_number(double value) {
  // Fixed notation, because PDF has no exponent form. The four decimals guarantee a point, where
  // the stripping of zeros stops: 100 gives "100.0000", "100." and then "100", while 612.5 gives
  // "612.5". The value must be finite, which callers check first.
  std::string s = fmt::format("{:.4f}", value);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  // A tiny negative such as -0.00001 is formatted "-0.0000" and stripped to "-0".
  if (s == "-0" || s.empty()) return std::string("0");
  return s;
}

// Characters above U+FFFF become a surrogate pair: for U+1F600, v is 0xF600, its top bits give
// D83D and its low ten bits DE00.
void pdf_writer_append_utf16be_hex(std::string& out, char32_t c) {
  if (c >= 0x10000) {
    const char32_t v = c - 0x10000;
    out += fmt::format("{:04X}{:04X}", static_cast<unsigned>(0xD800 + (v >> 10)),
                       static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
  } else {
    out += fmt::format("{:04X}", static_cast<unsigned>(c));
  }
}

// A text string (Info, outline titles): UTF-16BE with its byte-order mark, in hex.
std::string pdf_writer_text_string(std::string_view utf8) {
  // In hex form parentheses and backslashes need no escaping; "A" becomes <FEFF0041>, and an empty
  // text <FEFF>.
  std::string out = "<FEFF";
  for (const char32_t c : decode_pdf_text(utf8)) pdf_writer_append_utf16be_hex(out, c);
  out += ">";
  return out;
}

// Compresses in one call into a buffer of zlib's worst-case size, so it cannot run out of room.
// `size` goes in as the capacity and comes back as the length written, to which the buffer is then
// cut.
Result<std::string, std::string> pdf_writer_deflate(std::string_view data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                           static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) return err(fmt::format("压缩 PDF 数据流失败（zlib {}）", rc));
  out.resize(size);
  return out;
}

// `data` compressed chunk by chunk, so no buffer of the input's size is made beside the input.
Result<std::string, std::string> pdf_writer_deflate_stream(std::string_view data) {
  // Zeroed so that zlib finds null allocator fields and uses its own allocator.
  z_stream z{};
  if (const int rc = deflateInit(&z, Z_DEFAULT_COMPRESSION); rc != Z_OK)
    return err(fmt::format("压缩 PDF 数据流失败（zlib {}）", rc));
  std::string out;
  constexpr std::size_t kChunk = 1 << 16;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  int rc = Z_OK;
  std::size_t left = data.size();
  do {
    // zlib counts its input in a 32-bit field, so larger inputs are handed over in rounds of at
    // most 1 GiB; next_in moves on by itself between rounds.
    const auto take = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    z.avail_in = take;
    left -= take;
    // Z_FINISH may only come with the last input. Empty input takes this branch in the first round
    // and still gives a complete stream.
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      // The output grows by 64 KiB for each call and is cut back by what zlib left unused: with
      // 1000 bytes left over, 64536 are kept. A completely filled chunk may mean more output is
      // waiting, so the inner loop runs again.
      const std::size_t at = out.size();
      out.resize(at + kChunk);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + at);
      z.avail_out = kChunk;
      rc = deflate(&z, flush);
      out.resize(at + kChunk - z.avail_out);
    } while (z.avail_out == 0 && rc != Z_STREAM_ERROR);
  } while (left > 0 && rc != Z_STREAM_ERROR);
  // Frees zlib's state on success and failure alike, so it comes before the result is tested.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return err(fmt::format("压缩 PDF 数据流失败（zlib {}）", rc));
  return out;
}

// A font-name tag of six capitals from the glyphs the subset holds (FNV-1a over their ids).
std::string pdf_writer_subset_tag(const std::set<hb_codepoint_t>& glyphs) {
  // The set is walked in ascending order, so the same glyphs give the same tag whatever order the
  // text used them in. Each id goes in as four bytes, lowest first.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const hb_codepoint_t g : glyphs) {
    for (int shift = 0; shift < 32; shift += 8) {
      h ^= (g >> shift) & 0xFF;
      h *= 0x100000001b3ull;
    }
  }
  std::string tag;
  for (int i = 0; i < 6; ++i) {
    // Takes the hash's base-26 digits, lowest first: a remainder of 3 gives 'D'.
    tag += static_cast<char>('A' + h % 26);
    h /= 26;
  }
  return tag;
}

// The PostScript name of the face with only the characters a PDF name takes plainly.
std::string pdf_writer_font_base_name(hb_face_t* face) {
  // `size` is the buffer's capacity on the way in and the name's length on the way out, so a name
  // longer than 127 bytes is cut. A face without such a name leaves nothing to copy and ends up as
  // "Font".
  char buffer[128];
  unsigned size = sizeof buffer;
  hb_ot_name_get_utf8(face, HB_OT_NAME_ID_POSTSCRIPT_NAME, HB_LANGUAGE_INVALID, &size, buffer);
  std::string name;
  for (unsigned i = 0; i < size && buffer[i]; ++i) {
    const char c = buffer[i];
    // Spaces, slashes and brackets would end a PDF name or need escaping, so "My Font (1)" becomes
    // "MyFont1".
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
      name += c;
  }
  return name.empty() ? "Font" : name;
}

// Reads a big-endian signed value as font tables store it: bytes FF 38 give -200. A read past the
// end gives 0, so a missing or short table yields zeros and no failure.
std::int16_t pdf_writer_read_i16(std::string_view table, std::size_t at) {
  if (at + 2 > table.size()) return 0;
  return static_cast<std::int16_t>((static_cast<std::uint8_t>(table[at]) << 8) | static_cast<std::uint8_t>(table[at + 1]));
}

// The objects of a file in order of their numbers (1-based), bodies filled in as they are made.
class PdfWriterObjectTable {
 public:
  // Hands out the next number before the body exists, so that objects can refer to each other in
  // both directions. The first call returns 1.
  std::uint32_t reserve() {
    bodies_.emplace_back();
    return static_cast<std::uint32_t>(bodies_.size());
  }
  // `number` must come from reserve(); 0 would index outside the table.
  void set(std::uint32_t number, std::string body) { bodies_[number - 1].text = std::move(body); }
  // A stream whose Flate data is held elsewhere; it is read (not copied) when the file is made.
  void set_packed_stream(std::uint32_t number, std::string_view dict_entries, PdfWriterPacked& data) {
    // Only the part up to the stream's first byte is made here; serialise() adds the data and the
    // closing keyword. The table keeps a pointer to `data`, which must stay in place and unchanged
    // until then.
    bodies_[number - 1].text =
        fmt::format("<< {} /Filter /FlateDecode /Length {} >>\nstream\n", dict_entries, data.view().size());
    bodies_[number - 1].packed = &data;
  }
  Result<Unit, std::string> set_stream(std::uint32_t number, std::string_view dict_entries, std::string_view data) {
    auto packed = pdf_writer_deflate(data);
    if (!packed) return err(std::move(packed).error());
    std::string body = fmt::format("<< {} /Filter /FlateDecode /Length {} >>\nstream\n", dict_entries, packed->size());
    body += *packed;
    // The line break before the keyword is not part of the data, so /Length leaves it out.
    body += "\nendstream";
    set(number, std::move(body));
    return Unit{};
  }
  // The file. With `release_packed` each held stream is given up as soon as it is copied in, so
  // the file and the streams not yet written never take more than their sum.
  std::string serialise(std::uint32_t root, std::uint32_t info, bool release_packed) const {
    constexpr std::string_view kPacked = "\nendstream";
    // Reserves for the whole file at once, because regrowing the string would for a while hold two
    // copies of it. The 48 bytes for each object cover its opening and closing lines and its
    // 20-byte row in the cross-reference table.
    std::size_t total = 64;
    for (const Body& body : bodies_)
      total += body.text.size() + 48 + (body.packed ? body.packed->view().size() + kPacked.size() : 0);
    std::string out;
    out.reserve(total);
    // The four bytes above 127 in the second line tell tools that the file is binary and not text.
    out += "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < bodies_.size(); ++i) {
      // The offset must point at the first digit of "N 0 obj", so it is taken before that line is
      // added. The first object starts at 15, after the 9 and 6 bytes of the header lines.
      offsets.push_back(out.size());
      out += fmt::format("{} 0 obj\n", i + 1);
      out += bodies_[i].text;
      if (PdfWriterPacked* packed = bodies_[i].packed) {
        out += packed->view();
        out += kPacked;
        // The view is empty from here on, so the same image cannot be written a second time.
        if (release_packed) packed->release();
      }
      out += "\nendobj\n";
    }
    const std::size_t xref = out.size();
    // Row 0 is the head of the list of free objects, so the table and /Size count one more than
    // there are objects.
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", bodies_.size() + 1);
    // Readers find a row by its position, so each must be exactly 20 bytes, including the space
    // before the line break: offset 15 gives "0000000015 00000 n ".
    for (const std::size_t offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
    out += fmt::format("trailer\n<< /Size {} /Root {} 0 R /Info {} 0 R >>\nstartxref\n{}\n%%EOF\n", bodies_.size() + 1,
                       root, info, xref);
    return out;
  }

 private:
  // `packed` is borrowed from the image that owns it, and is null for an object whose whole body
  // is in `text`.
  struct Body {
    std::string text;
    PdfWriterPacked* packed = nullptr;  // the stream's data, after `text`
  };
  std::vector<Body> bodies_;
};

// The characters shown in one font, each with its CID in order of first use.
struct PdfWriterFontUse {
  // The two members are inverses: by_cid[cid_of[c]] is c. As by_cid starts with one entry, its
  // size is always the next free CID.
  std::map<char32_t, std::uint32_t> cid_of;
  std::vector<char32_t> by_cid{0};  // index = CID; CID 0 is .notdef
};

// Maps each code back to its character, which is what lets a reader copy and search the text
// although the codes themselves are arbitrary.
std::string pdf_writer_to_unicode_cmap(const PdfWriterFontUse& use) {
  std::string cmap =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  // Leaves out CID 0, which stands for no character.
  const std::size_t count = use.by_cid.size() - 1;
  for (std::size_t first = 1; first <= count; first += 100) {
    // A bfchar block may hold at most 100 entries, so 250 characters make blocks for CIDs 1 to
    // 100, 101 to 200 and 201 to 250.
    const std::size_t last = std::min(count, first + 99);
    cmap += fmt::format("{} beginbfchar\n", last - first + 1);
    for (std::size_t cid = first; cid <= last; ++cid) {
      cmap += fmt::format("<{:04X}> <", cid);
      pdf_writer_append_utf16be_hex(cmap, use.by_cid[cid]);
      cmap += ">\n";
    }
    cmap += "endbfchar\n";
  }
  cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  return cmap;
}

}  // namespace

// Decoding trusts the lead byte for a sequence's length, which is right only for well-formed
// UTF-8, so the text passes through lossy_utf8 first.
std::u32string decode_pdf_text(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  std::u32string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto b = static_cast<unsigned char>(valid[i]);
    // The lead byte keeps its low bits and each following byte adds six: E4 B8 AD gives 0x4, then
    // 0x138, then 0x4E2D. The bounds test in the loop stops a sequence at the end of the text.
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len && i + k < valid.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

// `fonts` and `images` only grow, so a handle stays valid for the document's life. Fonts sit
// behind pointers because growth of the vector would otherwise move `bytes`, and with it the short
// strings a face may point into.
struct PdfWriterDocument::State {
  std::string title;
  std::optional<std::string> author;
  std::vector<std::unique_ptr<PdfWriterFont>> fonts;
  std::vector<PdfWriterImage> images;
  std::vector<PdfBookmark> bookmarks;
  std::vector<PdfPage> pages;
  // Set once the image streams have been released; both ways of saving refuse from then on.
  bool images_given_up = false;
};

PdfWriterDocument::PdfWriterDocument(std::string title) : state_(new State) { state_->title = std::move(title); }
// The source is left with a null state, so it may only be destroyed or assigned to: the other
// methods use the pointer unchecked.
PdfWriterDocument::PdfWriterDocument(PdfWriterDocument&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
PdfWriterDocument& PdfWriterDocument::operator=(PdfWriterDocument&& other) noexcept {
  if (this != &other) {
    delete state_;
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}
PdfWriterDocument::~PdfWriterDocument() { delete state_; }

Result<PdfFontHandle, std::string> PdfWriterDocument::add_font(std::string bytes) {
  auto font = std::make_unique<PdfWriterFont>();
  // The bytes reach their final place before their address is taken for the blob, which borrows
  // them and copies nothing.
  font->bytes = std::move(bytes);
  hb_blob_t* blob = hb_blob_create(font->bytes.data(), static_cast<unsigned>(font->bytes.size()),
                                   HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  font->face = hb_face_create(blob, 0);
  // The face holds a reference of its own, so ours can go at once.
  hb_blob_destroy(blob);
  // HarfBuzz does not return null for data it cannot read but a face without glyphs, so this test
  // also catches files that are not fonts.
  if (hb_face_get_glyph_count(font->face) == 0) return err(std::string("字体没有字形"));
  const PdfWriterBlob glyf(hb_face_reference_table(font->face, HB_TAG('g', 'l', 'y', 'f')));
  // The font is later embedded as TrueType (CIDFontType2 with FontFile2), which needs glyf
  // outlines; a font with only CFF outlines is refused here.
  if (glyf.bytes().empty()) return err(std::string("字体没有 glyf 轮廓"));
  font->font = hb_font_create(font->face);
  state_->fonts.push_back(std::move(font));
  return PdfFontHandle{static_cast<std::uint32_t>(state_->fonts.size() - 1)};
}

Result<PdfImageHandle, std::string> PdfWriterDocument::add_rgb_image(std::uint32_t width, std::uint32_t height,
                                                                     std::vector<std::uint8_t> rgb) {
  // The division comes first because width × height × 3 could wrap around for huge sizes. A 2×2
  // image needs 12 bytes: 13 also divide down to a height of 2, and the exact product then refuses
  // them.
  if (width == 0 || height == 0 || rgb.size() / 3 / width != height || rgb.size() != std::size_t{width} * height * 3)
    return err(fmt::format("图片像素数与尺寸 {}×{} 不符", width, height));
  std::vector<std::uint8_t> pixels = std::move(rgb);
  auto packed = pdf_writer_deflate_stream({reinterpret_cast<const char*>(pixels.data()), pixels.size()});
  if (!packed) return err(std::move(packed).error());
  pixels = {};
  // Moves the stream from the string it grew in to a mapping that can be given back on its own.
  auto held = PdfWriterPacked::copy_of(*packed);
  if (!held) return err(std::move(held).error());
  state_->images.push_back({width, height, std::move(held).value()});
  return PdfImageHandle{static_cast<std::uint32_t>(state_->images.size() - 1)};
}

void PdfWriterDocument::set_title(std::string title) { state_->title = std::move(title); }
void PdfWriterDocument::set_author(std::string author) { state_->author = std::move(author); }
void PdfWriterDocument::add_bookmark(PdfBookmark bookmark) { state_->bookmarks.push_back(std::move(bookmark)); }
// Replaces the whole list. Bookmarks may be added before or after, since their page numbers are
// checked only on saving.
void PdfWriterDocument::set_pages(std::vector<PdfPage> pages) { state_->pages = std::move(pages); }
std::size_t PdfWriterDocument::page_count() const { return state_->pages.size(); }

namespace {

// One page's content stream, the fonts and images it uses, and the characters it shows.
struct PdfWriterPageContent {
  std::string stream;
  // Indexes into the document's fonts and images. As sets they list each resource once, however
  // often the page uses it.
  std::set<std::uint32_t> fonts;
  std::set<std::uint32_t> images;
};

// Translates operations one for one into PDF operators and stops at the first invalid one. `uses`
// is shared by all pages, so a character keeps the CID it got on an earlier page.
Result<PdfWriterPageContent, std::string> pdf_writer_page_content(const PdfPage& page, std::vector<PdfWriterFontUse>& uses,
                                                     const std::vector<PdfWriterImage>& images) {
  PdfWriterPageContent content;
  // Starts unset for each page, because a content stream does not inherit the font of the page
  // before.
  std::optional<std::uint32_t> font;
  // Infinity and NaN would be formatted as words, which are not PDF numbers.
  auto finite = [](float v) { return std::isfinite(v); };
  for (const PdfOperation& operation : page.operations) {
    std::string& s = content.stream;
    if (std::holds_alternative<op::BeginText>(operation)) {
      s += "BT\n";
    } else if (std::holds_alternative<op::EndText>(operation)) {
      s += "ET\n";
    } else if (const auto* f = std::get_if<op::SetFont>(&operation)) {
      if (f->font.index >= uses.size()) return err(std::string("页面引用了不存在的字体"));
      if (!finite(f->size)) return err(std::string("字号不是有限数"));
      font = f->font.index;
      content.fonts.insert(*font);
      s += fmt::format("/F{} {} Tf\n", *font, pdf_writer_number(f->size));
    } else if (const auto* l = std::get_if<op::SetLineHeight>(&operation)) {
      if (!finite(l->leading)) return err(std::string("行距不是有限数"));
      s += fmt::format("{} TL\n", pdf_writer_number(l->leading));
    } else if (const auto* m = std::get_if<op::SetTextRenderingMode>(&operation)) {
      if (m->mode < 0 || m->mode > 7) return err(fmt::format("文本渲染模式 {} 无效", m->mode));
      s += fmt::format("{} Tr\n", m->mode);
    } else if (const auto* c = std::get_if<op::SetTextCursor>(&operation)) {
      if (!finite(c->x) || !finite(c->y)) return err(std::string("文本位置不是有限数"));
      s += fmt::format("{} {} Td\n", pdf_writer_number(c->x), pdf_writer_number(c->y));
    } else if (const auto* t = std::get_if<op::WriteText>(&operation)) {
      if (!font) return err(std::string("写文本前未设置字体"));
      PdfWriterFontUse& use = uses[*font];
      s += "<";
      for (const char32_t ch : decode_pdf_text(t->text)) {
        // The next free CID is offered and taken only if the character is new: "ABA" in an unused
        // font gets 1, 2, 1 and is written <000100020001>.
        auto [it, added] = use.cid_of.try_emplace(ch, static_cast<std::uint32_t>(use.by_cid.size()));
        if (added) {
          // The code would no longer fit in four hex digits. The save as a whole fails, so the
          // half-made entry in `uses` does no harm.
          if (it->second > kPdfWriterMaxCid) return err(std::string("一个字体中的不同字符超过 65535 个"));
          use.by_cid.push_back(ch);
        }
        s += fmt::format("{:04X}", it->second);
      }
      s += "> Tj\n";
    } else if (std::holds_alternative<op::LineBreak>(operation)) {
      s += "T*\n";
    } else if (const auto* i = std::get_if<op::PlaceImage>(&operation)) {
      if (i->image.index >= images.size()) return err(std::string("页面引用了不存在的图片"));
      if (!finite(i->dpi) || i->dpi <= 0) return err(std::string("图片分辨率无效"));
      const PdfWriterImage& image = images[i->image.index];
      content.images.insert(i->image.index);
      // An image fills a unit square, which the matrix scales to its size in points: 600 pixels at
      // 150 dpi become 288. The page's origin is its lower left corner, and q and Q keep the
      // scaling from what follows.
      s += fmt::format("q {} 0 0 {} 0 0 cm /Im{} Do Q\n", pdf_writer_number(image.width * 72.0 / i->dpi),
                       pdf_writer_number(image.height * 72.0 / i->dpi), i->image.index);
    }
  }
  return content;
}

// The six objects of a Type0 font over a subset CIDFontType2 whose glyphs are those of `use`.
Result<Unit, std::string> pdf_writer_write_font(PdfWriterObjectTable& objects, std::uint32_t type0, const PdfWriterFont& font,
                                         const PdfWriterFontUse& use) {
  // Indexed by CID, with glyph ids of the full font; those in the subset differ. Glyph 0 is kept
  // in every subset, as it is the fallback for characters the font lacks.
  std::vector<hb_codepoint_t> old_gid(use.by_cid.size(), 0);
  std::set<hb_codepoint_t> glyphs{0};
  for (std::size_t cid = 1; cid < use.by_cid.size(); ++cid) {
    hb_codepoint_t gid = 0;
    // A character without a glyph is drawn as .notdef, but keeps its CID and so can still be
    // copied as text. Several CIDs may share one glyph.
    if (!hb_font_get_nominal_glyph(font.font, use.by_cid[cid], &gid)) gid = 0;
    old_gid[cid] = gid;
    glyphs.insert(gid);
  }
  hb_subset_input_t* input = hb_subset_input_create_or_fail();
  if (!input) return err(std::string("字体子集化失败"));
  hb_set_t* glyph_set = hb_subset_input_glyph_set(input);
  for (const hb_codepoint_t g : glyphs) hb_set_add(glyph_set, g);
  hb_subset_input_set_flags(input, HB_SUBSET_FLAGS_NO_HINTING);
  hb_subset_plan_t* plan = hb_subset_plan_create_or_fail(font.face, input);
  hb_subset_input_destroy(input);
  if (!plan) return err(std::string("字体子集化失败"));
  hb_face_t* subset = hb_subset_plan_execute_or_fail(plan);
  // The mapping belongs to the plan and must be read before the plan is destroyed. For the same
  // reason a failed subset is reported only after that, so that the plan is freed on both paths.
  const hb_map_t* old_to_new = hb_subset_plan_old_to_new_glyph_mapping(plan);
  std::string cid_to_gid;
  for (const hb_codepoint_t g : old_gid) {
    hb_codepoint_t n = hb_map_get(old_to_new, g);
    if (n == HB_MAP_VALUE_INVALID) n = 0;
    // The map holds two bytes for each CID, high byte first: if CID 1 has glyph 258 in the subset,
    // bytes 2 and 3 are 01 02.
    cid_to_gid += static_cast<char>(n >> 8);
    cid_to_gid += static_cast<char>(n & 0xFF);
  }
  hb_subset_plan_destroy(plan);
  if (!subset) return err(std::string("字体子集化失败"));
  // The blob keeps the font file's bytes alive after its face is gone; `file` points into it until
  // the end of the function.
  const PdfWriterBlob subset_blob(hb_face_reference_blob(subset));
  hb_face_destroy(subset);
  const std::string_view file = subset_blob.bytes();
  if (file.empty()) return err(std::string("字体子集化失败"));

  // At least 1, since it is a divisor below.
  const unsigned upem = std::max(1u, hb_face_get_upem(font.face));
  // PDF gives glyph measures in thousandths of an em: an advance of 1229 at 2048 units per em
  // becomes 600.
  auto scaled = [upem](double units) { return static_cast<long>(std::lround(units * 1000.0 / upem)); };
  std::string widths = "[";
  if (use.by_cid.size() > 1) {
    // One run of widths starting at CID 1, as in [1 [600 500]]. They are listed by CID, so the
    // full font's glyph ids serve to look them up. A font no page uses gets an empty array.
    widths += "1 [";
    for (std::size_t cid = 1; cid < use.by_cid.size(); ++cid)
      widths += fmt::format("{}{}", cid > 1 ? " " : "", scaled(hb_font_get_glyph_h_advance(font.font, old_gid[cid])));
    widths += "]";
  }
  widths += "]";
  // The full font's bounding box is read from the table below as four values at bytes 36 to 42;
  // without the table it is all zeros.
  const PdfWriterBlob head(hb_face_reference_table(font.face, HB_TAG('h', 'e', 'a', 'd')));
  const std::string_view h = head.bytes();
  hb_font_extents_t extents{};
  hb_font_get_h_extents(font.font, &extents);

  const std::string name = pdf_writer_subset_tag(glyphs) + "+" + pdf_writer_font_base_name(font.face);
  // `type0` was reserved by the caller; these five are reserved together because the dictionaries
  // below name each other's numbers.
  const std::uint32_t cid_font = objects.reserve(), descriptor = objects.reserve(), font_file = objects.reserve(),
                      map = objects.reserve(), to_unicode = objects.reserve();
  objects.set(type0, fmt::format("<< /Type /Font /Subtype /Type0 /BaseFont /{} /Encoding /Identity-H "
                                 "/DescendantFonts [{} 0 R] /ToUnicode {} 0 R >>",
                                 name, cid_font, to_unicode));
  objects.set(cid_font, fmt::format("<< /Type /Font /Subtype /CIDFontType2 /BaseFont /{} /CIDSystemInfo << /Registry "
                                    "(Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor {} 0 R /DW 1000 "
                                    "/W {} /CIDToGIDMap {} 0 R >>",
                                    name, descriptor, widths, map));
  objects.set(descriptor,
              fmt::format("<< /Type /FontDescriptor /FontName /{} /Flags 4 /FontBBox [{} {} {} {}] /ItalicAngle 0 "
                          "/Ascent {} /Descent {} /CapHeight {} /StemV 80 /FontFile2 {} 0 R >>",
                          name, scaled(pdf_writer_read_i16(h, 36)), scaled(pdf_writer_read_i16(h, 38)), scaled(pdf_writer_read_i16(h, 40)),
                          scaled(pdf_writer_read_i16(h, 42)), scaled(extents.ascender), scaled(extents.descender),
                          scaled(extents.ascender), font_file));
  // /Length1 is the size of the font file before compression, whereas /Length, added by
  // set_stream, is the size after it.
  if (auto r = objects.set_stream(font_file, fmt::format("/Length1 {}", file.size()), file); !r) return r;
  if (auto r = objects.set_stream(map, "", cid_to_gid); !r) return r;
  return objects.set_stream(to_unicode, "", pdf_writer_to_unicode_cmap(use));
}

}  // namespace

// Leaves the image streams in place, so it can be called repeatedly.
Result<std::string, std::string> PdfWriterDocument::save() const { return save_state(*state_, false); }

// Keeps peak memory down by releasing each image as it is written, at the price that the document
// can be saved successfully this way only once.
Result<std::string, std::string> PdfWriterDocument::save_giving_up_images() { return save_state(*state_, true); }

Result<std::string, std::string> PdfWriterDocument::save_state(State& st, bool give_up_images) {
  if (st.images_given_up) return err(std::string("页面图片已写出，文档不能再次保存"));
  // Made afresh for each save, so CIDs depend only on the pages and not on earlier saves.
  std::vector<PdfWriterFontUse> uses(st.fonts.size());
  std::vector<PdfWriterPageContent> contents;
  // All pages come before any font is written: a font's subset, widths and character map need the
  // complete list of characters shown in it.
  for (const PdfPage& page : st.pages) {
    if (!std::isfinite(page.width) || !std::isfinite(page.height) || page.width <= 0 || page.height <= 0)
      return err(fmt::format("页面尺寸 {}×{} 无效", page.width, page.height));
    auto content = pdf_writer_page_content(page, uses, st.images);
    if (!content) return err(std::move(content).error());
    contents.push_back(std::move(content).value());
  }
  // Bookmark pages count from 1. The check here makes the lookup of page_objects[page - 1] below
  // stay in range.
  for (const PdfBookmark& bookmark : st.bookmarks)
    if (bookmark.page == 0 || bookmark.page > st.pages.size())
      return err(fmt::format("书签“{}”指向不存在的第 {} 页", bookmark.title, bookmark.page));

  PdfWriterObjectTable objects;
  // These become objects 1, 2 and 3. Their bodies are set near the end, when the pages and outline
  // they refer to have numbers.
  const std::uint32_t catalog = objects.reserve(), page_tree = objects.reserve(), info = objects.reserve();
  std::vector<std::uint32_t> font_objects, image_objects, page_objects;
  // Fonts and images are written even if no page uses them, so that their position in these lists
  // equals their handle's index; an unused font shrinks to its .notdef glyph.
  for (std::size_t i = 0; i < st.fonts.size(); ++i) {
    font_objects.push_back(objects.reserve());
    if (auto r = pdf_writer_write_font(objects, font_objects.back(), *st.fonts[i], uses[i]); !r) return err(std::move(r).error());
  }
  for (PdfWriterImage& image : st.images) {
    image_objects.push_back(objects.reserve());
    objects.set_packed_stream(image_objects.back(),
                              fmt::format("/Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace "
                                          "/DeviceRGB /BitsPerComponent 8",
                                          image.width, image.height),
                              image.flate);
  }
  for (std::size_t p = 0; p < st.pages.size(); ++p) {
    const std::uint32_t page = objects.reserve(), stream = objects.reserve();
    page_objects.push_back(page);
    // The names /F and /Im with an index must match those pdf_writer_page_content put in the
    // stream.
    std::string resources = "<<";
    if (!contents[p].fonts.empty()) {
      resources += " /Font <<";
      for (const std::uint32_t f : contents[p].fonts) resources += fmt::format(" /F{} {} 0 R", f, font_objects[f]);
      resources += " >>";
    }
    if (!contents[p].images.empty()) {
      resources += " /XObject <<";
      for (const std::uint32_t i : contents[p].images) resources += fmt::format(" /Im{} {} 0 R", i, image_objects[i]);
      resources += " >>";
    }
    resources += " >>";
    const std::string box =
        fmt::format("[0 0 {} {}]", pdf_writer_number(st.pages[p].width), pdf_writer_number(st.pages[p].height));
    objects.set(page, fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox {} /TrimBox {} /CropBox {} /Resources {} "
                                  "/Contents {} 0 R >>",
                                  page_tree, box, box, box, resources, stream));
    if (auto r = objects.set_stream(stream, "", contents[p].stream); !r) return err(std::move(r).error());
  }
  std::string kids;
  // Readers take the page order from this array, not from the object numbers.
  for (const std::uint32_t p : page_objects) kids += fmt::format("{}{} 0 R", kids.empty() ? "" : " ", p);
  objects.set(page_tree, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, page_objects.size()));

  std::string info_body = "<< /Title " + pdf_writer_text_string(st.title);
  if (st.author) info_body += " /Author " + pdf_writer_text_string(*st.author);
  objects.set(info, info_body + " >>");

  std::string catalog_body = fmt::format("<< /Type /Catalog /Pages {} 0 R", page_tree);
  if (!st.bookmarks.empty()) {
    const std::uint32_t outlines = objects.reserve();
    std::vector<std::uint32_t> items;
    // All entries are reserved before the first is written, because each names the one after it.
    for (std::size_t i = 0; i < st.bookmarks.size(); ++i) items.push_back(objects.reserve());
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::string body = fmt::format("<< /Title {} /Parent {} 0 R", pdf_writer_text_string(st.bookmarks[i].title), outlines);
      // The entries form a flat list linked both ways; the first has no /Prev and the last no
      // /Next.
      if (i > 0) body += fmt::format(" /Prev {} 0 R", items[i - 1]);
      if (i + 1 < items.size()) body += fmt::format(" /Next {} 0 R", items[i + 1]);
      // The three nulls leave the reader's position and zoom as they are when it goes to the page.
      body += fmt::format(" /Dest [{} 0 R /XYZ null null null] >>", page_objects[st.bookmarks[i].page - 1]);
      objects.set(items[i], std::move(body));
    }
    objects.set(outlines, fmt::format("<< /Type /Outlines /First {} 0 R /Last {} 0 R /Count {} >>", items.front(),
                                      items.back(), items.size()));
    catalog_body += fmt::format(" /Outlines {} 0 R", outlines);
  }
  objects.set(catalog, catalog_body + " >>");
  // Set after the last step that can return a failure, so a failed save releases no image and may
  // be tried again.
  if (give_up_images) st.images_given_up = true;
  return objects.serialise(catalog, info, give_up_images);
}

}  // namespace tova::pdf
