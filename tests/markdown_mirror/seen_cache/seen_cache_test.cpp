/*
 * Checks the cache that records, per item, the size and time stamps of its output files and
 * source, so that a pass can accept unchanged output by its stamps. The tests go from the exact
 * JSON text, through saving and loading under the state folder, to the decisions made from an
 * entry. Updating takes stamps, checking compares them with the files now on disk, and forgetting
 * or pruning takes the trust away. Updates, forgetting and pruning raise `changed` when they alter
 * the cache, and save_seen_cache writes only when it is set.
 */
#include "markdown_mirror/seen_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <set>
#include <string>

#include "../files/mirror_scratch.h"

namespace tova::markdown_mirror {
namespace {

namespace fs = std::filesystem;
using mirror_testing::MirrorScratch;
using mirror_testing::read_test_file;
using mirror_testing::write_test_file;

// Members are initialised in declaration order, and `out` and `state` need scratch.path(), so
// `scratch` has to stay first. The cache folder below `state` is not created here: tests that
// plant a file make it themselves, and saving must create it.
struct SeenFixture {
  MirrorScratch scratch;
  fs::path out = scratch.path() / "out";
  fs::path state = scratch.path() / "state";
  SeenFixture() {
    fs::create_directories(out / "notes");
    fs::create_directories(state);
    write_test_file(out / ".tovaline-mirror.json", "{}");
    write_test_file(out / "notes/a.md", "a");
    write_test_file(scratch.path() / "source.png", "png");
  }
  fs::path file() const { return state / "cache" / "seen.json"; }
  std::string source() const { return (scratch.path() / "source.png").string(); }
  const std::map<std::string, std::string> files{{"notes/a.md", "digest"}};
};

void touch_later(const fs::path& path) {
  // Moves the time by hand and leaves content and size alone, so the stamp is sure to differ.
  // Rewriting the file could land on the same clock tick.
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
}

TEST(MirrorSeenCacheText, CompactFormInKeyOrder) {
  Cache cache;
  cache.verified_at = 7;
  // "b" is added before "a" and "z.md" before "y.md", yet the text must come out sorted. A stamp
  // is written as [size, time], so {3, 40} becomes [3,40]. A missing source is null, and empty
  // maps and lists are still written.
  cache.records["b"] = Seen{"f2", {}, std::nullopt, {}};
  cache.records["a"] = Seen{"f1", {{"z.md", {3, 40}}, {"y.md", {1, 2}}}, SeenSource{"/s.png", {5, 6}}, {"v1"}};
  EXPECT_EQ(seen_cache_text(cache),
            R"({"verifiedAt":7,"records":{"a":{"fingerprint":"f1","files":{"y.md":[1,2],"z.md":[3,40]},)"
            R"("source":["/s.png",[5,6]],"versions":["v1"]},"b":{"fingerprint":"f2","files":{},"source":null,)"
            R"("versions":[]}}})");
}

// The saved text is written straight from the cache; it must be the compact text of the cache's
// value, and read back to the same cache.
TEST(MirrorSeenCacheText, SavedTextIsTheCompactTextOfTheCachesValue) {
  // This value and the nanosecond time 1'700'000'000'123'456'789 below both exceed 2^53, beyond
  // which a double no longer holds each integer, so they could come back altered if a number
  // passed through floating point.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* name;
    Seen seen;
  } cases[] = {
      {"nothing", Seen{}},
      {"zero stamps", Seen{"f", {{"a.md", {0, 0}}}, SeenSource{"", {0, 0}}, {}}},
      {"largest stamps", Seen{"f", {{"a.md", {kMax, kMax}}, {"b.md", {kMax - 1, 1}}}, SeenSource{"/s", {kMax, 9}}, {}}},
      {"names to escape", Seen{"f\"", {{"q\"\\\n.md", {12, 345}}, {"\x01\x1f.md", {6, 7}}},
                               SeenSource{"/a \"b\"\\c\td", {1, 2}}, {"slot\"1", "slot2"}}},
      {"non-ASCII names", Seen{"f", {{"笔记/é.md", {10, 1'700'000'000'123'456'789}}}, SeenSource{"/图/😀.png", {3, 4}},
                               {"v"}}},
      {"no source, several files", Seen{"f", {{"a", {1, 2}}, {"b", {3, 4}}, {"c", {5, 6}}}, std::nullopt, {"x", "y"}}},
  };
  Cache all;
  all.verified_at = 1'700'000'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cache one;
    one.verified_at = 3;
    one.records["k"] = c.seen;
    const std::string text = seen_cache_text(one);
    EXPECT_EQ(text, json::to_compact(json::encode(one)));
    const auto read = json::decode_text<Cache>(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->records, one.records);
    all.records[c.name] = c.seen;
  }
  EXPECT_EQ(seen_cache_text(all), json::to_compact(json::encode(all)));
}

TEST(MirrorSeenCacheFile, SaveThenLoadAndBelonging) {
  SeenFixture f;
  Cache cache;
  cache.records["k"] = Seen{"fp", {{"notes/a.md", {1, 2}}}, SeenSource{"/x", {3, 4}}, {"v"}};
  cache.verified_at = 99;
  EXPECT_TRUE(save_seen_cache(cache, f.state).ok());
  EXPECT_FALSE(fs::exists(f.file())) << "an unchanged cache is not written";
  cache.changed = true;
  ASSERT_TRUE(save_seen_cache(cache, f.state).ok());
  EXPECT_FALSE(cache.changed);
  EXPECT_EQ(read_test_file(f.file()), seen_cache_text(cache));

  Cache loaded;
  load_seen_cache(loaded, f.state);
  EXPECT_TRUE(seen_cache_belongs_to(loaded, f.state));
  EXPECT_EQ(loaded.records, cache.records);
  EXPECT_EQ(loaded.verified_at, 99);
  EXPECT_FALSE(loaded.changed);

  // Already this folder's: kept as it is in memory.
  loaded.records.clear();
  // Loading does nothing for a folder the cache already belongs to. Reading again would replace
  // entries changed in memory but not yet saved.
  load_seen_cache(loaded, f.state);
  EXPECT_TRUE(loaded.records.empty());
}

TEST(MirrorSeenCacheFile, ReadingProblemsGiveAnEmptyCache) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"trailing comma", R"({"verifiedAt":5,"records":{},})"},
      {"text after the object", R"({"verifiedAt":5} x)"},
      {"repeated key", R"({"verifiedAt":5,"verifiedAt":6})"},
      {"repeated record key", R"({"verifiedAt":5,"records":{"k":{"fingerprint":"a","fingerprint":"b"}}})"},
      {"stamp of one number", R"({"verifiedAt":5,"records":{"k":{"files":{"a":[1]}}}})"},
      {"negative size", R"({"verifiedAt":5,"records":{"k":{"files":{"a":[-1,2]}}}})"},
      {"source without stamp", R"({"verifiedAt":5,"records":{"k":{"source":["/p"]}}})"},
      {"not JSON", "seen"},
  };
  for (const auto& c : cases) {
    SeenFixture f;
    fs::create_directories(f.file().parent_path());
    write_test_file(f.file(), c.text);
    Cache cache;
    // The stale entry shows that loading replaces what was in memory when the folder is new to the
    // cache. Rows that hold verifiedAt 5 place it before the defect, so 0 proves that nothing of a
    // half-read text is kept. The cache belongs to the folder afterwards, so the next load leaves
    // it alone.
    cache.records["stale"] = Seen{};
    load_seen_cache(cache, f.state);
    EXPECT_TRUE(cache.records.empty()) << c.name;
    EXPECT_EQ(cache.verified_at, 0) << c.name;
    EXPECT_TRUE(seen_cache_belongs_to(cache, f.state)) << c.name;
  }
  SeenFixture f;
  fs::create_directories(f.file().parent_path());
  // The link's target is a valid cache with verifiedAt 5, so a result of 0 can come only from
  // refusing the link.
  write_test_file(f.state / "real.json", R"({"verifiedAt":5})");
  fs::create_symlink(f.state / "real.json", f.file());
  Cache cache;
  load_seen_cache(cache, f.state);
  EXPECT_EQ(cache.verified_at, 0) << "a link is not followed";
}

TEST(MirrorSeenCacheFile, LenientForms) {
  SeenFixture f;
  fs::create_directories(f.file().parent_path());
  // Unknown keys ignored, missing keys defaulted, the positional form accepted.
  write_test_file(f.file(), R"( {"extra":1,"records":{"k":["fp",{"a":[1,2]},null,["v"]],"m":{"other":true}}} )");
  Cache cache;
  load_seen_cache(cache, f.state);
  ASSERT_EQ(cache.records.size(), 2u);
  EXPECT_EQ(cache.records["k"], (Seen{"fp", {{"a", {1, 2}}}, std::nullopt, {"v"}}));
  EXPECT_EQ(cache.records["m"], Seen{});
}

TEST(MirrorSeenCacheFile, SaveRefusesANonRegularName) {
  SeenFixture f;
  // This makes seen.json itself a directory. Saving must refuse it and leave `changed` set, so
  // that a later save tries again.
  fs::create_directories(f.file());
  Cache cache;
  cache.changed = true;
  auto saved = save_seen_cache(cache, f.state);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "mirror_unsafe_path");
  EXPECT_TRUE(cache.changed);
}

TEST(MirrorSeenCache, UpdateCheckAndIntact) {
  SeenFixture f;
  Cache cache;
  EXPECT_TRUE(mirror_output_intact(cache, f.out)) << "empty cache with a marker";
  EXPECT_FALSE(check_seen_entry(cache, "k", "fp", f.out, f.files, std::nullopt));
  update_seen_entry(cache, "k", "fp", f.out, f.files, f.source());
  EXPECT_TRUE(cache.changed);
  EXPECT_TRUE(check_seen_entry(cache, "k", "fp", f.out, f.files, f.source()));
  EXPECT_TRUE(mirror_output_intact(cache, f.out));

  // Each condition of the trust, broken on its own.
  EXPECT_FALSE(check_seen_entry(cache, "k", "other", f.out, f.files, f.source()));
  EXPECT_FALSE(check_seen_entry(cache, "k", "fp", f.out, f.files, std::nullopt));
  EXPECT_FALSE(check_seen_entry(cache, "k", "fp", f.out, f.files, std::string("/elsewhere.png")));
  auto more = f.files;
  more["notes/b.md"] = "d";
  EXPECT_FALSE(check_seen_entry(cache, "k", "fp", f.out, more, f.source()));
  EXPECT_FALSE(check_seen_entry(cache, "k", "fp", f.out, {{"notes/c.md", "d"}}, f.source()));

  touch_later(f.out / "notes/a.md");
  EXPECT_FALSE(check_seen_entry(cache, "k", "fp", f.out, f.files, f.source()));
  EXPECT_FALSE(mirror_output_intact(cache, f.out));
  update_seen_entry(cache, "k", "fp", f.out, f.files, f.source());
  EXPECT_TRUE(mirror_output_intact(cache, f.out));
  touch_later(f.source());
  EXPECT_FALSE(mirror_output_intact(cache, f.out));
  EXPECT_FALSE(check_seen_entry(cache, "k", "fp", f.out, f.files, f.source()));
  update_seen_entry(cache, "k", "fp", f.out, f.files, f.source());

  fs::remove(f.out / "notes/a.md");
  fs::create_symlink(f.out / ".tovaline-mirror.json", f.out / "notes/a.md");
  EXPECT_FALSE(mirror_output_intact(cache, f.out)) << "a link has no stamp";
  fs::remove(f.out / "notes/a.md");
  write_test_file(f.out / "notes/a.md", "a");
  update_seen_entry(cache, "k", "fp", f.out, f.files, f.source());
  // The stamps of file and source match again at this point, so the false result comes from the
  // missing marker alone.
  fs::remove(f.out / ".tovaline-mirror.json");
  EXPECT_FALSE(mirror_output_intact(cache, f.out));
}

// A recorded name is looked at where `output folder / name` points, whatever form the folder or
// the name takes; a stamp matches only the file it was taken of.
TEST(MirrorSeenCache, NamesAreLookedAtWhereThePathJoinPoints) {
  SeenFixture f;
  // b.md holds two bytes, against one in a.md and three in source.png, so its stamp differs in
  // size from those files even if all were written at the same instant.
  write_test_file(f.out / "notes/b.md", "bb");
  // Joining a folder with an absolute name gives that name alone, so this row is stamped and
  // looked up at source.png, outside the output folder.
  const std::string absolute = f.source();
  const fs::path with_slash = fs::path(f.out.string() + "/");
  struct Case {
    const char* what;
    fs::path folder;
    std::string name;
    bool confirmed;
  } cases[] = {
      {"plain", f.out, "notes/a.md", true},
      {"folder ending in a slash", with_slash, "notes/a.md", true},
      {"doubled slash in the name", f.out, "notes//a.md", true},
      {"absolute name: the file it names", f.out, absolute, true},
      {"missing file", f.out, "notes/none.md", false},
  };
  for (const auto& c : cases) {
    Cache cache;
    // Stamped as another file would make the check compare against the wrong one.
    const auto stamp = file_stamp(c.folder / c.name);
    Seen& seen = cache.records["k"];
    seen.fingerprint = "fp";
    // A missing file has no stamp to record, so the entry gets b.md's. It is then complete, and
    // only looking at the missing path can refuse it.
    seen.files[c.name] = stamp ? *stamp : *file_stamp(f.out / "notes/b.md");
    const std::map<std::string, std::string> files{{c.name, "d"}};
    EXPECT_EQ(check_seen_entry(cache, "k", "fp", c.folder, files, std::nullopt), c.confirmed) << c.what;
    EXPECT_EQ(mirror_output_intact(cache, c.folder), c.confirmed) << c.what;
    // The same stamp taken of another file never confirms.
    seen.files[c.name] = *file_stamp(f.out / "notes/b.md");
    EXPECT_FALSE(check_seen_entry(cache, "k", "fp", c.folder, files, std::nullopt)) << c.what;
  }
}

TEST(MirrorSeenCache, UpdateLeavesOutWhatHasNoStamp) {
  SeenFixture f;
  Cache cache;
  const std::map<std::string, std::string> files{{"notes/a.md", "d"}, {"notes/missing.md", "d"}};
  // Neither missing.md nor the source can be stamped, so the entry keeps one file and no source. A
  // check with the same arguments then fails instead of trusting names that nothing was seen for.
  update_seen_entry(cache, "k", "fp", f.out, files, std::string("/no/such/source"));
  EXPECT_EQ(cache.records["k"].files.size(), 1u);
  EXPECT_FALSE(cache.records["k"].source);
  EXPECT_FALSE(check_seen_entry(cache, "k", "fp", f.out, files, std::string("/no/such/source")));
}

TEST(MirrorSeenCache, ForgetKeepsVersions) {
  SeenFixture f;
  Cache cache;
  update_seen_entry(cache, "k", "fp", f.out, f.files, std::nullopt);
  (void)record_seen_version(cache, "k", ".trash/t/daily.md");
  cache.changed = false;
  // Forgetting empties fingerprint, files and source, so the entry can no longer be confirmed, but
  // the key stays because the version list hangs on it.
  forget_seen_entry(cache, "k");
  EXPECT_TRUE(cache.changed);
  EXPECT_EQ(cache.records["k"], (Seen{"", {}, std::nullopt, {".trash/t/daily.md"}}));
  cache.changed = false;
  forget_seen_entry(cache, "k");
  EXPECT_FALSE(cache.changed) << "already empty";
  // Forgetting an unknown key must not add it, which looking it up with operator[] would do.
  forget_seen_entry(cache, "absent");
  EXPECT_FALSE(cache.changed);
  EXPECT_EQ(cache.records.count("absent"), 0u);
}

TEST(MirrorSeenCache, ThreeDailyVersionsKept) {
  Cache cache;
  EXPECT_TRUE(record_seen_version(cache, "d", "v1").empty());
  EXPECT_TRUE(cache.changed);
  EXPECT_TRUE(record_seen_version(cache, "d", "v2").empty());
  EXPECT_TRUE(record_seen_version(cache, "d", "v3").empty());
  // Adding v4 makes four names, so the oldest is cut to get back to three. The cache no longer
  // knows v1 after that; the return value is where the caller learns which name was dropped.
  EXPECT_EQ(record_seen_version(cache, "d", "v4"), std::vector<std::string>{"v1"});
  EXPECT_EQ(cache.records["d"].versions, (std::vector<std::string>{"v2", "v3", "v4"}));
  // A longer list read from disk is cut back to three in one step, oldest returned first.
  cache.records["e"].versions = {"a", "b", "c", "d"};
  EXPECT_EQ(record_seen_version(cache, "e", "e5"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cache.records["e"].versions, (std::vector<std::string>{"c", "d", "e5"}));
}

// The pass's index answers what the cache holds now: the entry itself (so an update made during the
// pass is seen), an entry added after the index was made, nothing for a key the cache lacks.
TEST(MirrorSeenCache, IndexFindsWhatTheCacheHoldsNow) {
  SeenFixture f;
  Cache cache;
  update_seen_entry(cache, "k", "fp", f.out, f.files, std::nullopt);
  cache.records["j"] = Seen{"old", {}, std::nullopt, {}};
  const SeenIndex index(cache);
  // Compares addresses: find must return the entry itself and not a copy, or the updates below
  // would not be seen through the index.
  ASSERT_EQ(index.find("k"), &cache.records.at("k"));
  EXPECT_TRUE(check_seen_entry(*index.find("k"), "fp", f.out, f.files, std::nullopt));
  EXPECT_EQ(index.find("missing"), nullptr);
  EXPECT_EQ(index.find(""), nullptr);

  update_seen_entry(cache, "j", "new", f.out, f.files, std::nullopt);
  ASSERT_NE(index.find("j"), nullptr);
  EXPECT_EQ(index.find("j")->fingerprint, "new");
  forget_seen_entry(cache, "k");
  // A forgotten entry is still found, since its key stays, but its empty fingerprint no longer
  // matches "fp".
  EXPECT_FALSE(check_seen_entry(*index.find("k"), "fp", f.out, f.files, std::nullopt));
  update_seen_entry(cache, "later", "fp", f.out, f.files, std::nullopt);
  ASSERT_EQ(index.find("later"), &cache.records.at("later"));
  EXPECT_EQ(index.find("lat"), nullptr);
}

TEST(MirrorSeenCache, PruneAndVerification) {
  Cache cache;
  cache.records["a"] = Seen{};
  cache.records["b"] = Seen{};
  prune_seen_cache(cache, std::set<std::string>{"a", "b"}, false, 10);
  EXPECT_FALSE(cache.changed);
  prune_seen_cache(cache, std::set<std::string>{"a"}, false, 10);
  EXPECT_TRUE(cache.changed);
  EXPECT_EQ(cache.records.count("b"), 0u);
  EXPECT_EQ(cache.verified_at, 0);
  cache.changed = false;
  // With the flag false above, the time 10 was ignored. With it true the time is stored, and that
  // alone sets `changed`, although no entry is dropped.
  prune_seen_cache(cache, std::set<std::string>{"a"}, true, 10);
  EXPECT_TRUE(cache.changed);
  EXPECT_EQ(cache.verified_at, 10);
}

// An item confirmed by this pass is visited without its key; a mark an earlier pass left (one that
// never reached its upkeep, say) visits nothing.
TEST(MirrorSeenCache, PruneKeepsWhatThisPassConfirmed) {
  const std::uint64_t earlier = next_seen_pass_serial();
  const std::uint64_t now = next_seen_pass_serial();
  ASSERT_NE(earlier, 0u);
  ASSERT_NE(now, earlier);
  Cache cache;
  cache.records["by key"] = Seen{};
  cache.records["confirmed now"] = Seen{};
  cache.records["confirmed now"].confirmed_in = now;
  cache.records["confirmed earlier"] = Seen{};
  cache.records["confirmed earlier"].confirmed_in = earlier;
  cache.records["not visited"] = Seen{};
  // Copied before pruning, so that the second prune starts from the same four entries; there even
  // the mark of the current pass keeps nothing.
  Cache without_serial = cache;
  prune_seen_cache(cache, std::set<std::string>{"by key"}, false, 10, now);
  EXPECT_TRUE(cache.changed);
  std::set<std::string> kept;
  for (const auto& [key, seen] : cache.records) kept.insert(key);
  EXPECT_EQ(kept, (std::set<std::string>{"by key", "confirmed now"}));
  // Without a serial only the keys count.
  prune_seen_cache(without_serial, std::set<std::string>{"by key"}, false, 10);
  EXPECT_EQ(without_serial.records.size(), 1u);
  EXPECT_EQ(without_serial.records.count("by key"), 1u);
}

TEST(MirrorSeenCache, ReusableAttachment) {
  SeenFixture f;
  write_test_file(f.out / "notes/i.png", "png");
  fs::create_directories(f.out / "attachments");
  write_test_file(f.out / "attachments/i.png", "png");
  const std::map<std::string, std::string> files{{"attachments/i.png", "d"}, {"notes/a.md", "d"}};
  Cache cache;
  update_seen_entry(cache, "k", "fp", f.out, files, f.source());
  const fs::path source = f.source();
  const FileStamp stamp = *file_stamp(source);
  // Reuse needs the recorded source path and stamp to match, the attachment to be among the wanted
  // files, and its stamp on disk to be unchanged. The calls below break these one at a time.
  EXPECT_EQ(find_reusable_attachment(cache, "k", source, stamp, f.out, files), "attachments/i.png");
  EXPECT_EQ(find_reusable_attachment(cache, "other", source, stamp, f.out, files), std::nullopt);
  EXPECT_EQ(find_reusable_attachment(cache, "k", f.out / "notes/i.png", stamp, f.out, files), std::nullopt);
  EXPECT_EQ(find_reusable_attachment(cache, "k", source, stamp, f.out, {{"notes/a.md", "d"}}), std::nullopt);
  // The stamp the caller took through its open descriptor decides, not the path's current one.
  EXPECT_EQ(find_reusable_attachment(cache, "k", source, FileStamp{stamp.size + 1, stamp.mtime_ns}, f.out, files),
            std::nullopt);
  touch_later(f.out / "attachments/i.png");
  EXPECT_EQ(find_reusable_attachment(cache, "k", source, stamp, f.out, files), std::nullopt);
}

TEST(MirrorSeenCache, ReusableAttachmentNeverThroughALinkedFolder) {
  SeenFixture f;
  fs::create_directories(f.out / "attachments");
  write_test_file(f.out / "attachments/i.png", "png");
  const std::map<std::string, std::string> files{{"attachments/i.png", "d"}};
  Cache cache;
  update_seen_entry(cache, "k", "fp", f.out, files, f.source());
  const FileStamp stamp = *file_stamp(f.source());
  ASSERT_EQ(find_reusable_attachment(cache, "k", f.source(), stamp, f.out, files), "attachments/i.png");
  // The same file, same stamp, now reached through a link planted in the output folder.
  fs::rename(f.out / "attachments", f.scratch.path() / "elsewhere");
  fs::create_directory_symlink(f.scratch.path() / "elsewhere", f.out / "attachments");
  // Renaming the folder keeps the file's size and time, and this stamp is obtained through the
  // linked folder without complaint. The refusal below therefore has to come from looking at the
  // folders on the way, not from the stamp.
  ASSERT_TRUE(file_stamp(f.out / "attachments/i.png"));
  EXPECT_EQ(find_reusable_attachment(cache, "k", f.source(), stamp, f.out, files), std::nullopt);
}

}  // namespace
}  // namespace tova::markdown_mirror
