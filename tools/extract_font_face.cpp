// Copies one face of a font collection into a plain OpenType file: every table of the face, as
// it is, through HarfBuzz's face builder. The export font is the first face of a system .ttc.
//
//   tova_extract_font_face IN.ttc FACE_INDEX OUT.otf
// fails when the face has no tables (a file that is no font, or an index past the last face).
#include <hb.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tool_output.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s IN.ttc FACE_INDEX OUT.otf\n", argv[0]);
    return 2;
  }
  hb_blob_t* blob = hb_blob_create_from_file_or_fail(argv[1]);
  if (!blob) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  hb_face_t* face = hb_face_create(blob, static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
  hb_face_t* builder = hb_face_builder_create();
  unsigned copied = 0;
  for (unsigned start = 0;;) {
    hb_tag_t tags[64];
    unsigned count = 64;
    hb_face_get_table_tags(face, start, &count, tags);
    if (count == 0) break;
    for (unsigned i = 0; i < count; ++i) {
      hb_blob_t* table = hb_face_reference_table(face, tags[i]);
      hb_face_builder_add_table(builder, tags[i], table);
      hb_blob_destroy(table);
      ++copied;
    }
    start += count;
  }
  hb_blob_t* out = hb_face_reference_blob(builder);
  unsigned length = 0;
  const char* data = hb_blob_get_data(out, &length);
  const std::vector<std::uint8_t> bytes(data, data + length);
  hb_blob_destroy(out);
  hb_face_destroy(builder);
  hb_face_destroy(face);
  hb_blob_destroy(blob);
  if (copied == 0 || bytes.empty()) {
    std::fprintf(stderr, "%s face %s has no tables\n", argv[1], argv[2]);
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(argv[3]).parent_path(), ec);
  if (!tools::write_if_changed(argv[3], bytes)) {
    std::fprintf(stderr, "cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
