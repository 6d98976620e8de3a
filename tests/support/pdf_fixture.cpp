/*
 * Builds small PDF files in memory from a plain description of pages, outlines, destinations and
 * annotations, including deliberately odd structures such as looping page trees and cross-linked
 * outlines. `build_pdf` first reserves object numbers, so that objects can refer to one another
 * before their bodies exist, then fills in the bodies through the string helpers.
 * `PdfFixtureObjects` holds those bodies and finally serialises them, either with a classic
 * cross-reference table or packed into compressed streams. Descriptions that cannot be expressed,
 * such as a destination beyond the last page, throw `std::invalid_argument`. The remaining
 * functions produce ready-made outlines and documents, or pass a written file through qpdf for
 * encryption.
 */
#include "support/pdf_fixture.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "support/scratch.h"
#include "core/program_path.h"

namespace tova::testing::pdf_fixture {
namespace {

// Formats with four decimals and trims: 14.4 goes from `14.4000` to `14.4`, and 36 from `36.0000`
// to `36`. The fixed decimals guarantee a point, which stops the zero trimming before it reaches
// the integer digits of a value like 100.
std::string pdf_fixture_number(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", value);
  std::string text = buf;
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  // A tiny negative value such as -0.00001 rounds to `-0.0000` and is trimmed to `-0`.
  if (text == "-0") text = "0";
  return text;
}

std::string pdf_fixture_ref(int id) { return std::to_string(id) + " 0 R"; }

// Turns origin and size into the two corners a PDF rectangle holds: x 10, y 20, width 30, height
// 40 gives `[10 20 40 60]`.
std::string pdf_fixture_rect(const Box& box) {
  return "[" + pdf_fixture_number(box.x) + " " + pdf_fixture_number(box.y) + " " +
         pdf_fixture_number(box.x + box.width) + " " + pdf_fixture_number(box.y + box.height) + "]";
}

std::string pdf_fixture_fill(const Rgb& color) {
  return pdf_fixture_number(color.r) + " " + pdf_fixture_number(color.g) + " " + pdf_fixture_number(color.b) +
         " rg\n";
}

// A literal string of the given bytes, with the delimiters and everything unprintable escaped.
std::string pdf_fixture_literal(std::string_view bytes) {
  std::string out = "(";
  for (unsigned char c : bytes) {
    if (c == '(' || c == ')' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c > 0x7E) {
      char buf[8];
      // Three octal digits are written every time, so a digit that follows in the text cannot be
      // read as part of the escape. Byte 0xE9 becomes `\351`.
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + ")";
}

std::vector<char32_t> pdf_fixture_decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the sequence length; 0 marks a byte that cannot start
    // one, such as a stray continuation byte.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) throw std::invalid_argument("fixture text is not UTF-8");
    // The shift leaves the payload bits of the lead byte: mask 0x1F for two bytes, 0x0F for three,
    // 0x07 for four. For C3 A9 that gives 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
    char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next >> 6) != 0x2) throw std::invalid_argument("fixture text is not UTF-8");
      c = (c << 6) | (next & 0x3F);
    }
    out.push_back(c);
    i += length;
  }
  return out;
}

// Writes a hexadecimal string that starts with the byte order mark FEFF, by which a reader tells
// UTF-16BE from PDFDocEncoding.
std::string pdf_fixture_utf16be(std::string_view text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out = "<FEFF";
  auto unit = [&](std::uint32_t u) {
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(u >> shift) & 0xF];
  };
  for (char32_t c : pdf_fixture_decode_utf8(text)) {
    // Code points above the 16-bit range need a surrogate pair. U+1F600 leaves 0xF600 after the
    // subtraction, which splits into D83D and DE00.
    if (c >= 0x10000) {
      const std::uint32_t v = c - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out + ">";
}

// `Auto` picks the literal form for printable ASCII and UTF-16BE for anything else, so it can
// represent whatever decodes. The remaining encoding is strict and throws for a character outside
// the ranges below.
std::string pdf_fixture_text_string(std::string_view text, TextEncoding encoding) {
  if (encoding == TextEncoding::Utf16Be) return pdf_fixture_utf16be(text);
  bool printable_ascii = true;
  for (unsigned char c : text) printable_ascii = printable_ascii && c >= 0x20 && c <= 0x7E;
  if (encoding == TextEncoding::Auto) return printable_ascii ? pdf_fixture_literal(text) : pdf_fixture_utf16be(text);
  std::string bytes;
  for (char32_t c : pdf_fixture_decode_utf8(text)) {
    const bool ascii = c >= 0x20 && c <= 0x7E;
    // In this range PDFDocEncoding has the same codes as Latin-1, so the code point can be stored
    // directly as one byte. 0xA0 and 0xAD are left out because the two encodings differ there.
    const bool latin = c >= 0xA1 && c <= 0xFF && c != 0xAD;
    if (!ascii && !latin) throw std::invalid_argument("fixture text has no PDFDocEncoding form");
    bytes += static_cast<char>(c);
  }
  return pdf_fixture_literal(bytes);
}

// A name object; bytes outside the regular characters are written as #xx.
std::string pdf_fixture_name(std::string_view name) {
  std::string out = "/";
  for (unsigned char c : name) {
    // This set is narrower than what PDF permits unescaped, which is harmless because an escaped
    // byte means the same. `#` itself falls outside it and becomes `#23`, so it cannot be mistaken
    // for an escape; `a b` becomes `/a#20b`.
    const bool regular = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
                         c == '-' || c == '.';
    if (regular) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "#%02X", c);
      out += buf;
    }
  }
  return out;
}

// Object store in which the number of an object is its position in `bodies_` plus one, since
// number 0 belongs to the free list. A number from `reserve` can be referenced at once, but its
// body stays empty until `set` is called, which must happen before `finish`.
class PdfFixtureObjects {
 public:
  int reserve() {
    bodies_.emplace_back();
    return static_cast<int>(bodies_.size());
  }
  void set(int id, std::string body) { bodies_.at(static_cast<std::size_t>(id - 1)) = std::move(body); }
  int add(std::string body) {
    const int id = reserve();
    set(id, std::move(body));
    return id;
  }
  int add_stream(const std::string& entries, const std::string& data) {
    // `/Length` counts only the data; the newline before `endstream` is not part of it.
    const int id = add("<< " + entries + (entries.empty() ? "" : " ") + "/Length " + std::to_string(data.size()) +
                       " >>\nstream\n" + data + "\nendstream");
    streams_.push_back(id);
    return id;
  }

  std::string finish(int root, std::optional<int> info, bool packed) const {
    if (packed) return finish_packed(root, info);
    // The comment line with four bytes above 127 tells transfer tools that the file is binary.
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < bodies_.size(); ++i) {
      // Taken just before the object is appended, so it is the byte position of its `N 0 obj`
      // line, which the table must give exactly.
      offsets.push_back(out.size());
      out += std::to_string(i + 1) + " 0 obj\n" + bodies_[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(bodies_.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
      char entry[32];
      // Table entries must be exactly 20 bytes: ten digits, a space, five digits, a space, `n`, a
      // space and the newline. Readers find an entry by multiplication, so the blank before the
      // newline matters.
      std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
      out += entry;
    }
    out += "trailer\n<< /Size " + std::to_string(bodies_.size() + 1) + " /Root " + pdf_fixture_ref(root);
    if (info) out += " /Info " + pdf_fixture_ref(*info);
    out += " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
  }

 private:
  bool is_stream(int id) const { return std::find(streams_.begin(), streams_.end(), id) != streams_.end(); }

  // Streams stay objects of the file; everything else goes into one object stream, and a
  // cross-reference stream (entries of 1, 4 and 2 bytes) lists both kinds.
  std::string finish_packed(int root, std::optional<int> info) const {
    const int count = static_cast<int>(bodies_.size());
    // The two extra objects take the numbers after the existing ones, so references already
    // written into the bodies stay valid.
    const int object_stream = count + 1, xref_stream = count + 2;
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets(static_cast<std::size_t>(xref_stream) + 1, 0);
    std::vector<int> packed_index(static_cast<std::size_t>(count) + 1, -1);
    std::string numbers, objects;
    int packed = 0;
    for (int id = 1; id <= count; ++id) {
      const std::string& body = bodies_[static_cast<std::size_t>(id - 1)];
      // PDF does not allow a stream inside an object stream, so these are written out directly and
      // keep -1 in `packed_index`.
      if (is_stream(id)) {
        offsets[static_cast<std::size_t>(id)] = out.size();
        out += std::to_string(id) + " 0 obj\n" + body + "\nendobj\n";
        continue;
      }
      // The object stream opens with pairs of number and offset, the offsets counting from
      // `/First`. Bodies of 10 and 20 bytes for objects 1 and 2 give `1 0 2 11 `, because the
      // newline after the first body counts, and `/First` is 9.
      numbers += std::to_string(id) + " " + std::to_string(objects.size()) + " ";
      objects += body + "\n";
      packed_index[static_cast<std::size_t>(id)] = packed++;
    }
    const std::string packed_data = deflate(numbers + objects);
    offsets[static_cast<std::size_t>(object_stream)] = out.size();
    out += std::to_string(object_stream) + " 0 obj\n<< /Type /ObjStm /N " + std::to_string(packed) + " /First " +
           std::to_string(numbers.size()) + " /Filter /FlateDecode /Length " + std::to_string(packed_data.size()) +
           " >>\nstream\n" + packed_data + "\nendstream\nendobj\n";
    // Noted before the entries are built, because the cross-reference stream also lists itself.
    offsets[static_cast<std::size_t>(xref_stream)] = out.size();
    std::string entries;
    // Appends one 7-byte row, high byte first, matching `/W [1 4 2]`. Type 1 holds a file offset
    // and a generation, type 2 the number of the object stream and the index within it: index 3 in
    // object stream 12 is 02 0000000C 0003.
    auto entry = [&](int type, std::uint64_t field, int second) {
      entries += static_cast<char>(type);
      for (int shift = 24; shift >= 0; shift -= 8) entries += static_cast<char>((field >> shift) & 0xFF);
      entries += static_cast<char>((second >> 8) & 0xFF);
      entries += static_cast<char>(second & 0xFF);
    };
    entry(0, 0, 0xFFFF);
    for (int id = 1; id <= xref_stream; ++id) {
      if (id <= count && packed_index[static_cast<std::size_t>(id)] >= 0) {
        entry(2, static_cast<std::uint64_t>(object_stream), packed_index[static_cast<std::size_t>(id)]);
      } else {
        entry(1, offsets[static_cast<std::size_t>(id)], 0);
      }
    }
    const std::string xref_data = deflate(entries);
    // A cross-reference stream has no separate trailer, so `/Root` and `/Info` go into its own
    // dictionary.
    out += std::to_string(xref_stream) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(xref_stream + 1) +
           " /W [1 4 2] /Root " + pdf_fixture_ref(root);
    if (info) out += " /Info " + pdf_fixture_ref(*info);
    out += " /Filter /FlateDecode /Length " + std::to_string(xref_data.size()) + " >>\nstream\n" + xref_data +
           "\nendstream\nendobj\nstartxref\n" + std::to_string(offsets[static_cast<std::size_t>(xref_stream)]) +
           "\n%%EOF\n";
    return out;
  }

  std::vector<std::string> bodies_;
  std::vector<int> streams_;
};

// State shared while a document is built. `page_ids` and `page_tops` run in parallel by zero-based
// page index and must be complete before a destination is written.
struct PdfFixtureContext {
  PdfFixtureObjects objects;
  int catalog = 0;
  std::vector<int> page_ids;
  std::vector<double> page_tops;
};

// Points at the top left corner of the page: PDF measures upwards, so the top is the page height.
// The final 0 leaves the reader's zoom unchanged.
std::string pdf_fixture_explicit_dest(const PdfFixtureContext& ctx, std::uint32_t page) {
  if (page >= ctx.page_ids.size()) throw std::invalid_argument("fixture destination names no page");
  return "[" + pdf_fixture_ref(ctx.page_ids[page]) + " /XYZ 0 " + pdf_fixture_number(ctx.page_tops[page]) + " 0]";
}

// Returns dictionary entries with a leading space, ready to append to an outline item. Named
// targets are written without checking that the document defines the name, so an unresolved one
// can be built on purpose.
std::string pdf_fixture_target(const PdfFixtureContext& ctx, const Target& target) {
  switch (target.kind) {
    case Target::Kind::None:
      return "";
    case Target::Kind::Page:
      return " /Dest " + pdf_fixture_explicit_dest(ctx, target.page);
    case Target::Kind::GoToAction:
      return " /A << /S /GoTo /D " + pdf_fixture_explicit_dest(ctx, target.page) + " >>";
    case Target::Kind::NamedString:
      return " /Dest " + pdf_fixture_literal(target.text);
    case Target::Kind::NamedName:
      return " /Dest " + pdf_fixture_name(target.text);
    case Target::Kind::UriAction:
      return " /A << /S /URI /URI " + pdf_fixture_literal(target.text) + " >>";
    case Target::Kind::NotAPage:
      // Refers to an object that does exist but is the catalog, unlike a page index out of range,
      // which throws.
      return " /Dest [" + pdf_fixture_ref(ctx.catalog) + " /XYZ 0 0 0]";
  }
  return "";
}

// Drawing order decides what covers what: rectangles, then images, then text, then the caller's
// extra operators.
std::string pdf_fixture_page_content(const Page& page) {
  std::string content;
  for (const FilledRect& rect : page.rects) {
    content += pdf_fixture_fill(rect.color);
    content += pdf_fixture_number(rect.box.x) + " " + pdf_fixture_number(rect.box.y) + " " +
               pdf_fixture_number(rect.box.width) + " " + pdf_fixture_number(rect.box.height) + " re f\n";
  }
  for (std::size_t i = 0; i < page.images.size(); ++i) {
    const Box& box = page.images[i].box;
    // An image occupies the unit square, so the matrix scales it to the box and moves it there.
    // `q` and `Q` confine that matrix to this image. The `/Im` index must agree with the resource
    // names given out in `build_pdf`.
    content += "q " + pdf_fixture_number(box.width) + " 0 0 " + pdf_fixture_number(box.height) + " " +
               pdf_fixture_number(box.x) + " " + pdf_fixture_number(box.y) + " cm /Im" + std::to_string(i) +
               " Do Q\n";
  }
  if (!page.lines.empty()) {
    const double leading = page.font_size * 1.2;
    // `0 g` returns to black after the coloured rectangles. For a page height of 792 and font size
    // 12 the leading is 14.4 and the first baseline lies at 792 - 36 - 12 = 744.
    content += "0 g\nBT\n/F1 " + pdf_fixture_number(page.font_size) + " Tf\n" + pdf_fixture_number(leading) +
               " TL\n36 " + pdf_fixture_number(page.height - 36 - page.font_size) + " Td\n";
    for (std::size_t i = 0; i < page.lines.size(); ++i) {
      if (i > 0) content += "T*\n";
      content += pdf_fixture_literal(page.lines[i]) + " Tj\n";
    }
    content += "ET\n";
  }
  return content + page.extra_content;
}

int pdf_fixture_appearance(PdfFixtureObjects& objects, const Annotation& annotation) {
  // The form is drawn from its own origin; the reader maps this box onto the `/Rect` of the
  // annotation, so the page position must not be added here.
  const Box bbox{0, 0, annotation.box.width, annotation.box.height};
  const std::string data = pdf_fixture_fill(annotation.color) + "0 0 " + pdf_fixture_number(bbox.width) + " " +
                           pdf_fixture_number(bbox.height) + " re f";
  return objects.add_stream("/Type /XObject /Subtype /Form /BBox " + pdf_fixture_rect(bbox) + " /Resources << >>",
                            data);
}

// Each node gets its object number in the order in which next_to and first_to count the nodes.
void pdf_fixture_number_outline(PdfFixtureObjects& objects, const std::vector<OutlineNode>& nodes,
                                std::vector<int>& ids) {
  // Parents come before their children, and children before the next sibling. For A with children
  // B and C, followed by D, `ids` holds A, B, C, D. Reserving the whole tree first lets a link
  // point forward to a node not yet written.
  for (const OutlineNode& node : nodes) {
    ids.push_back(objects.reserve());
    pdf_fixture_number_outline(objects, node.children, ids);
  }
}

int pdf_fixture_linked(const std::vector<int>& ids, std::size_t node) {
  if (node >= ids.size()) throw std::invalid_argument("fixture outline link names no node");
  return ids[node];
}

struct PdfFixtureChain {
  std::size_t total = 0;  // nodes with their descendants
  int first = 0, last = 0;
};

// Writes one sibling chain whose first node has the number `next` (advanced past the chain and
// its descendants).
PdfFixtureChain pdf_fixture_write_outline(PdfFixtureContext& ctx, const std::vector<OutlineNode>& nodes, int parent,
                                          const std::vector<int>& ids, std::size_t& next) {
  std::vector<int> chain_ids;
  std::vector<PdfFixtureChain> children;
  PdfFixtureChain chain;
  for (const OutlineNode& node : nodes) {
    // Must consume `ids` in the same order in which the numbering pass filled it: the node, then
    // its whole subtree.
    chain_ids.push_back(ids[next++]);
    children.push_back(pdf_fixture_write_outline(ctx, node.children, chain_ids.back(), ids, next));
    chain.total += 1 + children.back().total;
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const OutlineNode& node = nodes[i];
    std::string body = "<<";
    if (node.title) body += " /Title " + pdf_fixture_text_string(*node.title, TextEncoding::Auto);
    body += " /Parent " + pdf_fixture_ref(parent);
    if (i > 0) body += " /Prev " + pdf_fixture_ref(chain_ids[i - 1]);
    // An explicit link replaces the normal sibling and may name any node, earlier ones and itself
    // included, so cycles are possible.
    if (node.next_to) {
      body += " /Next " + pdf_fixture_ref(pdf_fixture_linked(ids, *node.next_to));
    } else if (i + 1 < nodes.size()) {
      body += " /Next " + pdf_fixture_ref(chain_ids[i + 1]);
    }
    // Replaces the link to the node's real children, and `/Last` and `/Count` are then left out.
    // The children are still written as objects.
    if (node.first_to) {
      body += " /First " + pdf_fixture_ref(pdf_fixture_linked(ids, *node.first_to));
    } else if (!node.children.empty()) {
      body += " /First " + pdf_fixture_ref(children[i].first) + " /Last " + pdf_fixture_ref(children[i].last) +
              " /Count " + std::to_string(node.children.size());
    }
    body += pdf_fixture_target(ctx, node.target) + " >>";
    ctx.objects.set(chain_ids[i], std::move(body));
  }
  if (!chain_ids.empty()) {
    chain.first = chain_ids.front();
    chain.last = chain_ids.back();
  }
  return chain;
}

std::string pdf_fixture_dest_entries(const PdfFixtureContext& ctx, const std::map<std::string, std::uint32_t>& dests,
                                     bool as_names) {
  std::string out;
  // The map iterates in sorted key order, which the `/Names` array of a name tree requires because
  // readers may search it by bisection. For the dictionary form the order has no meaning.
  for (const auto& [name, page] : dests) {
    out += (as_names ? pdf_fixture_name(name) : pdf_fixture_literal(name)) + " " +
           pdf_fixture_explicit_dest(ctx, page) + " ";
  }
  return out;
}

}  // namespace

// Page numbers in targets are zero-based indexes into the document's pages.
Target to_page(std::uint32_t page) { return {Target::Kind::Page, page, {}}; }
Target goto_action(std::uint32_t page) { return {Target::Kind::GoToAction, page, {}}; }
// A string name is resolved through `name_tree_dests`, whereas the name object made by
// `to_named_name` is resolved through `dests_dictionary`.
Target to_named_string(std::string name) { return {Target::Kind::NamedString, 0, std::move(name)}; }
Target to_named_name(std::string name) { return {Target::Kind::NamedName, 0, std::move(name)}; }
Target uri_action(std::string uri) { return {Target::Kind::UriAction, 0, std::move(uri)}; }

OutlineNode outline_node(std::string title, Target target, std::vector<OutlineNode> children) {
  OutlineNode node;
  node.title = std::move(title);
  node.target = std::move(target);
  node.children = std::move(children);
  return node;
}

// Page numbers are reserved before any body is written, because annotations, outlines and
// destinations refer to pages. The outline and destination parts may come later, since they only
// read the page lists. The catalog is set near the end, once it is known which optional entries it
// needs.
std::string build_pdf(const Document& document) {
  PdfFixtureContext ctx;
  ctx.catalog = ctx.objects.reserve();
  const int pages_root = ctx.objects.reserve();
  for (const Page& page : document.pages) {
    ctx.page_ids.push_back(ctx.objects.reserve());
    ctx.page_tops.push_back(page.height);
  }

  int font = 0;
  std::vector<int> fields;
  for (std::size_t p = 0; p < document.pages.size(); ++p) {
    const Page& page = document.pages[p];
    std::string body = "<< /Type /Page /Parent " + pdf_fixture_ref(pages_root) + " /MediaBox [0 0 " +
                       pdf_fixture_number(page.width) + " " + pdf_fixture_number(page.height) + "]";
    if (page.crop_box) body += " /CropBox " + pdf_fixture_rect(*page.crop_box);
    if (page.rotate != 0) body += " /Rotate " + std::to_string(page.rotate);
    std::string resources = "<< ";
    if (!page.lines.empty()) {
      // One font object is created at the first page that has text and shared by the later ones; 0
      // is free as the "not yet" mark because object numbers start at 1.
      if (font == 0) {
        font = ctx.objects.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
      }
      resources += "/Font << /F1 " + pdf_fixture_ref(font) + " >> ";
    }
    if (!page.images.empty()) {
      resources += "/XObject << ";
      for (std::size_t i = 0; i < page.images.size(); ++i) {
        const Image& image = page.images[i];
        const int id = ctx.objects.add_stream("/Type /XObject /Subtype /Image /Width " + std::to_string(image.width) +
                                                  " /Height " + std::to_string(image.height) +
                                                  " /ColorSpace /DeviceRGB /BitsPerComponent 8" +
                                                  (image.flate ? " /Filter /FlateDecode" : ""),
                                              image.data);
        resources += "/Im" + std::to_string(i) + " " + pdf_fixture_ref(id) + " ";
      }
      resources += ">> ";
    }
    body += " /Resources " + resources + ">>";
    const int content = ctx.objects.add_stream("", pdf_fixture_page_content(page));
    if (page.content_repeats <= 1) {
      body += " /Contents " + pdf_fixture_ref(content);
    } else {
      body += " /Contents [";
      // Lists the same stream repeatedly, so the page's content is executed many times while the
      // file grows by only one reference per repeat.
      for (std::uint32_t i = 0; i < page.content_repeats; ++i) body += pdf_fixture_ref(content) + " ";
      body += "]";
    }
    if (!page.annotations.empty()) {
      body += " /Annots [";
      for (const Annotation& annotation : page.annotations) {
        const int appearance = pdf_fixture_appearance(ctx.objects, annotation);
        std::string annot = "<< /Type /Annot /Rect " + pdf_fixture_rect(annotation.box) + " /F 4 /P " +
                            pdf_fixture_ref(ctx.page_ids[p]) + " /AP << /N " + pdf_fixture_ref(appearance) + " >>";
        const std::string color = "[" + pdf_fixture_number(annotation.color.r) + " " +
                                  pdf_fixture_number(annotation.color.g) + " " +
                                  pdf_fixture_number(annotation.color.b) + "]";
        // The colour is given in the dictionary as well as in the appearance stream, so a reader
        // that draws from either gets the same fill. The zero border width keeps an outline from
        // being added.
        if (annotation.kind == AnnotationKind::Square) {
          annot += " /Subtype /Square /C " + color + " /IC " + color + " /BS << /W 0 >> >>";
        } else {
          // 65536 is bit 17 of the field flags, which marks a push button. `fields` grows only
          // after this line, so the names run `button0`, `button1` and on across pages without a
          // duplicate.
          annot += " /Subtype /Widget /FT /Btn /Ff 65536 /T (button" + std::to_string(fields.size()) +
                   ") /MK << /BG " + color + " >> >>";
        }
        const int id = ctx.objects.add(std::move(annot));
        if (annotation.kind == AnnotationKind::PushButton) fields.push_back(id);
        body += pdf_fixture_ref(id) + " ";
      }
      body += "]";
    }
    ctx.objects.set(ctx.page_ids[p], body + " >>");
  }
  std::string kids;
  for (int id : ctx.page_ids)
    for (std::uint32_t i = 0; i < std::max<std::uint32_t>(document.kid_repeats, 1); ++i) kids += pdf_fixture_ref(id) + " ";
  // Makes the page tree root its own child, a cycle for readers to cope with. `/Count` does not
  // include it: 3 pages with 4 repeats give 12, with or without the loop.
  if (document.kids_loop) kids += pdf_fixture_ref(pages_root) + " ";
  ctx.objects.set(pages_root, "<< /Type /Pages /Kids [" + kids + "] /Count " +
                                  std::to_string(ctx.page_ids.size() * std::max<std::uint32_t>(document.kid_repeats, 1)) +
                                  " >>");

  std::string catalog = "<< /Type /Catalog /Pages " + pdf_fixture_ref(pages_root);
  if (!document.outline.empty() || document.outlines_without_items) {
    const int outlines = ctx.objects.reserve();
    std::string body = "<< /Type /Outlines";
    if (!document.outline.empty()) {
      std::vector<int> ids;
      pdf_fixture_number_outline(ctx.objects, document.outline, ids);
      std::size_t next = 0;
      // `next` starts at 0 to match the first number handed out, and `total` counts nodes at every
      // level: A with children B and C, followed by D, gives 4.
      const PdfFixtureChain top = pdf_fixture_write_outline(ctx, document.outline, outlines, ids, next);
      body += " /First " + pdf_fixture_ref(top.first) + " /Last " + pdf_fixture_ref(top.last) + " /Count " +
              std::to_string(top.total);
    }
    ctx.objects.set(outlines, body + " >>");
    catalog += " /Outlines " + pdf_fixture_ref(outlines);
  }
  if (!document.name_tree_dests.empty()) {
    const int tree = ctx.objects.add("<< /Names [" + pdf_fixture_dest_entries(ctx, document.name_tree_dests, false) +
                                     "] >>");
    catalog += " /Names << /Dests " + pdf_fixture_ref(tree) + " >>";
  }
  if (!document.dests_dictionary.empty()) {
    catalog += " /Dests " + pdf_fixture_ref(ctx.objects.add(
                                "<< " + pdf_fixture_dest_entries(ctx, document.dests_dictionary, true) + ">>"));
  }
  // Widgets must also be listed in the form's `/Fields`; otherwise a reader would see annotations
  // that belong to no form.
  if (!fields.empty()) {
    std::string refs;
    for (int id : fields) refs += pdf_fixture_ref(id) + " ";
    catalog += " /AcroForm << /Fields [" + refs + "] >>";
  }
  ctx.objects.set(ctx.catalog, catalog + " >>");

  std::optional<int> info;
  if (document.title) {
    info = ctx.objects.add("<< /Title " + pdf_fixture_text_string(*document.title, document.title_encoding) +
                           " /Producer (tovaline test fixture) >>");
  }
  return ctx.objects.finish(ctx.catalog, info, document.object_streams);
}

std::string deflate(std::string_view bytes) {
  // `compressBound` gives the worst-case size, so the output buffer cannot be too small.
  // `compress2` then stores the real length in `size`, and the string is cut down to it.
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                static_cast<uLong>(bytes.size()), Z_BEST_SPEED) != Z_OK)
    throw std::runtime_error("zlib could not compress the fixture's stream");
  out.resize(size);
  return out;
}

void write_pdf(const std::filesystem::path& path, const Document& document) { write_file(path, build_pdf(document)); }

std::vector<OutlineNode> nested_outline(std::size_t depth) {
  std::vector<OutlineNode> chain;
  // Builds from the innermost node outwards, wrapping the previous chain at each step, so depth 3
  // returns `level 0` holding `level 1` holding `level 2`. Depth 0 gives an empty outline. The
  // outline writers recurse once per level, so the depth is bounded by the stack.
  for (std::size_t level = depth; level-- > 0;) {
    std::vector<OutlineNode> children = std::move(chain);
    chain.clear();
    chain.push_back(outline_node("level " + std::to_string(level), to_page(0), std::move(children)));
  }
  return chain;
}

// Makes each node but the last reach its successor twice, as next sibling and as first child. A
// reader that does not remember visited nodes doubles its work per node: 3 nodes cost 7 visits,
// and in general 2^count - 1. With no real children, the outline index equals the sibling index.
std::vector<OutlineNode> forward_linked_outline(std::size_t count) {
  std::vector<OutlineNode> nodes;
  for (std::size_t i = 0; i < count; ++i) {
    OutlineNode node = outline_node("node " + std::to_string(i), to_page(0));
    if (i + 1 < count) node.first_to = i + 1;
    nodes.push_back(std::move(node));
  }
  return nodes;
}

std::string numbered_line(std::uint32_t page, std::uint32_t line) {
  return "Page " + std::to_string(page) + " line " + std::to_string(line) +
         ": the quick brown fox jumps over the lazy dog";
}

// Pages and lines are numbered from 1 in the text, so a line reading `Page 1` sits on page index
// 0. The line count is not limited to what fits the page height.
Document numbered_text_document(std::uint32_t pages, std::uint32_t lines_per_page) {
  Document document;
  for (std::uint32_t p = 1; p <= pages; ++p) {
    Page page;
    for (std::uint32_t l = 1; l <= lines_per_page; ++l) page.lines.push_back(numbered_line(p, l));
    document.pages.push_back(std::move(page));
  }
  return document;
}

std::string qpdf_program() {
  std::string program = find_program_on_path("qpdf").value_or("");
  if (program.empty()) throw std::runtime_error("qpdf is not installed (setup.sh installs it)");
  return program;
}

void encrypt_with_qpdf(const std::filesystem::path& in, const std::filesystem::path& out,
                       const std::string& user_password, const std::string& owner_password) {
  // The `--` ends the encryption options, so the two paths after it are read as input and output
  // files. Any nonzero exit code throws, including the one qpdf uses when it succeeds with
  // warnings.
  const ProcessResult result = run_process(
      qpdf_program(), {"--encrypt", user_password, owner_password, "256", "--", in.string(), out.string()}, {});
  if (result.exit_code != 0) {
    throw std::runtime_error("qpdf --encrypt failed (" + std::to_string(result.exit_code) + "): " + result.err);
  }
}

}  // namespace tova::testing::pdf_fixture
