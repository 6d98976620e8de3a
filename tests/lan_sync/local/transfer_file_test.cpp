// The portable-name, digest and size rules of a file offered over LAN, and the description of a
// local file chosen for sending, which judges the file by its status alone.
#include "lan_sync/local/transfer_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/scratch.h"

namespace tova::lan_sync {
namespace {

namespace fs = std::filesystem;

// The default digest and size are valid, so a call that gives just a name is decided by the name.
// The error is already the bare code and is returned unchanged.
std::string transfer_check(std::string_view name, std::string_view sha256 = kPlaceholderSha256,
                           std::uint64_t size = 1) {
  auto r = validate_transfer_file(name, sha256, size);
  return r ? "ok" : r.error();
}

TEST(ValidateTransferFile, NameRules) {
  const std::string invalid = "SYNC_FILE_INVALID";
  // The NUL case passes its length, 5, because a plain C string would end at "nul", which is a
  // valid name. Device names are matched without regard to case on the part before the first dot,
  // so "aux.tar.gz" is refused. COM and LPT need exactly one digit after them: "COM0" is refused,
  // while "COM10" and "LPT" pass.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.pdf", "ok"},
      {"a", "ok"},
      {std::string(240, 'n'), "ok"},
      {std::string(241, 'n'), invalid},
      // Bytes, not characters, count: 120 two-byte letters fit, 121 do not.
      {[] { std::string s; for (int i = 0; i < 120; ++i) s += "\xC3\xA9"; return s; }(), "ok"},
      {[] { std::string s; for (int i = 0; i < 121; ++i) s += "\xC3\xA9"; return s; }(), invalid},
      {"", invalid},
      {"tab\there", invalid},
      {std::string("nul\0x", 5), invalid},
      {"del\x7F", invalid},
      {"c1\xC2\x85x", invalid},        // U+0085
      {"c1\xC2\x9Fx", invalid},        // U+009F
      {"nbsp\xC2\xA0x", "ok"},         // U+00A0 is no control
      {"\xE6\x96\x87\xE4\xBB\xB6.txt", "ok"},
      {"bad\xFF.txt", invalid},        // not UTF-8
      {"a\"b", invalid}, {"a<b", invalid}, {"a>b", invalid}, {"a:b", invalid}, {"a/b", invalid},
      {"a\\b", invalid}, {"a|b", invalid}, {"a?b", invalid}, {"a*b", invalid},
      {"trailing ", invalid},
      {"trailing.", invalid},
      {".hidden", "ok"},
      {" leading", "ok"},
      {"CON", invalid}, {"con", invalid}, {"Prn.txt", invalid}, {"aux.tar.gz", invalid}, {"NUL", invalid},
      {"COM0", invalid}, {"com9.log", invalid}, {"LPT1", invalid}, {"lpt9.x", invalid},
      {"COM10", "ok"}, {"CONSOLE", "ok"}, {"xcon", "ok"}, {"COMA", "ok"}, {"LPT", "ok"}, {"con-file.txt", "ok"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(transfer_check(name), expected) << name;
}

TEST(ValidateTransferFile, DigestAndSize) {
  const std::string lower(64, 'a');
  EXPECT_EQ(transfer_check("f", lower), "ok");
  // Digests name files and references: one upper-case digit is already a different text.
  EXPECT_EQ(transfer_check("f", std::string(32, 'F') + std::string(32, '9')), "SYNC_FILE_INVALID");
  // The next cases each break one rule: an upper-case letter in the last place, one digit too few,
  // one too many, and a letter beyond f.
  EXPECT_EQ(transfer_check("f", std::string(63, 'a') + "A"), "SYNC_FILE_INVALID");
  EXPECT_EQ(transfer_check("f", std::string(63, 'a')), "SYNC_FILE_INVALID");
  EXPECT_EQ(transfer_check("f", std::string(65, 'a')), "SYNC_FILE_INVALID");
  EXPECT_EQ(transfer_check("f", std::string(63, 'a') + "g"), "SYNC_FILE_INVALID");
  EXPECT_EQ(transfer_check("f", ""), "SYNC_FILE_INVALID");

  // An empty file may be sent. The upper limit is inclusive: 8 * 1024^3 = 8589934592 passes, and
  // one byte more gets its own code, not the general one.
  EXPECT_EQ(transfer_check("f", lower, 0), "ok");
  EXPECT_EQ(transfer_check("f", lower, 8589934592ULL), "ok");
  EXPECT_EQ(transfer_check("f", lower, 8589934593ULL), "SYNC_FILE_TOO_LARGE");
  // A bad name is reported before the size.
  EXPECT_EQ(transfer_check("CON", lower, 8589934593ULL), "SYNC_FILE_INVALID");
  // The overload taking a SyncFile must apply the same rules.
  EXPECT_EQ(validate_transfer_file(SyncFile{"f", 8589934593ULL, lower}).error(), "SYNC_FILE_TOO_LARGE");
}

class DescribeLocalFileTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, std::size_t bytes) {
    const fs::path p = dir_.path() / name;
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before anything asks for its size.
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'z');
    return p;
  }
  // A sparse file of `size` bytes: no data is written.
  fs::path sparse(const std::string& name, off_t size) {
    const fs::path p = dir_.path() / name;
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    // Extending an empty file sets the length that its status reports without filling any blocks,
    // which makes an 8 GiB case cheap.
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return p;
  }
  // Gives "name size" on success, else the error code. The digest must be the placeholder, since
  // describing a file does not read its content to hash it.
  static std::string outcome(const std::string& path) {
    auto r = describe_local_sync_file(path);
    if (!r) return r.error();
    EXPECT_EQ(r->sha256, kPlaceholderSha256);
    return r->name + " " + std::to_string(r->size);
  }
  tova::testing::ScratchDir dir_;
};

TEST_F(DescribeLocalFileTest, PathsAndFileKinds) {
  const fs::path plain = file("notes.txt", 5);
  fs::create_directory(dir_.path() / "folder");
  fs::create_symlink(plain, dir_.path() / "link-name.md");
  fs::create_symlink(dir_.path() / "missing", dir_.path() / "dangling");
  fs::create_symlink(dir_.path() / "folder", dir_.path() / "folder-link");
  // Opening a pipe for reading blocks while it has no writer, so this case also shows that the
  // kind is judged from the status without such an open.
  ASSERT_EQ(::mkfifo((dir_.path() / "pipe").c_str(), 0600), 0);
  // These two are ordinary files that exist; the portable-name rules alone refuse them.
  file("CON", 1);
  file("ends.", 1);
  const std::string base = dir_.path().string();
  // A relative path, a doubled leading slash and a "://" anywhere count as unavailable, even when
  // the rest names a real file. A trailing slash asks for a folder, so on a plain file the lookup
  // fails. The root is a folder and is reported by its kind, before its lack of a name matters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {plain.string(), "notes.txt 5"},
      // A link is described by its own name and its target's size.
      {base + "/link-name.md", "link-name.md 5"},
      {base + "/./notes.txt", "notes.txt 5"},
      {"notes.txt", "SYNC_FILE_UNAVAILABLE"},
      {"", "SYNC_FILE_UNAVAILABLE"},
      {"/" + plain.string(), "SYNC_FILE_UNAVAILABLE"},
      {"file://" + plain.string(), "SYNC_FILE_UNAVAILABLE"},
      {base + "/x://y", "SYNC_FILE_UNAVAILABLE"},
      {base + "/missing", "SYNC_FILE_UNAVAILABLE"},
      {base + "/dangling", "SYNC_FILE_UNAVAILABLE"},
      {plain.string() + "/", "SYNC_FILE_UNAVAILABLE"},
      {base + "/folder", "SYNC_FILE_NOT_REGULAR"},
      {base + "/folder-link", "SYNC_FILE_NOT_REGULAR"},
      {base + "/pipe", "SYNC_FILE_NOT_REGULAR"},
      {"/", "SYNC_FILE_NOT_REGULAR"},
      {base + "/CON", "SYNC_FILE_INVALID"},
      {base + "/ends.", "SYNC_FILE_INVALID"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(outcome(path), expected) << path;
}

TEST_F(DescribeLocalFileTest, NonUtf8NameIsInvalid) {
  // A lone E9 byte followed by a dot is not valid UTF-8. Sending such a name is refused, while the
  // display name still works by putting U+FFFD (EF BF BD) in place of the bad byte.
  const fs::path odd = file("caf\xE9.txt", 2);
  EXPECT_EQ(outcome(odd.string()), "SYNC_FILE_INVALID");
  EXPECT_EQ(local_path_display_name(odd.string()), "caf\xEF\xBF\xBD.txt");
}

TEST_F(DescribeLocalFileTest, SizeLimitIsEightGibibytes) {
  // The same inclusive limit as for an offered file, here with the size taken from the file
  // system.
  EXPECT_EQ(outcome(sparse("exact.bin", 8589934592LL).string()), "exact.bin 8589934592");
  EXPECT_EQ(outcome(sparse("over.bin", 8589934593LL).string()), "SYNC_FILE_TOO_LARGE");
}

TEST(LocalPathDisplayName, LastPlainComponentElseTheWholePath) {
  // Trailing slashes and a final "." are skipped, so "/a/b/." gives "b". A final ".." names no
  // entry of its own, so the whole path is shown, as it is for the root.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b.txt", "b.txt"}, {"/a/dir/", "dir"}, {"/a/b/.", "b"}, {"relative", "relative"},
      {"/", "/"},            {"/a/..", "/a/.."}, {"", ""},         {"/a/\xFF", "\xEF\xBF\xBD"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(local_path_display_name(path), expected) << path;
}

}  // namespace
}  // namespace tova::lan_sync
