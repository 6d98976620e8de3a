// The three commands of the file cleanup view as the UI calls them: the list with its argument,
// filters and paging edges; the preview of text, images and other files; the deletion with its
// per-selection independence, the purged records and annotation documents, the released partner
// image and the collector's verdict; and one round through the executable.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cleanup/commands.h"
#include "cleanup/file_operations.h"
#include "core/base64.h"
#include "file_fixture.h"
#include "image_codec/image_codec.h"
#include "support/app_home.h"

namespace tova::testing::cleanup_files {
namespace {

namespace fs = std::filesystem;

// Registers files through the fixture, calls the list, preview and delete commands with JSON
// arguments, and checks the answers against the database and the disk. A scan or listing hands out
// a token for each file, and preview and delete must send it back, so a file that changed in
// between is refused. A test that wants a stale token therefore takes it before it alters the
// file. Most tests go through the in-process dispatcher; a few call the functions directly or run
// the executable.
std::int64_t int_of(const json::Value* v) {
  // An absent member gives -999, a value no test expects, so the comparison fails instead of
  // dereferencing null.
  if (!v) return -999;
  // Non-negative integers are held as unsigned and the others as negative, so the form has to be
  // asked first. The value must be an integer.
  return v->is_uint() ? static_cast<std::int64_t>(v->as_uint()) : v->as_neg_int();
}

std::vector<std::int64_t> item_ids(const json::Value& page) {
  std::vector<std::int64_t> out;
  for (const auto& item : page.get("items")->as_array()) out.push_back(int_of(item.get("id")));
  return out;
}

// Unlike int_of this does not accept null: the member must be present and be an array.
std::vector<std::int64_t> int_list(const json::Value* list) {
  std::vector<std::int64_t> out;
  for (const auto& v : list->as_array()) out.push_back(int_of(&v));
  return out;
}

// One grey byte per pixel, so the buffer must hold exactly width * height bytes. The product is
// computed as size_t so that it does not wrap at 32 bits. If encoding fails, the failure is
// recorded and the result is empty.
std::string png_of(std::uint32_t width, std::uint32_t height) {
  image::Image img;
  img.width = width;
  img.height = height;
  img.color = image::ColorType::L8;
  img.data.assign(std::size_t{width} * height, 0x80);
  auto png = image::encode_png(img);
  EXPECT_TRUE(png);
  return png ? std::string(png->begin(), png->end()) : std::string();
}

class CleanupFileCommandsTest : public CleanupFileTest {
 protected:
  void SetUp() override {
    // The base has to run first, since the dispatcher is started on the store it prepares.
    CleanupFileTest::SetUp();
    start_dispatcher(store, register_cleanup_file_commands);
  }

  // The query is raw JSON, which lets a test send an array in place of an object or add unknown
  // keys.
  json::Value list(const std::string& query = "{}") {
    return page("query_cleanup_files", R"({"query":)" + query + "}");
  }
  // Scans anew on each call, so the token describes the file as it is now. An unlisted id fails
  // the test and yields an empty token, so tests about unlisted files pass a token of their own.
  std::string token_of(std::int64_t id) {
    for (const auto& item : scan().items)
      if (item.id == id) return item.token;
    ADD_FAILURE() << "not listed: " << id;
    return {};
  }
  std::string selection(std::int64_t id, const std::string& token) {
    // Doubled braces are literal braces to fmt: id 7 with token ab gives {"id":7,"token":"ab"}.
    return fmt::format(R"({{"id":{},"token":"{}"}})", id, token);
  }
  // Fetches a current token itself, whereas preview_fails sends whatever token it is given.
  json::Value preview(std::int64_t id) {
    return page("preview_cleanup_file", R"({"selection":)" + selection(id, token_of(id)) + "}");
  }
  std::string preview_fails(std::int64_t id, const std::string& token) {
    return fails("preview_cleanup_file", R"({"selection":)" + selection(id, token) + "}");
  }
  // Joins the pieces with commas without looking into them, so a single piece may itself hold many
  // selections.
  json::Value remove(const std::vector<std::string>& selections) {
    std::string body = R"({"selections":[)";
    for (std::size_t i = 0; i < selections.size(); ++i) body += (i ? "," : "") + selections[i];
    return page("delete_cleanup_files", body + "]}");
  }
};

// ---------------------------------------------------------------------------------------------
// List

TEST_F(CleanupFileCommandsTest, PagingEdges) {
  // File i holds i + 1 bytes, so the sizes run from 1 to 120 and add up to 120 * 121 / 2 = 7260,
  // the totalBytes checked below.
  std::vector<std::int64_t> rows;  // ascending
  for (int i = 0; i < 120; ++i)
    rows.push_back(add_file(fmt::format("assets/p/{:03}.{}", i, i % 2 ? "png" : "txt"), std::string(i + 1, 'x')));
  // Pages list the highest id first, so the expectations are taken from this reversed copy.
  std::vector<std::int64_t> descending(rows.rbegin(), rows.rend());

  struct Case {
    const char* label;
    std::string query;
    std::vector<std::int64_t> expected;
    std::optional<std::int64_t> next;
  };
  // nextCursor is the id of the last item returned and is null once nothing follows. A cursor
  // excludes its own id: after descending[4] the page starts at descending[5]. After
  // descending[99] exactly 20 files remain, so a limit of 20 ends the list without a further empty
  // page. The positional form gives search, kind, cursor and limit in that order.
  const std::vector<Case> cases = {
      {"no limit: 100", "{}", {descending.begin(), descending.begin() + 100}, descending[99]},
      {"limit 0: 1", R"({"limit":0})", {descending[0]}, descending[0]},
      {"limit 50000: capped, all here", R"({"limit":50000})", descending, std::nullopt},
      {"null limit: 100",
       R"({"limit":null,"cursor":null,"kind":null})",
       {descending.begin(), descending.begin() + 100},
       descending[99]},
      {"cursor: after it",
       fmt::format(R"({{"cursor":{},"limit":2}})", descending[4]),
       {descending[5], descending[6]},
       descending[6]},
      {"exactly page size after the cursor",
       fmt::format(R"({{"cursor":{},"limit":20}})", descending[99]),
       {descending.begin() + 100, descending.end()},
       std::nullopt},
      {"cursor 0", R"({"cursor":0})", {}, std::nullopt},
      {"negative cursor", R"({"cursor":-5})", {}, std::nullopt},
      {"positional", R"(["", "all", null, 3])", {descending[0], descending[1], descending[2]}, descending[2]},
      {"unknown keys ignored", R"({"limit":1,"sort":"name"})", {descending[0]}, descending[0]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto p = list(c.query);
    EXPECT_EQ(item_ids(p), c.expected);
    if (c.next)
      EXPECT_EQ(int_of(p.get("nextCursor")), *c.next);
    else
      EXPECT_TRUE(p.get("nextCursor")->is_null());
    // The totals describe the whole matching set and not the page, so they stay the same even
    // where the cursor leaves no items.
    EXPECT_EQ(p.get("total")->as_uint(), 120u);
    EXPECT_EQ(p.get("totalBytes")->as_uint(), 120u * 121u / 2u);
  }
}

TEST_F(CleanupFileCommandsTest, KindAndSearchFilters) {
  // The upper-case extension still counts as an image in the cases below.
  const auto png = add_file("assets/f/Photo.PNG", "p");
  const auto txt = add_file("assets/f/read me.txt", "tt");
  const auto bin = add_file("assets/f/data.bin", "bbb");
  const auto umlaut = add_file("assets/f/ÄRGER.md", "uuuu");
  // Before a space the capital sigma is word-final: its full lower case is ς, not σ.
  const auto sigma = add_file("assets/f/ΣΟΦΟΣ 1.log", "sssss");
  // The name of the data directory is no part of any managed path. Searching for it finds every
  // file, so the search covers the full location.
  const std::string folder = store.data_dir().filename().string();

  struct Case {
    std::string query;
    std::vector<std::int64_t> expected;
  };
  // `kind` must match exactly, and an unknown value such as "ALL" gives an empty list instead of
  // an error. `search` is trimmed, ignores case and means no filter when blank. Both filters must
  // hold, so "png" with kind text finds nothing. The capital sigma query is lowered by the same
  // word-final rule as the name and therefore matches, while a query typed with σ at that place
  // does not.
  const std::vector<Case> cases = {
      {R"({"kind":"image"})", {png}},
      {R"({"kind":"text"})", {sigma, umlaut, txt}},
      {R"({"kind":"file"})", {bin}},
      {R"({"kind":"all"})", {sigma, umlaut, bin, txt, png}},
      {R"({"kind":"ALL"})", {}},
      {R"({"kind":"Image"})", {}},
      {R"({"search":"  PNG "})", {png}},
      {R"({"search":"   "})", {sigma, umlaut, bin, txt, png}},
      {R"({"search":"READ ME"})", {txt}},
      {R"({"search":"ärger"})", {umlaut}},
      {R"({"search":"Ärger.MD"})", {umlaut}},
      {R"({"search":"σοφος 1"})", {sigma}},
      {R"({"search":"ΣΟΦΟΣ 1"})", {sigma}},
      {R"({"search":"σοφοσ 1"})", {}},
      {R"({"search":")" + folder + R"("})", {sigma, umlaut, bin, txt, png}},
      {R"({"search":"png","kind":"text"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto p = list(c.query);
    EXPECT_EQ(item_ids(p), c.expected);
    // Here the total follows the filters: it counts the matches, not all five files.
    EXPECT_EQ(p.get("total")->as_uint(), c.expected.size());
  }
}

TEST_F(CleanupFileCommandsTest, SkippedEntriesIgnoreFiltersAndKeepTheirShape) {
  const auto listed = add_file("assets/s/here.png", "here");
  fs::create_directories(full("assets/s"));
  // Three entries that cannot be listed: a row whose file is absent, a path that leaves the data
  // directory, and an absent file that is also tied to an annotation document.
  const auto missing = add_row("assets/s/missing.txt", "gone");
  const auto unsafe = add_row("../escape.txt", "gone");
  const auto linked = add_row("assets/s/linked.png", "gone");
  const auto partner = add_file("assets/s/partner.png", "partner");
  annotate(linked, partner);

  // Kind, search and cursor each rule out the items, yet all three skipped entries are still
  // reported.
  const auto p = list(R"({"kind":"text","search":"nothing matches","cursor":1})");
  EXPECT_TRUE(item_ids(p).empty());
  EXPECT_EQ(p.get("total")->as_uint(), 0u);
  EXPECT_EQ(p.get("unavailable")->as_uint(), 3u);
  const auto& skipped = p.get("skipped")->as_array();
  ASSERT_EQ(skipped.size(), 3u);
  // Ids descending: linked, unsafe, missing.
  EXPECT_EQ(int_of(skipped[0].get("id")), linked);
  // An unsafe entry shows neither name nor path and gets no token, so it cannot be selected.
  EXPECT_EQ(json::to_compact(skipped[1]),
            fmt::format(R"({{"id":{},"name":null,"path":null,"reason":"unsafe","token":null}})", unsafe));
  EXPECT_EQ(int_of(skipped[2].get("id")), missing);
  EXPECT_EQ(skipped[2].get("reason")->as_string(), "missing");
  EXPECT_EQ(skipped[2].get("name")->as_string(), "missing.txt");
  EXPECT_EQ(skipped[2].get("token")->as_string().size(), 64u);
  // A null pointer means the key is absent, unlike the is_null checks, where the key is present
  // with the value null. The plain missing file can be selected and so has a token and no blocking
  // reason.
  EXPECT_EQ(skipped[2].get("clearBlockedReason"), nullptr);
  EXPECT_TRUE(skipped[0].get("token")->is_null());
  // The link to the document is what blocks this entry, and it goes together with the null token
  // above.
  EXPECT_EQ(skipped[0].get("clearBlockedReason")->as_string(), "linked");

  // The items' keys, in order.
  const auto all = list();
  ASSERT_EQ(item_ids(all), (std::vector<std::int64_t>{partner, listed}));
  std::vector<std::string> keys;
  // The object is walked in its stored order, so the comparison fixes the order of the keys as
  // well as their names.
  for (const auto& [key, value] : all.get("items")->as_array()[0].as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "token", "name", "path", "kind", "size", "modifiedAt", "retained",
                                            "retry"}));
  std::vector<std::string> page_keys;
  for (const auto& [key, value] : all.as_object()) page_keys.push_back(key);
  EXPECT_EQ(page_keys,
            (std::vector<std::string>{"items", "total", "totalBytes", "nextCursor", "unavailable", "skipped"}));
}

TEST_F(CleanupFileCommandsTest, QueryArgumentRefusals) {
  add_file("assets/x.txt", "x");
  // Each query is paired with a fragment its error must contain. A null search is refused,
  // although null is accepted for limit, cursor and kind. 9223372036854775808 is one above the
  // largest signed 64-bit value. Repeating a known key is an error, while an unknown key is
  // ignored.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"search":null})", "invalid type: null, expected a string"},
      {R"({"search":5})", "expected a string"},
      {R"({"limit":-1})", "invalid"},
      {R"({"limit":1.5})", "invalid"},
      {R"({"cursor":"5"})", "invalid type"},
      {R"({"cursor":9223372036854775808})", "invalid"},
      {R"({"kind":3})", "invalid type"},
      {R"({"limit":1,"limit":2})", "duplicate field `limit`"},
      {R"("all")", "invalid type"},
  };
  for (const auto& [query, part] : cases) {
    SCOPED_TRACE(query);
    const auto text = fails("query_cleanup_files", R"({"query":)" + query + "}");
    EXPECT_EQ(text.rfind("invalid args `query` for command `query_cleanup_files`: ", 0), 0u) << text;
    EXPECT_NE(text.find(part), std::string::npos) << text;
  }
  // Leaving out `query` altogether gives a different message from a query that is present but
  // malformed.
  EXPECT_NE(fails("query_cleanup_files", "{}").find("command query_cleanup_files missing required key query"),
            std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Preview

TEST_F(CleanupFileCommandsTest, TextPreviewCutsAtTheByteLimit) {
  // Exactly as long as the limit, so it is shown whole and is not marked as truncated; one more
  // byte changes that.
  const std::string exact(kCleanupTextPreviewBytes, 'a');
  const auto whole = add_file("assets/t/exact.txt", exact);
  const auto longer = add_file("assets/t/longer.txt", exact + "b");
  // A two-byte character split by the cut becomes U+FFFD.
  const auto split = add_file("assets/t/split.md", std::string(kCleanupTextPreviewBytes - 1, 'c') + "é tail");
  // The byte E9 alone is not valid UTF-8. It is replaced in the preview, but the file is short, so
  // nothing counts as truncated.
  const auto latin1 = add_file("assets/t/latin1.csv", "caf\xE9");

  auto p = preview(whole);
  EXPECT_EQ(p.get("kind")->as_string(), "text");
  EXPECT_EQ(p.get("text")->as_string(), exact);
  EXPECT_FALSE(p.get("truncated")->as_bool());
  EXPECT_TRUE(p.get("imageUrl")->is_null());

  p = preview(longer);
  EXPECT_EQ(p.get("text")->as_string(), exact);
  EXPECT_TRUE(p.get("truncated")->as_bool());

  p = preview(split);
  // The cut leaves the first byte of the two-byte é. Its replacement takes three bytes, so the
  // text ends up two bytes longer than the limit, which applies to the bytes read and not to the
  // text returned.
  EXPECT_EQ(p.get("text")->as_string(), std::string(kCleanupTextPreviewBytes - 1, 'c') + "\xEF\xBF\xBD");
  EXPECT_TRUE(p.get("truncated")->as_bool());

  p = preview(latin1);
  EXPECT_EQ(p.get("text")->as_string(), "caf\xEF\xBF\xBD");
  EXPECT_FALSE(p.get("truncated")->as_bool());
}

TEST_F(CleanupFileCommandsTest, ImagePreviewFitsInto1400Square) {
  struct Case {
    const char* path;
    std::uint32_t width, height;
    std::uint32_t out_width, out_height;
  };
  // The scale is the smaller of 1400 / width and 1400 / height. For 4000 x 1000 it is 0.35, giving
  // 1400 x 350; for 700 x 2800 it is 0.5, giving 350 x 1400; for 10 x 5 it is 140, giving 1400 x
  // 700.
  const std::vector<Case> cases = {
      {"assets/i/wide.png", 4000, 1000, 1400, 350},
      {"assets/i/tall.PNG", 700, 2800, 350, 1400},
      {"assets/i/small.png", 10, 5, 1400, 700},  // enlarged too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto id = add_file(c.path, png_of(c.width, c.height));
    const auto p = preview(id);
    EXPECT_EQ(p.get("kind")->as_string(), "image");
    EXPECT_TRUE(p.get("text")->is_null());
    EXPECT_FALSE(p.get("truncated")->as_bool());
    const std::string url = p.get("imageUrl")->as_string();
    const std::string prefix = "data:image/png;base64,";
    // Fatal, because the prefix length is cut off the URL next and the rest is decoded as base64.
    ASSERT_EQ(url.rfind(prefix, 0), 0u);
    auto bytes = base64::decode(std::string_view(url).substr(prefix.size()));
    ASSERT_TRUE(bytes);
    auto info = image::read_info(*bytes, image::Format::Png);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, c.out_width);
    EXPECT_EQ(info->height, c.out_height);
  }
}

TEST_F(CleanupFileCommandsTest, UnsupportedImagesAndOtherFiles) {
  const std::string png = png_of(4, 4);
  // The contents that begin with NUL bytes need the explicit length 12, or the string would end at
  // once. Their literals are split because the f of "ftyp" is a hex digit and would be read as
  // part of the escape before it.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"assets/u/vector.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>"},
      {"assets/u/phone.heic", std::string("\0\0\0\x18"
                                          "ftypheic",
                                          12)},
      {"assets/u/new.avif", std::string("\0\0\0\x1c"
                                        "ftypavif",
                                        12)},
      {"assets/u/broken.png", png.substr(0, png.size() / 2)},
      {"assets/u/mislabelled.jpg", png},  // the extension names the decoder
  };
  for (const auto& [path, content] : refused) {
    SCOPED_TRACE(path);
    const auto id = add_file(path, content);
    // The file is listed and its token is current, so the refusal comes from making the image and
    // not from checking the selection.
    EXPECT_EQ(preview_fails(id, token_of(id)), "数据格式错误：CLEANUP_PREVIEW_UNSUPPORTED");
  }

  const auto other = add_file("assets/u/archive.tar.gz", "not read");
  // A file that is neither text nor image is answered with its kind alone and is no error.
  EXPECT_EQ(json::to_compact(preview(other)), R"({"kind":"file","text":null,"imageUrl":null,"truncated":false})");
}

TEST_F(CleanupFileCommandsTest, PreviewRefusals) {
  const auto id = add_file("assets/r/a.txt", "abc");
  const std::string token = token_of(id);
  // Not (or no longer) a cleanup file.
  EXPECT_EQ(preview_fails(id + 100, token), "数据格式错误：CLEANUP_FILE_IN_USE");
  // A stale token, then changed bytes of the same length.
  EXPECT_EQ(preview_fails(id, std::string(64, '0')), "数据格式错误：CLEANUP_FILE_CHANGED");
  // With the size unchanged, a comparison of lengths alone would not notice this edit.
  write("assets/r/a.txt", "xyz");
  EXPECT_EQ(preview_fails(id, token), "数据格式错误：CLEANUP_FILE_CHANGED");
  // A record that uses the file again makes it in use.
  ImageSeed record;
  record.id = "again";
  record.image_asset_file_pk = id;
  // The token is still outdated at this point, yet the answer changes to in use, so that check
  // takes precedence over the changed content.
  store.add_image(record);
  EXPECT_EQ(preview_fails(id, token), "数据格式错误：CLEANUP_FILE_IN_USE");
  // The selection's own form is checked before anything runs.
  const auto text = fails("preview_cleanup_file", R"({"selection":{"id":1}})");
  EXPECT_EQ(text.rfind("invalid args `selection` for command `preview_cleanup_file`: ", 0), 0u) << text;
}

TEST_F(CleanupFileCommandsTest, FifoInPlaceOfAVerifiedFileIsRefusedWithoutWaiting) {
  const auto text_id = add_file("assets/f/pipe.txt", "abc");
  const auto image_id = add_file("assets/f/pipe.png", png_of(2, 2));
  // Both items are taken from this scan while they are still regular files.
  const auto s = scan();
  ASSERT_EQ(s.items.size(), 2u);
  for (const auto id : {text_id, image_id}) {
    // Works on a copy of the scanned item, which keeps the earlier token and location for use
    // after the swap.
    CleanupFileItem it = *item(s, id);
    SCOPED_TRACE(it.path);
    // Swapped for a FIFO after the verification: the read neither waits for a writer nor reads it.
    fs::remove(it.location);
    // mkfifo fails if the path exists, hence the removal just before.
    ASSERT_EQ(::mkfifo(it.location.c_str(), 0600), 0);
    // Called directly, because the command would scan again and never reach the read. An ordinary
    // blocking open of a FIFO waits for a writer, so a missing guard would show as a hang here.
    auto shown = preview_cleanup_item(it);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().display(), "数据格式错误：CLEANUP_FILE_CHANGED");
    // A fresh scan no longer lists it, so the command calls it in use.
    EXPECT_EQ(preview_fails(id, it.token), "数据格式错误：CLEANUP_FILE_IN_USE");
  }
}

// ---------------------------------------------------------------------------------------------
// Delete

TEST_F(CleanupFileCommandsTest, SelectionsAreIndependent) {
  const auto first = add_file("assets/d/first.txt", "first!");
  const auto stale = add_file("assets/d/stale.txt", "stale");
  const auto last = add_file("assets/d/last.bin", "the last one");
  // The tokens are taken before the deletion, while both files can still be scanned.
  const auto first_token = token_of(first);
  const auto last_token = token_of(last);

  // In order: a valid selection, an unknown id, a wrong token, a valid selection in positional
  // form, and a repeated id with a bad token. The two failures in the middle do not stop the one
  // after them. The repeated id appears neither as a second deletion nor as a failure.
  const auto r =
      remove({selection(first, first_token), selection(9999, first_token), selection(stale, std::string(64, 'f')),
              fmt::format(R"([{},"{}"])", last, last_token), selection(first, "repeated ids leave no trace")});
  EXPECT_EQ(int_list(r.get("deletedIds")), (std::vector<std::int64_t>{first, last}));
  // "first!" has 6 bytes and "the last one" has 12; the refused file adds nothing.
  EXPECT_EQ(r.get("deletedBytes")->as_uint(), 6u + 12u);
  EXPECT_EQ(json::to_compact(*r.get("failures")),
            fmt::format(R"([{{"id":9999,"message":"数据格式错误：CLEANUP_FILE_IN_USE"}},)"
                        R"({{"id":{},"message":"数据格式错误：CLEANUP_FILE_CHANGED"}}])",
                        stale));
  EXPECT_FALSE(fs::exists(full("assets/d/first.txt")));
  EXPECT_FALSE(fs::exists(full("assets/d/last.bin")));
  EXPECT_TRUE(fs::exists(full("assets/d/stale.txt")));
  EXPECT_EQ(count("SELECT count(*) FROM asset_files"), 1);
  // The refused one is untouched: still retained, not queued.
  EXPECT_EQ(count("SELECT count(*) FROM asset_files WHERE asset_file_pk = ?1 AND retained_at_ms IS NOT NULL",
                  {db::SqlValue(stale)}),
            1);
  // The deleted files have left the queue as well, so no entry remains for a later run.
  EXPECT_EQ(count("SELECT count(*) FROM asset_gc_queue"), 0);
  EXPECT_EQ(item_ids(list()), std::vector<std::int64_t>{stale});
}

TEST_F(CleanupFileCommandsTest, SelectionCountLimits) {
  EXPECT_EQ(fails("delete_cleanup_files", R"({"selections":[]})"), "数据格式错误：CLEANUP_INVALID_SELECTION");
  std::string many;
  // Builds 1001 selections, one above the limit, with ids that match no file.
  for (int i = 1; i <= 1001; ++i) many += fmt::format(R"({}{{"id":{},"token":"t"}})", i > 1 ? "," : "", i);
  EXPECT_EQ(fails("delete_cleanup_files", R"({"selections":[)" + many + "]}"),
            "数据格式错误：CLEANUP_INVALID_SELECTION");
  // Cutting at the last ",{" drops one selection and leaves 1000, which is allowed. The command
  // then succeeds and reports each unknown id as its own failure.
  const auto cut = many.rfind(",{");
  const auto r = remove({many.substr(0, cut)});
  EXPECT_EQ(r.get("failures")->as_array().size(), 1000u);
  EXPECT_TRUE(r.get("deletedIds")->as_array().empty());
  const auto text = fails("delete_cleanup_files", R"({"selections":[{"id":1,"token":"a","token":"b"}]})");
  EXPECT_EQ(text.rfind("invalid args `selections` for command `delete_cleanup_files`: ", 0), 0u) << text;
}

TEST_F(CleanupFileCommandsTest, TrashedRecordsArePurgedWithTheirImage) {
  // Not retained: the file is listed only because its one record has been in the trash long
  // enough. Ten seconds is enough and two seconds is not.
  const auto old_image = add_file("assets/o/old.png", "old image", FileRow{.retained = false});
  ImageSeed trashed;
  trashed.id = "trashed-10s";
  trashed.image_asset_file_pk = old_image;
  trashed.deleted_at_ms = kNow - 10'000;
  store.add_image(trashed);
  const auto recent_image = add_file("assets/o/recent.png", "recent image", FileRow{.retained = false});
  ImageSeed recent;
  recent.id = "trashed-2s";
  recent.image_asset_file_pk = recent_image;
  recent.deleted_at_ms = kNow - 2'000;
  store.add_image(recent);

  ASSERT_EQ(item_ids(list()), std::vector<std::int64_t>{old_image});
  // The recent image is not listed, so token_of would fail the test; a made-up token is sent
  // instead. The answer is in use and not changed, because the file is no candidate at all.
  const auto r = remove({selection(old_image, token_of(old_image)), selection(recent_image, std::string(64, 'a'))});
  EXPECT_EQ(int_list(r.get("deletedIds")), std::vector<std::int64_t>{old_image});
  EXPECT_EQ(r.get("failures")->as_array()[0].get("message")->as_string(), "数据格式错误：CLEANUP_FILE_IN_USE");
  // The old record's row is removed for good along with its image, while the recent one is left
  // alone.
  EXPECT_EQ(count("SELECT count(*) FROM ocr_records WHERE id = 'trashed-10s'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM ocr_records WHERE id = 'trashed-2s'"), 1);
  EXPECT_TRUE(fs::exists(full("assets/o/recent.png")));
}

TEST_F(CleanupFileCommandsTest, AnnotationDocumentGoesAndItsPartnerIsReleased) {
  // The source image is released; the rendered image is referenced only by the document.
  const auto source = add_file("assets/a/source.png", "source image");
  // Not retained and used by no record, so only the document connects this image to the cleanup.
  const auto rendered = add_file("assets/a/rendered.png", "rendered image", FileRow{.retained = false});
  annotate(source, rendered);
  // Through the document's link the rendered image is releasable as well.
  ASSERT_EQ(item_ids(list()), (std::vector<std::int64_t>{rendered, source}));

  const auto r = remove({selection(source, token_of(source))});
  EXPECT_EQ(int_list(r.get("deletedIds")), std::vector<std::int64_t>{source});
  EXPECT_EQ(count("SELECT count(*) FROM annotation_documents"), 0);
  // The partner lost its last reference with the document: queued now, so it stays a cleanup file
  // and the collector may take it, instead of being left behind where no listing finds it.
  EXPECT_EQ(count("SELECT count(*) FROM asset_gc_queue WHERE asset_file_pk = ?1 AND eligible_at_ms = ?2",
                  {db::SqlValue(rendered), db::SqlValue(kNow)}),
            1);
  // Being queued does not delete the partner in the same run; only the selected file is taken.
  EXPECT_TRUE(fs::exists(full("assets/a/rendered.png")));
  EXPECT_EQ(item_ids(list()), std::vector<std::int64_t>{rendered});

  // Deleting it in turn works like any other cleanup file.
  const auto again = remove({selection(rendered, token_of(rendered))});
  EXPECT_EQ(int_list(again.get("deletedIds")), std::vector<std::int64_t>{rendered});
  EXPECT_FALSE(fs::exists(full("assets/a/rendered.png")));
}

TEST_F(CleanupFileCommandsTest, PartnerStillUsedByARecordIsNotReleased) {
  const auto source = add_file("assets/a/src.png", "src");
  const auto rendered = add_file("assets/a/out.png", "out", FileRow{.retained = false});
  // With the roles swapped, the record below uses the document's source image and the retained
  // file is the rendered one. That one use takes both out of the list, although the retained file
  // has no record of its own.
  annotate(rendered, source);  // the released file is the rendered one here
  ImageSeed record;
  record.id = "uses-rendered";
  record.image_asset_file_pk = rendered;
  store.add_image(record);
  // The record keeps both files of the document in use.
  EXPECT_TRUE(item_ids(list()).empty());
}

TEST_F(CleanupFileCommandsTest, RetainedFileIsUnmarkedAndCollected) {
  const auto id = add_file("assets/k/kept.txt", "kept by hand");
  const auto r = remove({selection(id, token_of(id))});
  EXPECT_EQ(int_list(r.get("deletedIds")), std::vector<std::int64_t>{id});
  EXPECT_EQ(count("SELECT count(*) FROM asset_files"), 0);
  // The parent row in `assets` goes too once its only file is gone.
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 0);
}

TEST_F(CleanupFileCommandsTest, CollectorFailureFailsTheSelectionAfterTheCommit) {
  const auto id = add_file("assets/g/blocked.txt", "blocked", FileRow{.retained = false});
  // The queue id is needed because the quarantine name is built from it: entry 5 would be
  // 5-blocked.txt.
  const auto gc = queue(id, "assets/g/blocked.txt", "blocked");
  // Something already lies at the collector's quarantine place: it refuses to overwrite it.
  write(".asset-trash/" + std::to_string(gc) + "-blocked.txt", "in the way");
  const auto ok_id = add_file("assets/g/fine.txt", "fine");

  // The blocked file comes first, so the deletion of the second shows that a collector failure
  // ends only its own selection.
  const auto r = remove({selection(id, token_of(id)), selection(ok_id, token_of(ok_id))});
  EXPECT_EQ(int_list(r.get("deletedIds")), std::vector<std::int64_t>{ok_id});
  ASSERT_EQ(r.get("failures")->as_array().size(), 1u);
  const std::string message = r.get("failures")->as_array()[0].get("message")->as_string();
  EXPECT_EQ(message.rfind("数据格式错误：", 0), 0u) << message;
  EXPECT_NE(message.find("隔离路径同时存在"), std::string::npos) << message;
  // The release stays committed: the file waits in the queue for a later collector run.
  EXPECT_EQ(
      count("SELECT count(*) FROM asset_gc_queue WHERE asset_file_pk = ?1 AND state = 'retry'", {db::SqlValue(id)}), 1);
  // The collector gave up without moving the file, so it is still at its managed place.
  EXPECT_TRUE(fs::exists(full("assets/g/blocked.txt")));
}

TEST_F(CleanupFileCommandsTest, FailedCommandsRecordOneEvent) {
  // Started before the first command, so that every failure below could be counted.
  start_app_log({.count_every_failure = true});
  add_file("assets/e.txt", "e");
  EXPECT_EQ(fails("delete_cleanup_files", R"({"selections":[]})"), "数据格式错误：CLEANUP_INVALID_SELECTION");
  EXPECT_EQ(preview_fails(12345, "x"), "数据格式错误：CLEANUP_FILE_IN_USE");
  // Per-selection failures and argument errors are no failure of the command.
  remove({selection(777, "x")});
  fails("query_cleanup_files", R"({"query":{"limit":-1}})");
  // The refused deletion accounts for the write event and the refused preview for the load event.
  // The last two calls add to neither count.
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryWrite), 1u);
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryLoad), 1u);
}

TEST(CleanupFileCommandsStore, InMemoryStoreIsUnavailable) {
  // Calls the query function directly on a store that exists only in memory. It must answer with
  // an error and not with an empty list.
  SeedStore memory(SeedStorage::InMemory);
  auto listed = query_cleanup_files(memory.storage(), CleanupFilesQuery{});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(), "数据格式错误：CLEANUP_STORAGE_UNAVAILABLE");
}

// ---------------------------------------------------------------------------------------------
// Through the executable

class CleanupFileExecutableTest : public AppHomeTest {};

TEST_F(CleanupFileExecutableTest, ListPreviewDelete) {
  // The row seeded below must agree with this file: 13 bytes and the SHA-256 of the same text. Its
  // retention mark is what makes it a cleanup file.
  fs::create_directories(data() / "assets/x");
  write_file(data() / "assets/x/note.txt", "hello cleanup");
  seed(
      fmt::format("INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1, 'file', 1);"
                  "INSERT INTO asset_files(asset_file_pk, asset_pk, managed_path, byte_size, sha256, retained_at_ms, "
                  "retained_reason) VALUES (7, 1, 'assets/x/note.txt', 13, '{}', 1, 'test');",
                  sha_of("hello cleanup")));

  auto listed = invoke("query_cleanup_files", R"({"query":{"search":"NOTE"}})");
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  auto page = json::parse(listed.out);
  ASSERT_TRUE(page) << listed.out;
  ASSERT_EQ(page->get("items")->as_array().size(), 1u);
  // The token is carried over by hand into the next two `invoke` calls. It still holds there, so
  // it does not depend on a session staying open, unlike a clipboard cleanup plan.
  const std::string token = page->get("items")->as_array()[0].get("token")->as_string();

  auto shown = invoke("preview_cleanup_file", fmt::format(R"({{"selection":[7,"{}"]}})", token));
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_NE(shown.out.find("hello cleanup"), std::string::npos) << shown.out;

  auto deleted = invoke("delete_cleanup_files", fmt::format(R"({{"selections":[{{"id":7,"token":"{}"}}]}})", token));
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
  auto outcome = json::parse(deleted.out);
  ASSERT_TRUE(outcome) << deleted.out;
  // deletedBytes is the 13 bytes registered for the file, and the empty failures list is still
  // written out.
  EXPECT_EQ(json::to_compact(*outcome), R"({"deletedIds":[7],"deletedBytes":13,"failures":[]})");
  EXPECT_FALSE(fs::exists(data() / "assets/x/note.txt"));
}

}  // namespace
}  // namespace tova::testing::cleanup_files
