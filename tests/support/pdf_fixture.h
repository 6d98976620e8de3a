// PDF documents for tests, written object by object with a correct cross-reference table (or,
// asked for, a cross-reference stream with the objects packed into an object stream): pages of
// given sizes with rotation and crop boxes, Helvetica text lines, filled rectangles, images,
// operators of the test's own, annotations and form widgets with appearance streams, an Info
// title, named destinations and outlines, malformed outlines and page trees included. Nothing
// binary is committed: every test builds the document it needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tova::testing::pdf_fixture {

// A colour with components from 0 to 1.
struct Rgb {
  double r = 0, g = 0, b = 0;
};

// A rectangle in the page's default user space: points, origin at the lower left of the media box.
struct Box {
  double x = 0, y = 0, width = 0, height = 0;
};

struct FilledRect {
  Box box;
  Rgb color;
};

enum class AnnotationKind {
  Square,      // a /Square markup annotation
  PushButton,  // a /Widget of a push-button field listed in the document's /AcroForm
};

// An image XObject painted over `box`: its header claims `width` × `height` samples of 8-bit
// DeviceRGB, and its stream is `data` as given, decoded with /FlateDecode when `flate` (the data
// may hold fewer samples than the header claims).
struct Image {
  Box box;
  std::uint32_t width = 0, height = 0;
  std::string data;
  bool flate = true;
};

// An annotation whose normal appearance (/AP /N) fills its box with `color`.
struct Annotation {
  AnnotationKind kind = AnnotationKind::Square;
  Box box;
  Rgb color;
};

struct Page {
  double width = 612, height = 792;  // /MediaBox [0 0 width height]
  std::optional<Box> crop_box;
  int rotate = 0;  // written as /Rotate when not 0
  // Helvetica text, one line each from the top down at the left margin, written as the given
  // bytes (WinAnsiEncoding; use ASCII).
  std::vector<std::string> lines;
  double font_size = 12;
  std::vector<FilledRect> rects;  // painted before the text
  std::vector<Image> images;      // painted after the rectangles, before the text
  std::string extra_content;      // operators appended to the page's content as they are
  // The content stream is listed this many times in /Contents, so that a small file holds a long
  // drawing.
  std::uint32_t content_repeats = 1;
  std::vector<Annotation> annotations;
};

// How a text string (the Info title, outline titles) is stored. Text is given as UTF-8.
enum class TextEncoding {
  Auto,     // a literal string when it is printable ASCII, else UTF-16BE
  PdfDoc,   // PDFDocEncoding bytes: printable ASCII and U+00A1 to U+00FF (other text is refused)
  Utf16Be,  // UTF-16BE with its byte-order mark
};

// Where an outline entry leads.
struct Target {
  enum class Kind {
    None,         // neither /Dest nor /A
    Page,         // /Dest [page /XYZ ...]
    GoToAction,   // /A << /S /GoTo /D [page /XYZ ...] >>
    NamedString,  // /Dest (name): looked up in the /Names /Dests tree
    NamedName,    // /Dest /name: looked up in the catalog's /Dests dictionary
    UriAction,    // /A << /S /URI /URI (text) >>
    NotAPage,     // /Dest [ref /XYZ ...] whose reference is no page (the catalog)
  };
  Kind kind = Kind::None;
  std::uint32_t page = 0;  // Page, GoToAction: zero-based, must be a page of the document
  std::string text;        // NamedString, NamedName: the name; UriAction: the URI
};
Target to_page(std::uint32_t page);
Target goto_action(std::uint32_t page);
Target to_named_string(std::string name);
Target to_named_name(std::string name);
Target uri_action(std::string uri);

struct OutlineNode {
  std::optional<std::string> title;  // absent: no /Title key
  Target target;
  std::vector<OutlineNode> children;
  // Malformed links: the number of another node in a depth-first, parent-first count over the
  // whole outline (0 is the first top-level node). They replace this node's own /Next or /First.
  std::optional<std::size_t> next_to;
  std::optional<std::size_t> first_to;
};
OutlineNode outline_node(std::string title, Target target, std::vector<OutlineNode> children = {});

struct Document {
  std::vector<Page> pages;  // none: a page tree with /Count 0 and empty /Kids
  std::optional<std::string> title;
  TextEncoding title_encoding = TextEncoding::Auto;
  std::vector<OutlineNode> outline;
  bool outlines_without_items = false;  // write an /Outlines dictionary even when `outline` is empty
  std::map<std::string, std::uint32_t> name_tree_dests;  // /Names << /Dests >>: name → page index
  std::map<std::string, std::uint32_t> dests_dictionary;  // catalog /Dests: name → page index
  // Malformed page trees: the root's /Kids lists each page this many times (its /Count counts
  // every entry), or lists the root itself after the pages.
  std::uint32_t kid_repeats = 1;
  bool kids_loop = false;
  // Every object but the streams in one object stream, with a cross-reference stream in place of
  // the table (both compressed).
  bool object_streams = false;
};

// zlib's compression of `bytes` (a /FlateDecode stream's data).
std::string deflate(std::string_view bytes);

// The file's bytes. Throws std::invalid_argument for a document it cannot write (a target page
// that does not exist, a title not representable in the chosen encoding, a link to no node).
std::string build_pdf(const Document& document);
void write_pdf(const std::filesystem::path& path, const Document& document);

// One chain of `depth` nested entries titled "level 0", "level 1", ..., each leading to page 0.
std::vector<OutlineNode> nested_outline(std::size_t depth);
// `count` top-level entries titled "node 0", "node 1", ... in which each entry's /First points at
// the next top-level entry: a reader that keeps every path that repeats no ancestor or sibling
// sees 2^count − 1 entries.
std::vector<OutlineNode> forward_linked_outline(std::size_t count);
// `pages` letter pages, each with `lines_per_page` lines "Page P line L ..." (P, L from 1).
Document numbered_text_document(std::uint32_t pages, std::uint32_t lines_per_page);
std::string numbered_line(std::uint32_t page, std::uint32_t line);

// The absolute path of qpdf found on PATH. qpdf is a declared dependency: throws
// std::runtime_error when it is missing.
std::string qpdf_program();
// Encrypts `in` into `out` with qpdf (AES-256, user and owner passwords). qpdf is a declared
// dependency: throws std::runtime_error when it is missing or fails.
void encrypt_with_qpdf(const std::filesystem::path& in, const std::filesystem::path& out,
                       const std::string& user_password = "u", const std::string& owner_password = "o");

}  // namespace tova::testing::pdf_fixture
