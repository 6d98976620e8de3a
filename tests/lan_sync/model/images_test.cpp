#include "lan_sync/model/images.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "leaf_test_support.h"

namespace tova::lan_sync {
namespace {

constexpr const char* kImagesAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::optional<SyncImage> images_read_image(std::string_view text) {
  return leaf_read_both<SyncImage>(text, read_sync_image_text, read_sync_image);
}
std::optional<AnnotationChange> images_read_change(std::string_view text) {
  return leaf_read_both<AnnotationChange>(text, read_annotation_change_text, read_annotation_change);
}
std::string images_change_text(const AnnotationChange& change) {
  std::string out;
  write_annotation_change(out, change);
  return out;
}

// A set change whose annotation object is `annotation` (the text of its value).
std::string images_set_text(const std::string& annotation) { return R"({"kind":"set","value":)" + annotation + "}"; }

// An annotation of the given sizes with an image and a small document; its text as written.
const char* const kImagesAnnotationText =
    R"({"document":{"schemaVersion":1,"objects":[{"type":"arrow","z":1,"a":2}],"artboardWidth":10},)"
    R"("rendered":{"sha256":"ab","data":"YWJj"},"sourceWidth":1,"sourceHeight":2,"outputWidth":3,"outputHeight":4})";

TEST(SyncImageEncoding, DigestAndPaddedBase64) {
  const struct {
    std::string bytes;
    const char* data;
    const char* sha256;
  } rows[] = {
      {"", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "YWJj", kImagesAbcDigest},
      {"ab", "YWI=", "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603"},
      {"a", "YQ==", "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"},
      {std::string("\xff\xfe\x00\x01", 4), "//4AAQ==", "d2ad9277baaee14856d20ec2b21f87a0cb8a7f86c6ef090fd5a082b1e85135ac"},
  };
  for (const auto& row : rows) {
    const std::vector<std::uint8_t> bytes(row.bytes.begin(), row.bytes.end());
    const SyncImage image = make_sync_image(bytes);
    EXPECT_EQ(image.data, row.data);
    EXPECT_EQ(image.sha256, row.sha256);
    auto back = decode_sync_image_data(image);
    ASSERT_TRUE(back.ok()) << row.data;
    EXPECT_EQ(*back, bytes);
  }
}

// Only the one text a writer produces for some bytes decodes.
TEST(SyncImageEncoding, StrictDecoding) {
  const char* refused[] = {
      "YQ=",     // a pad missing
      "YQ",      // no padding
      "YQ===",   // a pad too many
      "YR==",    // leftover bits set in the last symbol
      "YWK=",    // the same with one pad
      "YW\nJj",  // a line break
      " YWJj",   // white space
      "YW-j",    // the URL-safe alphabet
      "YW_j",
      "=YWJ",    // a pad before the end
      "YQ==YWJj",
      "YWJj*",
  };
  for (const char* data : refused) {
    auto bytes = decode_sync_image_data(SyncImage{kImagesAbcDigest, data});
    ASSERT_FALSE(bytes.ok()) << data;
    EXPECT_EQ(bytes.error(), std::string(kSyncInvalidData)) << data;
  }
}

// The reader takes the two texts as they stand; their form is checked where an image is applied.
TEST(SyncImageReading, Forms) {
  const struct {
    const char* text;
    std::optional<SyncImage> expected;
  } rows[] = {
      {R"({"sha256":"ab","data":"YWJj"})", SyncImage{"ab", "YWJj"}},
      {R"({"data":"YWJj","sha256":"AB"})", SyncImage{"AB", "YWJj"}},
      {R"({"sha256":"","data":"YW\nJj"})", SyncImage{"", "YW\nJj"}},
      {R"(["ab","YWJj"])", SyncImage{"ab", "YWJj"}},
      {R"({"sha256":"ab","data":"YWJj","name":"a.png"})", std::nullopt},
      {R"({"sha256":"ab","data":"YWJj","data":"YWJj"})", std::nullopt},
      {R"({"sha256":"ab"})", std::nullopt},
      {R"({"data":"YWJj"})", std::nullopt},
      {R"({"sha256":null,"data":"YWJj"})", std::nullopt},
      {R"({"sha256":"ab","data":null})", std::nullopt},
      {R"({"sha256":"ab","data":[1]})", std::nullopt},
      {R"({"sha256":1,"data":"YWJj"})", std::nullopt},
      {R"(["ab"])", std::nullopt},
      {R"(["ab","YWJj",null])", std::nullopt},
      {R"("YWJj")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(images_read_image(row.text), row.expected) << row.text;
}

TEST(SyncImageWriting, ExactBytes) {
  std::string out;
  write_sync_image(out, SyncImage{kImagesAbcDigest, "YWJj"});
  EXPECT_EQ(out, std::string(R"({"sha256":")") + kImagesAbcDigest + R"(","data":"YWJj"})");
}

// Clear, set, their array forms and the variant numbers, each key order, and every refusal of
// the envelope and of the annotation it carries.
TEST(AnnotationChangeReading, EnvelopeAndAnnotation) {
  const std::string a = kImagesAnnotationText;
  const std::string sizes = R"("sourceWidth":1,"sourceHeight":2,"outputWidth":3,"outputHeight":4)";
  const std::string image = R"("rendered":{"sha256":"ab","data":"YWJj"})";
  enum Outcome { Clear, Set, Refused };
  const struct {
    std::string text;
    Outcome outcome;
  } rows[] = {
      {R"({"kind":"clear"})", Clear},
      {R"({"kind":"clear","value":null})", Clear},
      {R"({"value":null,"kind":"clear"})", Clear},
      {R"({"kind":0})", Clear},
      {R"(["clear",null])", Clear},
      {R"([0,null])", Clear},
      {images_set_text(a), Set},
      {R"({"value":)" + a + R"(,"kind":"set"})", Set},
      {R"({"kind":1,"value":)" + a + "}", Set},
      {R"(["set",)" + a + "]", Set},
      {R"([1,)" + a + "]", Set},
      // the annotation in its array form, its image in one too
      {images_set_text(R"([{"schemaVersion":1,"objects":[{"type":"arrow","z":1,"a":2}],"artboardWidth":10},)"
                       R"(["ab","YWJj"],1,2,3,4])"),
       Set},
      // the envelope
      {R"({"kind":"clear","value":{}})", Refused},
      {R"({"kind":"clear","value":0})", Refused},
      {R"({"kind":"set"})", Refused},
      {R"({"kind":"set","value":null})", Refused},
      {R"({"kind":"Set","value":)" + a + "}", Refused},
      {R"({"kind":"remove"})", Refused},
      {R"({"kind":2})", Refused},
      {R"({"kind":-1})", Refused},
      {R"({"kind":1.0,"value":)" + a + "}", Refused},
      {R"({"kind":null})", Refused},
      {R"({"kind":"clear","note":1})", Refused},
      {R"({"kind":"clear","kind":"clear"})", Refused},
      {R"({"kind":"set","value":)" + a + R"(,"value":)" + a + "}", Refused},
      {R"({"value":null})", Refused},
      {"{}", Refused},
      {R"(["clear"])", Refused},
      {R"(["set",)" + a + ",null]", Refused},
      {"[]", Refused},
      {"null", Refused},
      {R"("clear")", Refused},
      // the annotation: each required member missing, foreign and repeated keys
      {images_set_text("{" + image + "," + sizes + "}"), Refused},
      {images_set_text(R"({"document":null,)" + sizes + "}"), Refused},
      {images_set_text(R"({"document":null,)" + image + R"(,"sourceHeight":2,"outputWidth":3,"outputHeight":4})"),
       Refused},
      {images_set_text(R"({"document":null,)" + image + R"(,"sourceWidth":1,"sourceHeight":2,"outputWidth":3})"),
       Refused},
      {images_set_text(R"({"document":null,)" + image + "," + sizes + R"(,"format":"png"})"), Refused},
      {images_set_text(R"({"document":null,"document":{},)" + image + "," + sizes + "}"), Refused},
      // a key given twice inside the document would lose one of its values
      {images_set_text(R"({"document":{"objects":[{"a":1,"a":2}]},)" + image + "," + sizes + "}"), Refused},
      {images_set_text(R"({"document":{"a":1,"b":2,"a":1},)" + image + "," + sizes + "}"), Refused},
      // the rendered image
      {images_set_text(R"({"document":null,"rendered":null,)" + sizes + "}"), Refused},
      {images_set_text(R"({"document":null,"rendered":{"sha256":"ab"},)" + sizes + "}"), Refused},
      {images_set_text(R"({"document":null,"rendered":"YWJj",)" + sizes + "}"), Refused},
      // the array form of the annotation
      {images_set_text(R"([null,["ab","YWJj"],1,2,3])"), Refused},
      {images_set_text(R"([null,["ab","YWJj"],1,2,3,4,5])"), Refused},
  };
  for (const auto& row : rows) {
    auto read = images_read_change(row.text);
    if (row.outcome == Refused) {
      EXPECT_FALSE(read.has_value()) << row.text;
      continue;
    }
    ASSERT_TRUE(read.has_value()) << row.text;
    EXPECT_EQ(read->is_clear(), row.outcome == Clear) << row.text;
    if (row.outcome == Set) EXPECT_EQ(images_change_text(*read), images_set_text(a)) << row.text;
  }
}

// The sizes take every 32-bit value and nothing else; the document takes any value, null too.
TEST(AnnotationChangeReading, SizesAndDocument) {
  const auto with = [](const std::string& document, const std::string& width) {
    return images_set_text(R"({"document":)" + document + R"(,"rendered":{"sha256":"ab","data":"YWJj"},"sourceWidth":)" + width +
                           R"(,"sourceHeight":2,"outputWidth":3,"outputHeight":4})");
  };
  const struct {
    const char* width;
    std::optional<std::uint32_t> expected;
  } widths[] = {
      {"0", 0u}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"-1", std::nullopt},
      {"1.0", std::nullopt}, {"1e2", std::nullopt}, {R"("1")", std::nullopt}, {"null", std::nullopt},
  };
  for (const auto& row : widths) {
    auto read = images_read_change(with("{}", row.width));
    ASSERT_EQ(read.has_value(), row.expected.has_value()) << row.width;
    if (read) EXPECT_EQ(read->set->source_width, *row.expected);
  }
  for (const char* document : {"null", "0", R"("text")", "[]", R"({"b":[1,{"y":null,"x":true}],"a":-2.5})"}) {
    auto read = images_read_change(with(document, "7"));
    ASSERT_TRUE(read.has_value()) << document;
    EXPECT_EQ(json::to_compact(read->set->document), document);
    EXPECT_EQ(images_change_text(*read), with(document, "7"));
  }
}

TEST(AnnotationChangeReading, NestingLimit) {
  // The envelope and the annotation take two levels, the document the other 126.
  const auto nested = [](int depth) {
    return images_set_text(R"({"document":)" + std::string(depth, '[') + std::string(depth, ']') +
                           R"(,"rendered":["ab","YWJj"],"sourceWidth":1,"sourceHeight":2,"outputWidth":3,"outputHeight":4})");
  };
  EXPECT_TRUE(read_annotation_change_text(nested(126)).ok());
  auto deeper = read_annotation_change_text(nested(127));
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error(), std::string(kSyncInvalidMessage));
}

TEST(AnnotationChangeWriting, ExactBytesAndTheEnvelopeWriter) {
  AnnotationChange set;
  set.set = SyncAnnotation{};
  auto document = json::parse(R"({"z":1,"a":{"y":[],"b":"\u00e9\n"}})");
  ASSERT_TRUE(document.ok());
  set.set->document = *document;
  set.set->rendered = SyncImage{"ab", "YWJj"};
  set.set->source_width = 4294967295u;
  set.set->source_height = 1;
  set.set->output_width = 0;
  set.set->output_height = 2;

  const struct {
    AnnotationChange change;
    std::string text;
  } rows[] = {
      {AnnotationChange{}, R"({"kind":"clear"})"},
      {set, R"({"kind":"set","value":{"document":{"z":1,"a":{"y":[],"b":"é\n"}},)"
            R"("rendered":{"sha256":"ab","data":"YWJj"},"sourceWidth":4294967295,"sourceHeight":1,)"
            R"("outputWidth":0,"outputHeight":2}})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(images_change_text(row.change), row.text);
    // Written straight and through the value the envelope writer builds: the same bytes.
    EXPECT_EQ(json::to_compact(json::encode(row.change)), row.text);
    auto back = images_read_change(row.text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, row.change);
  }
}

}  // namespace
}  // namespace tova::lan_sync
