// Our own PDF writer: pages as a size and a list of drawing operations, one embedded TrueType font
// subset to the characters used, RGB page images, Info title and author, and a flat outline. We
// write PDF ourselves because the cairo PDF surface drops fully transparent text, and a searchable
// export needs an invisible text layer (rendering mode 3). The same input gives the same bytes.
// zlib and HarfBuzz stay behind this header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

namespace tova::pdf {

struct PdfFontHandle {
  std::uint32_t index = 0;
};
struct PdfImageHandle {
  std::uint32_t index = 0;
};

// The drawing operations and the content operators they become.
namespace op {
struct BeginText {};  // BT
struct EndText {};    // ET
struct SetFont {      // Tf
  PdfFontHandle font;
  float size = 0;
};
struct SetLineHeight {  // TL
  float leading = 0;
};
struct SetTextRenderingMode {  // Tr: 0 fill, 3 invisible
  int mode = 0;
};
struct SetTextCursor {  // Td from the start of the text object: points from the lower-left corner
  float x = 0;
  float y = 0;
};
struct WriteText {  // Tj of one line (UTF-8) in the current font
  std::string text;
};
struct LineBreak {};  // T*
struct PlaceImage {   // the image at (0, 0), drawn at its pixel size ÷ dpi inches
  PdfImageHandle image;
  float dpi = 72;
};
}  // namespace op

using PdfOperation = std::variant<op::BeginText, op::EndText, op::SetFont, op::SetLineHeight,
                                  op::SetTextRenderingMode, op::SetTextCursor, op::WriteText, op::LineBreak,
                                  op::PlaceImage>;

// One page: media, trim and crop boxes all (0, 0, width, height) in points.
struct PdfPage {
  float width = 0;
  float height = 0;
  std::vector<PdfOperation> operations;
};

// A top-level outline entry leading to a 1-based page of the document.
struct PdfBookmark {
  std::string title;
  std::uint32_t page = 1;
};

// The Unicode scalars of UTF-8 text, each ill-formed part read as one U+FFFD.
std::u32string decode_pdf_text(std::string_view text);

// A document being assembled; serialised by save(). Not thread-safe; movable.
class PdfWriterDocument {
 public:
  explicit PdfWriterDocument(std::string title);
  PdfWriterDocument(PdfWriterDocument&&) noexcept;
  PdfWriterDocument& operator=(PdfWriterDocument&&) noexcept;
  ~PdfWriterDocument();

  // Parses an OpenType/TrueType font (face 0) with `glyf` outlines and adds it. Fails with a
  // detail text when the bytes hold no such font or no glyphs.
  Result<PdfFontHandle, std::string> add_font(std::string bytes);
  // An image of width × height pixels, three 8-bit channels (red, green, blue), rows top down;
  // written losslessly (Flate). It is compressed here and only its stream is kept, so a document
  // of many page images holds their compressed size. A buffer of the wrong length is refused.
  Result<PdfImageHandle, std::string> add_rgb_image(std::uint32_t width, std::uint32_t height,
                                                    std::vector<std::uint8_t> rgb);

  void set_title(std::string title);
  void set_author(std::string author);
  void add_bookmark(PdfBookmark bookmark);
  void set_pages(std::vector<PdfPage> pages);
  std::size_t page_count() const;

  // The file's bytes. Each font holds one CID per distinct character in order of first use (a
  // character the font lacks gets its own CID on the missing glyph, so it still extracts), with
  // a ToUnicode map. Fails when an operation names a font or image of another document, an
  // outline entry names a page that does not exist, or the font cannot be subset.
  Result<std::string, std::string> save() const;
  // The same bytes as save(), each image's stream given up once it is in them, so the file and
  // the images never take more memory than one copy of the images; the document cannot be saved
  // again (a later save fails).
  Result<std::string, std::string> save_giving_up_images();

 private:
  struct State;
  static Result<std::string, std::string> save_state(State& state, bool give_up_images);
  State* state_ = nullptr;
};

}  // namespace tova::pdf
