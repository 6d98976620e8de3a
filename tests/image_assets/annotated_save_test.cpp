// save_annotated_image_binary: the PNG checks, the staging file, the stored asset and its use as an
// annotation document's rendered image; in process and through the executable.
#include <gtest/gtest.h>

#include <array>
#include <map>

#include <fmt/format.h>

#include "image_assets/annot_fixture.h"
#include "image_assets/annotated_save.h"
#include "image_assets/annotations.h"
#include "image_assets/commands.h"
#include "storage/assets.h"

namespace tova {
namespace {

namespace fs = std::filesystem;

// The checksum PNG puts after each chunk: a reflected CRC-32 whose register starts as all ones and
// is inverted at the end. The table is built once, on the first call; entry i is what eight shifts
// make of the byte i, so the loop below can take a whole byte per step.
std::uint32_t crc32_of(std::string_view bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put_u32(std::string& out, std::uint32_t v) {
  // Most significant byte first, the order of PNG lengths and checksums and of the zlib trailer: 5
  // becomes 00 00 00 05.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// The length counts the data alone, but the checksum covers the type and the data, which is why
// the two are joined first. An empty IEND still takes 12 bytes: length, type and checksum.
void put_chunk(std::string& out, std::string_view type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type) + data;
  out += body;
  put_u32(out, crc32_of(body));
}

// An 8-bit RGBA PNG whose rows are unfiltered and whose zlib stream uses stored blocks.
std::string make_png(std::uint32_t width, std::uint32_t height, std::uint8_t shade = 0x40) {
  std::string raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    // Each row opens with filter type 0, so it takes 1 + 4 * width bytes; a 3 x 2 image gives 26
    // raw bytes.
    raw += '\0';
    for (std::uint32_t x = 0; x < width; ++x)
      raw += std::string{static_cast<char>(x), static_cast<char>(y), static_cast<char>(shade), '\xFF'};
  }
  std::string z = "\x78\x01";
  // A stored block has a 16-bit length, so longer data is split. The 32769 x 1 image has 131077
  // raw bytes and becomes blocks of 65535, 65535 and 7.
  for (std::size_t at = 0; at < raw.size(); at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    // The final flag is set on the last block only. The length and its complement follow, low byte
    // first: 26 bytes give 1A 00 E5 FF.
    z += static_cast<char>(at + n >= raw.size() ? 1 : 0);
    z += static_cast<char>(n & 0xFF);
    z += static_cast<char>(n >> 8);
    z += static_cast<char>(~n & 0xFF);
    z += static_cast<char>((~n >> 8) & 0xFF);
    z += raw.substr(at, n);
  }
  // The zlib trailer is an Adler-32 over the uncompressed rows, not over the blocks, and is
  // written high byte first, unlike the block lengths.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put_u32(z, (b << 16) | a);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_u32(ihdr, width);
  put_u32(ihdr, height);
  // The explicit length keeps the zero bytes; as a plain literal the string would end after the
  // 06. The fields are depth 8, colour type 6 (RGBA), then compression, filter and interlace 0.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", z);
  put_chunk(png, "IEND", "");
  return png;
}

Bytes bytes_copy(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Separators and characters such as ':' and '?' go, then the last extension: "a:b/c?.jpeg" becomes
// "abc.jpeg" and then "abc". A leading dot does not start an extension, so ".png" stays whole.
// Blank names and names made only of dots get different fallbacks.
TEST(AnnotatedImageStem, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"../../etc/x.png", "....etcx"},
      {"   ", "file"},
      {"..", "annotation"},
      {".", "annotation"},
      {".png", ".png"},
      {"shot.final.png", "shot.final"},
      {"a.", "a"},
      {"plain", "plain"},
      {"a:b/c?.jpeg", "abc"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(annotated_image_stem(in), out) << in;
}

class AnnotatedSaveTest : public annot_test::CommandTest {
 protected:
  // The base class opens the store and the log first. The handlers must be in registry_ before a
  // test runs, because call() dereferences what it finds there.
  void SetUp() override {
    CommandTest::SetUp();
    register_annotation_commands(registry_);
  }
  // Passing nullopt sends no header at all, which is a different failure from a header with a bad
  // value.
  CommandResult save(const std::string& body, std::optional<std::string> filename = "shot.png") {
    Headers headers;
    if (filename) headers.emplace_back("x-ocr-filename", *filename);
    return call("save_annotated_image_binary", bytes_copy(body), std::move(headers));
  }
  fs::path staging() const { return data_dir() / "staging" / "annotations"; }
  // True for a missing folder too, so a test that must show the folder was used also checks that
  // it exists.
  bool staging_empty() const { return !fs::exists(staging()) || fs::is_empty(staging()); }
};

TEST_F(AnnotatedSaveTest, StoresTheBytesAsReceivedAsAnAnnotationsAsset) {
  const std::string png = make_png(3, 2);
  auto r = save(png, "../../etc/x.png");
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& reply = r.value();
  ASSERT_TRUE(reply.get("path") && reply.get("assetFilePk"));
  // The order of the reply's members is part of what the caller sees, so "path" has to come first.
  EXPECT_EQ(reply.as_object().members().front().first, "path");
  const fs::path stored = reply.get("path")->as_string();
  const auto key = static_cast<std::int64_t>(reply.get("assetFilePk")->as_uint());
  EXPECT_EQ(testing::read_file(stored), png);
  auto relative = stored.lexically_relative(data_dir());
  EXPECT_TRUE(relative.string().starts_with("assets/annotations/")) << stored;
  auto& conn = storage().writer().conn;
  // The kind is kept on the asset and the role on its file, so one joined text checks both rows.
  EXPECT_EQ(conn.query_text(fmt::format("SELECT a.kind || '|' || f.role FROM asset_files f JOIN assets a USING (asset_pk) "
                                        "WHERE f.asset_file_pk = {}",
                                        key))
                .value(),
            "annotated_image|rendered_png");
  // The staging folder was used and left empty.
  EXPECT_TRUE(fs::is_directory(staging()));
  EXPECT_TRUE(staging_empty());

  // The stored file is a rendered image an annotation document accepts.
  const fs::path source_file = root() / "source.png";
  testing::write_file(source_file, make_png(4, 4, 9));
  // An upsert needs a source separate from the rendered image, so a second asset is made with
  // another kind, role and area.
  auto src = store_asset_snapshot(storage(), source_file, "ocr_image", "primary", "ocr");
  ASSERT_TRUE(src.ok());
  auto doc = call("upsert_image_annotation_document",
                  json::Object{{"input", json::Object{{"sourceAssetFilePk", src->asset_file_pk},
                                                      {"renderedAssetFilePk", key},
                                                      {"documentJson", json::Object{}},
                                                      {"sourceWidth", 4},
                                                      {"sourceHeight", 4},
                                                      {"outputWidth", 3},
                                                      {"outputHeight", 2}}}});
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc.value().get("renderedPath")->as_string(), stored.string());
  EXPECT_TRUE(events().empty());
}

TEST_F(AnnotatedSaveTest, RefusalsRecordOneEventAndStoreNothing) {
  const std::string png = make_png(2, 2);
  const std::string decode = "Failed to decode annotated PNG: ";
  struct Case {
    std::string body;
    std::optional<std::string> filename;
    std::string text;  // the whole text, or its prefix when it ends with ": "
  } cases[] = {
      {"", "a.png", "Annotated image is empty"},
      {"\xFF\xD8\xFF\xE0 jpeg", "a.png", "Annotated image must be a PNG"},
      {"GIF89a....", "a.png", "Annotated image must be a PNG"},
      {"BM......", "a.png", "Annotated image must be a PNG"},
      {"abcde", "a.png", "Annotated image is not a valid PNG: The image format could not be determined"},
      {png.substr(0, png.size() - 20), "a.png", decode},
      {make_png(32'769, 1), "a.png", decode},
      {png, std::nullopt, "missing x-ocr-filename header"},
      {png, std::string("bad\x7F"), "invalid x-ocr-filename header: failed to convert header to a str"},
      {png, std::string("caf\xC3\xA9.png"), "invalid x-ocr-filename header: failed to convert header to a str"},
  };
  // Counts the refusals so far. The log is read again after each one, so a refusal that records no
  // event, or two, fails at its own case.
  std::size_t failures = 0;
  for (const auto& c : cases) {
    auto r = save(c.body, c.filename);
    ASSERT_FALSE(r.ok()) << c.text;
    // Decoder details are not pinned: the text must start with the prefix and have something after
    // it.
    if (c.text.ends_with(": "))
      EXPECT_TRUE(r.error().text().starts_with(c.text) && r.error().text().size() > c.text.size()) << r.error();
    else
      EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(events().size(), ++failures) << c.text;
  }
  // The size limit: one byte over fails before any decoding; exactly the limit passes the size
  // check and fails only as a PNG.
  {
    // 100,663,296 bytes is 96 MiB, signature included. The body has a PNG signature and then
    // zeros, so it passes the type check and can fail only in the decoder.
    std::string body(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100'663'296 - 8, '\0'));
    auto at_limit = save(body, "a.png");
    ASSERT_FALSE(at_limit.ok());
    EXPECT_TRUE(at_limit.error().text().starts_with(decode)) << at_limit.error();
    body += '\0';
    auto over = save(body, "a.png");
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().text(), "Annotated image is too large");
    failures += 2;
    EXPECT_EQ(events().size(), failures);
  }
  // A JSON body that is not a byte array.
  auto r = call("save_annotated_image_binary", json::Value(json::Object{}), {{"x-ocr-filename", "a.png"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "expected a raw binary IPC body");
  auto ops = events();
  ASSERT_EQ(ops.size(), failures + 1);
  // Header, size, format and body-type refusals are all logged as the same operation.
  for (auto op : ops) EXPECT_EQ(op, AppDiagnosticOperation::AnnotationExport);
  EXPECT_EQ(storage().writer().conn.query_i64("SELECT count(*) FROM asset_files").value(), 0);
  // The asset folder is not even created, so each refusal comes before registration starts.
  EXPECT_FALSE(fs::exists(data_dir() / "assets" / "annotations"));
  EXPECT_TRUE(staging_empty());

  // A JSON array of byte values is a body too.
  json::Array byte_values;
  for (unsigned char b : png) byte_values.emplace_back(static_cast<unsigned>(b));
  r = call("save_annotated_image_binary", json::Value(std::move(byte_values)), {{"x-ocr-filename", "a.png"}});
  ASSERT_TRUE(r.ok()) << r.error();
}

TEST_F(AnnotatedSaveTest, AFailedRegistrationRemovesTheStagingFile) {
  fs::create_directories(data_dir() / "assets");
  // A plain file where the asset folder belongs makes registration fail after the upload has been
  // staged.
  testing::write_file(data_dir() / "assets" / "annotations", "not a folder");
  auto r = save(make_png(2, 1));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text().starts_with("登记标注图片资源失败：")) << r.error();
  // The folder's presence shows that staging was reached; its being empty shows that the staged
  // file was removed.
  EXPECT_TRUE(fs::is_directory(staging()));
  EXPECT_TRUE(staging_empty());
  EXPECT_EQ(storage().writer().conn.query_i64("SELECT count(*) FROM asset_files").value(), 0);
  EXPECT_EQ(events().size(), 1u);
}

TEST(AnnotatedSaveExecutable, RawBodyAndHeaderThroughInvoke) {
  testing::ScratchDir dir;
  // The child process has no directory override as the fixture has, so HOME and the XDG folders
  // are what keep it inside the scratch folder.
  const std::map<std::string, std::string> env = {{"HOME", (dir.path() / "home").string()},
                                                  {"XDG_DATA_HOME", (dir.path() / "xdg-data").string()},
                                                  {"XDG_STATE_HOME", (dir.path() / "state").string()},
                                                  {"LANG", "en_US.UTF-8"}};
  fs::create_directories(dir.path() / "home");
  const std::string png = make_png(5, 3);
  testing::write_file(dir.path() / "body.png", png);
  auto r = testing::run_process(TOVALINE_EXE,
                                {"invoke", "save_annotated_image_binary", "--body", (dir.path() / "body.png").string(),
                                 "--header", "x-ocr-filename=rendered.png"},
                                env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto reply = json::parse(r.out);
  ASSERT_TRUE(reply.ok()) << r.out;
  const fs::path stored = reply->get("path")->as_string();
  EXPECT_EQ(testing::read_file(stored), png);
  // With no override the data goes to a folder under HOME, although XDG_DATA_HOME is set.
  EXPECT_TRUE(stored.string().starts_with((dir.path() / "home" / ".pelkaro" / "assets" / "annotations").string()));
  EXPECT_TRUE(fs::is_empty(dir.path() / "home" / ".pelkaro" / "staging" / "annotations"));

  r = testing::run_process(TOVALINE_EXE,
                           {"invoke", "save_annotated_image_binary", "--body", (dir.path() / "body.png").string()}, env);
  // Errors go to stderr as plain text with a newline, and the exit code is 1.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "missing x-ocr-filename header\n");

  // A second rendered image as the source (any present asset file may be one), then the document
  // commands, each in a process of its own.
  testing::write_file(dir.path() / "other.png", make_png(6, 2));
  r = testing::run_process(TOVALINE_EXE,
                           {"invoke", "save_annotated_image_binary", "--body", (dir.path() / "other.png").string(),
                            "--header", "x-ocr-filename=source.png"},
                           env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto source_pk = json::parse(r.out)->get("assetFilePk")->as_uint();
  const auto rendered_pk = reply->get("assetFilePk")->as_uint();
  // Doubled braces are literal braces to fmt. Member "b" stands before "a" so that sorting the
  // document's keys would show in the output.
  const std::string args = fmt::format(
      R"({{"input":{{"sourceAssetFilePk":{},"renderedAssetFilePk":{},"documentJson":{{"b":1,"a":[]}},"sourceWidth":6,"sourceHeight":2,"outputWidth":5,"outputHeight":3}}}})",
      source_pk, rendered_pk);
  r = testing::run_process(TOVALINE_EXE, {"invoke", "upsert_image_annotation_document", args}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string upserted = r.out;
  const std::string key = fmt::format(R"({{"sourceAssetFilePk":{}}})", source_pk);
  r = testing::run_process(TOVALINE_EXE, {"invoke", "get_image_annotation_document", key}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The stored document, read by a new process, must print the same bytes as the upsert did,
  // update time included.
  EXPECT_EQ(r.out, upserted);
  EXPECT_NE(r.out.find(R"("documentJson":{"b":1,"a":[]})"), std::string::npos) << r.out;
  r = testing::run_process(TOVALINE_EXE, {"invoke", "delete_image_annotation_document", key}, env);
  EXPECT_EQ(r.out, "true\n");
  r = testing::run_process(TOVALINE_EXE, {"invoke", "get_image_annotation_document", key}, env);
  // A missing document is a null reply, not an error.
  EXPECT_EQ(r.out, "null\n");
}

}  // namespace
}  // namespace tova
