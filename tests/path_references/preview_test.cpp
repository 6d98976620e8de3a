// The preview of a path reference's file: the text decoder and the extension lists in process,
// then every kind of file through `tovaline bridge` over real files in a scratch home.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "path_references/file_fixture.h"
#include "path_references/preview.h"
#include "storage/assets_fs.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The truncated flag excuses one thing only, a character left incomplete at the very end. The
// bytes "ab\xE4\xB8" give no text for a whole file but "ab" for a cut one, while a bad byte in the
// middle or a control character is refused with either flag.
TEST(DecodePreviewText, EncodingsMarksCutsAndControlCharacters) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, because many rows contain NUL bytes. Those rows need
    // the s suffix on their literal; without it the conversion would stop at the first NUL and the
    // row would test a shorter input.
    std::string bytes;
    bool truncated;
    // None and "" are different answers: an empty file or a lone byte order mark is text with
    // nothing in it.
    std::optional<std::string> text;  // none: not text
  };
  // U+1F600. In UTF-16 it is the pair D83D DE00, so the little-endian row spells it 3D D8 00 DE
  // and the big-endian row D8 3D DE 00.
  const std::string smile = "\xF0\x9F\x98\x80";
  // Some literals are split, as in "ab\xFF" "cd", because a hex escape takes every hex digit that
  // follows and would swallow the c and d. The row with ED A0 differs from the one with E4 B8 in
  // that no third byte could complete it to a valid character, so being cut does not excuse it.
  const Case cases[] = {
      {"empty", "", false, ""},
      {"plain with tab, line feed, form feed, return", "a\tb\nc\fd\re", false, "a\tb\nc\fd\re"},
      {"UTF-8 mark skipped", "\xEF\xBB\xBFhi", false, "hi"},
      {"UTF-8 mark alone", "\xEF\xBB\xBF", false, ""},
      {"a second UTF-8 mark stays", "\xEF\xBB\xBF\xEF\xBB\xBFx", false, "\xEF\xBB\xBFx"},
      {"NUL", "a\0b"s, false, std::nullopt},
      {"escape", "a\x1b[0m", false, std::nullopt},
      {"DEL", "a\x7f", false, std::nullopt},
      {"C1 control U+0085", "a\xC2\x85", false, std::nullopt},
      {"U+00A0 is text", "a\xC2\xA0", false, "a\xC2\xA0"},
      {"invalid byte", "ab\xFF" "cd", false, std::nullopt},
      {"invalid byte in a cut file", "ab\xFF" "cd", true, std::nullopt},
      {"character cut at the end of a whole file", "ab\xE4\xB8", false, std::nullopt},
      {"character cut at the limit", "ab\xE4\xB8", true, "ab"},
      {"four-byte character cut at the limit", "ab\xF0\x9F\x98", true, "ab"},
      {"surrogate in UTF-8 is no cut character", "ab\xED\xA0", true, std::nullopt},
      {"overlong form", "\xC0\xAF", false, std::nullopt},
      {"control before a cut character", "a\x01\xE4", true, std::nullopt},
      {"UTF-16LE mark alone", "\xFF\xFE", false, ""},
      {"UTF-16BE mark alone", "\xFE\xFF", false, ""},
      {"UTF-16LE", "\xFF\xFEH\0i\0"s, false, "Hi"},
      {"UTF-16BE", "\xFE\xFF\0H\0i"s, false, "Hi"},
      {"UTF-16LE pair", "\xFF\xFE\x3D\xD8\x00\xDE"s, false, smile},
      {"UTF-16BE pair", "\xFE\xFF\xD8\x3D\xDE\x00"s, false, smile},
      {"UTF-16 odd length", "\xFF\xFEH\0i"s, false, std::nullopt},
      {"UTF-16 odd length cut at the limit", "\xFF\xFEH\0i"s, true, "H"},
      {"UTF-16 high surrogate cut at the limit", "\xFF\xFEH\0\x3D\xD8"s, true, "H"},
      {"UTF-16 high surrogate at the end of a whole file", "\xFF\xFEH\0\x3D\xD8"s, false, std::nullopt},
      {"UTF-16 lone low surrogate", "\xFF\xFE\x00\xDEH\0"s, false, std::nullopt},
      {"UTF-16 control character", "\xFF\xFE\x01\0"s, false, std::nullopt},
      {"UTF-16 C1 control", "\xFE\xFF\0\x9F"s, false, std::nullopt},
      {"one byte FF is not a mark", "\xFF", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_preview_text(c.bytes, c.truncated), c.text);
  }
}

// Only the last extension counts: a.tar.tiff is an image and a.txt.bak a plain file. A name
// without an extension is expected to be text, and .profile belongs there since a leading dot
// starts no extension. "a." does have one, a bare dot, which is on no list.
TEST(PreviewKindForName, ExtensionListsCompareWithoutAsciiCase) {
  struct Case {
    const char* name;
    PreviewKind kind;
  };
  const Case cases[] = {
      {"a.png", PreviewKind::Image},      {"a.JPG", PreviewKind::Image},     {"a.JpEg", PreviewKind::Image},
      {"a.AVIF", PreviewKind::Image},     {"a.svg", PreviewKind::Image},     {"a.tar.tiff", PreviewKind::Image},
      {"a.LOG", PreviewKind::Text},       {"a.c", PreviewKind::Text},        {"a.markdown", PreviewKind::Text},
      {"a.JSONL", PreviewKind::Text},     {"a.ps1", PreviewKind::Text},      {"README", PreviewKind::Text},
      {".profile", PreviewKind::Text},    {"a.\xFF\xFE", PreviewKind::Text}, {"a.pdf", PreviewKind::File},
      {"a.docx", PreviewKind::File},      {"a.markdowns", PreviewKind::File}, {"a.", PreviewKind::File},
      {"a.txt.bak", PreviewKind::File},
  };
  // The paths under /x need not exist, as the kind comes from the name alone.
  for (const auto& c : cases) EXPECT_EQ(preview_kind_for_name(fs::path("/x") / c.name), c.kind) << c.name;
}

// What the text read does when the path changed after its metadata was read: a FIFO without a
// writer is neither waited for nor read, a regular file is read up to one byte past the limit.
TEST(ReadPreviewBytes, OnlyARegularFileIsRead) {
  ScratchDir dir;
  const fs::path fifo = dir.path() / "swapped.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The result has two layers: the outer one tells success from failure, the inner optional is
  // empty when the path is not a regular file. A plain blocking open of this FIFO would hang the
  // test here instead of failing it.
  auto from_fifo = read_preview_bytes(fifo);
  ASSERT_TRUE(from_fifo) << from_fifo.error().display();
  EXPECT_FALSE(from_fifo->has_value());

  const fs::path big = dir.path() / "big.txt";
  // The 100 surplus bytes make sure that the read stops at its limit and not at the end of the
  // file.
  write_file(big, std::string(kPreviewReadLimit + 100, 'x'));
  auto read = read_preview_bytes(big);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((*read)->size(), kPreviewReadLimit);

  // Absence is an error in the outer layer, unlike the FIFO's empty success. Only the prefix with
  // the path is compared, leaving the system's own wording after it open.
  auto gone = read_preview_bytes(dir.path() / "none.txt");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().display().starts_with("读取文件引用文本失败（" + (dir.path() / "none.txt").string() + "）："))
      << gone.error().display();
}

// The expected answer, written in the reply's key order.
std::string preview(std::string kind, std::optional<std::string> path, std::optional<std::string> text,
                    std::optional<std::int64_t> size, bool from_backup, bool truncated, bool can_relocate,
                    std::optional<std::string> image_version = std::nullopt) {
  // An absent value becomes JSON null, so its key still appears in the answer.
  auto opt = [](const auto& v) { return v ? json::Value(*v) : json::Value(); };
  // Replies are compared as compact strings, so the order of these appends is part of what is
  // checked.
  json::Object o;
  o.append("kind", json::Value(kind));
  o.append("path", opt(path));
  o.append("text", opt(text));
  o.append("size", size ? json::Value(static_cast<long long>(*size)) : json::Value());
  o.append("fromBackup", json::Value(from_backup));
  o.append("truncated", json::Value(truncated));
  o.append("canRelocate", json::Value(can_relocate));
  // Unlike the other optional values, a missing version leaves the key out altogether instead of
  // writing null.
  if (image_version) o.append("imageVersion", json::Value(*image_version));
  return json::to_compact(json::Value(std::move(o)));
}

std::string version_of(const fs::path& p) {
  // Zeroed first, so that a failed stat gives a version of zeros instead of stray memory. EXPECT
  // is used because ASSERT returns void and cannot stand in a function with a result.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return fmt::format("{}:{}:{}:{}", p.string(), st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Needed for the folder, whose size depends on the file system and cannot be written down as a
// number.
std::int64_t size_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_size;
}

class PreviewBridgeTest : public PathFileBridgeTest {};

TEST_F(PreviewBridgeTest, EachKindOfFile) {
  const fs::path f = files();
  // A two-byte character straddles the decode limit; the file goes on well past it.
  std::string big(262143, 'a');
  // These two bytes sit at offsets 262143 and 262144. A limit of 262144 bytes keeps the first and
  // loses the second, so the decoder must drop the half character and return the 262143 letters in
  // head.
  big += "\xC3\xA9";
  big += std::string(300000 - big.size(), 'z');
  const std::string head(262143, 'a');
  // Exactly at the limit, which must still count as a whole file and not as truncated.
  const std::string exact(262144, 'b');

  put(f / "big.LOG", big);
  put(f / "exact.txt", exact);
  put(f / "empty.txt", "");
  put(f / "mark.txt", "\xFF\xFE");
  put(f / "nul.txt", "a\0b"s);
  put(f / "README", "plain words\n");
  // Five bytes: the mark, one full UTF-16 unit and a lone byte. The file is not cut, so the odd
  // length makes it no text. The literal is split because A would otherwise join the hex escape.
  put(f / "odd.txt", "\xFF\xFE" "A\0B"s);
  put(f / "be.md", "\xFE\xFF\0H\0i"s);
  // The content is no picture on purpose: the image kind is expected from the name without a look
  // at the bytes.
  put(f / "photo.JPG", "not really a jpeg");
  put(f / "doc.pdf", "%PDF-1.7 ...");
  put(f / "letter.docx", "PK...");
  // A directory with a text extension, so the name alone would suggest text while the answer must
  // be a plain file.
  fs::create_directories(f / "folder.txt");
  ASSERT_EQ(::mkfifo((f / "pipe.txt").c_str(), 0600), 0);
  // The original at files()/gone.txt is never created, which is what makes the reply fall back to
  // this copy.
  const fs::path backup = put(data() / "assets/path/2026/01/gone.txt", "kept copy");
  const fs::path legacy = put(data() / "legacy/kept.txt", "legacy copy");
  // This file really exists, so the "climbing" reference is reported missing because its path is
  // refused, not because nothing is there.
  put(data().parent_path() / "climbed.txt", "outside the data folder");

  const std::string lan_id = "lan-file-" + std::string(64, 'a');
  // A path below a regular file makes stat fail with "not a directory", an error distinct from
  // plain absence.
  const fs::path not_dir = f / "nul.txt" / "child";
  const std::vector<RefSeed> refs = {
      {"big", f / "big.LOG", 300000},
      {"exact", f / "exact.txt", 262144},
      {"empty", f / "empty.txt", 0},
      {"mark", f / "mark.txt", 2},
      {"nul", f / "nul.txt", 3},
      {"readme", f / "README", 12},
      {"odd", f / "odd.txt", 5},
      {"be", f / "be.md", 6},
      {"photo", f / "photo.JPG", 17},
      {"pdf", f / "doc.pdf", 12},
      {"docx", f / "letter.docx", 5},
      {"folder", f / "folder.txt", 0},
      {"pipe", f / "pipe.txt", 0},
      {"backup", f / "gone.txt", 9, 7},
      {"missing", f / "nothing.txt", 1},
      {lan_id, f / "lan.txt", 1},
      {"legacy", f / "old.txt", 1, std::nullopt, "legacy/kept.txt"},
      {"climbing", f / "old2.txt", 1, std::nullopt, "../climbed.txt"},
      {"not-dir", not_dir, 1},
  };
  // The key 7 is the one the "backup" reference names in its fourth field, and 9 is the length of
  // "kept copy".
  add_asset({.pk = 7, .managed_path = "assets/path/2026/01/gone.txt", .byte_size = 9});
  for (const auto& r : refs) add_ref(r);
  start();

  struct Case {
    std::string id;
    std::string want;
  };
  const std::string F = f.string();
  // The three flags at the end of each call are fromBackup, truncated and canRelocate. Relocation
  // is offered when the original is gone, even if a backup supplies the text. The size is that of
  // the file found: "legacy" was seeded with 1 but answers 11, and "big" reports 300000 though its
  // text is shorter.
  const Case cases[] = {
      {"big", preview("text", F + "/big.LOG", head, 300000, false, true, false)},
      {"exact", preview("text", F + "/exact.txt", exact, 262144, false, false, false)},
      {"empty", preview("text", F + "/empty.txt", "", 0, false, false, false)},
      {"mark", preview("text", F + "/mark.txt", "", 2, false, false, false)},
      {"nul", preview("file", F + "/nul.txt", std::nullopt, 3, false, false, false)},
      {"readme", preview("text", F + "/README", "plain words\n", 12, false, false, false)},
      {"odd", preview("file", F + "/odd.txt", std::nullopt, 5, false, false, false)},
      {"be", preview("text", F + "/be.md", "Hi", 6, false, false, false)},
      {"photo", preview("image", F + "/photo.JPG", std::nullopt, 17, false, false, false,
                        version_of(f / "photo.JPG"))},
      {"pdf", preview("file", F + "/doc.pdf", std::nullopt, 12, false, false, false)},
      {"docx", preview("file", F + "/letter.docx", std::nullopt, 5, false, false, false)},
      {"folder", preview("file", F + "/folder.txt", std::nullopt, size_of(f / "folder.txt"), false, false, false)},
      // Its metadata says FIFO: never opened, so no writer is waited for.
      {"pipe", preview("file", F + "/pipe.txt", std::nullopt, 0, false, false, false)},
      {"backup", preview("text", backup.string(), "kept copy", 9, true, false, true)},
      {"missing", preview("missing", std::nullopt, std::nullopt, std::nullopt, false, false, true)},
      // Received from another device: never relocatable.
      {lan_id, preview("missing", std::nullopt, std::nullopt, std::nullopt, false, false, false)},
      {"legacy", preview("text", legacy.string(), "legacy copy", 11, true, false, true)},
      // A legacy path that climbs out of the data folder is no backup at all.
      {"climbing", preview("missing", std::nullopt, std::nullopt, std::nullopt, false, false, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const json::Value reply = request_id("read_path_reference_preview", c.id);
    // Points into reply, which therefore has to stay a named variable while ok is in use.
    const json::Value* ok = reply.get("ok");
    ASSERT_NE(ok, nullptr) << json::to_compact(reply).substr(0, 300);
    const std::string got = json::to_compact(*ok);
    if (got.size() > 2000)
      EXPECT_TRUE(got == c.want) << got.substr(0, 300);  // the long texts are not printed whole
    else
      EXPECT_EQ(got, c.want);
  }

  // A rewritten image gets another version.
  const std::string before = version_of(f / "photo.JPG");
  put(f / "photo.JPG", "another picture, longer");
  // Leaves the access time alone and pins the modification time, so the expected version can be
  // spelled out below. This must follow the write, which would set a fresh time. The new content
  // is 23 bytes against 17 before.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (f / "photo.JPG").c_str(), times, 0), 0);
  const json::Value again = request_id("read_path_reference_preview", "photo");
  ASSERT_NE(again.get("ok"), nullptr);
  const json::Value* version = again.get("ok")->get("imageVersion");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->as_string(), F + "/photo.JPG:23:1700000000:123456789");
  EXPECT_NE(version->as_string(), before);

  // Failures: an original path whose metadata read fails for another reason than absence (no
  // fallback to a backup), and an unknown id. Each records one history_load event.
  const json::Value refused = request_id("read_path_reference_preview", "not-dir");
  ASSERT_NE(refused.get("error"), nullptr) << json::to_compact(refused);
  const std::string text = refused.get("error")->as_string();
  EXPECT_TRUE(text.starts_with("读取文件引用信息失败（" + not_dir.string() + "）：")) << text;
  // On Linux 20 is ENOTDIR, the cause set up by not_dir.
  EXPECT_NE(text.find("(os error 20)"), std::string::npos) << text;
  const json::Value unknown = request_id("read_path_reference_preview", "nope");
  ASSERT_NE(unknown.get("error"), nullptr);
  EXPECT_EQ(unknown.get("error")->as_string(), "未找到文件引用：nope");
  // A wrong argument kind is the dispatcher's refusal and records nothing.
  const json::Value wrong = request("read_path_reference_preview", json::parse(R"({"id":5})").value());
  ASSERT_NE(wrong.get("error"), nullptr);

  // The bridge is ended before its log is read, so the count below covers the whole run.
  ASSERT_EQ(bridge_->finish(), 0);
  bridge_.reset();
  const auto lines = log_lines();
  // One line each for "not-dir" and "nope". The successful previews, including those answering
  // "missing", add none. The exact count also keeps the loop below from passing on an empty log.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_NE(line.find(R"("operation":"history_load")"), std::string::npos) << line;
    // The id that was asked for must not reach the log, although the reply's error text repeats
    // it.
    EXPECT_EQ(line.find("nope"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tova::testing
