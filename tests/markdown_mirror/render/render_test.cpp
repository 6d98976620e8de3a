/*
 * Checks how a record becomes Markdown text: fencing, escaping of titles, removal of remote
 * images, assembly of the body, front matter, and the list of earlier files that are no longer
 * planned. The small text functions are tested alone first, then render_record_files_in joins them
 * into whole files. Records come from one helper with a fixed time, and the whole-file tests hold
 * the process in UTC so that dates and paths are predictable. Two tests write the rendered files
 * to a scratch folder and let a Python YAML reader judge the front matter.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <memory>

#include "core/json.h"
#include "markdown_mirror/render.h"
#include "records/content_browser/labels.h"
#include "support/scoped_env.h"
#include "support/scratch.h"

namespace tova::markdown_mirror {
namespace {

// Holds TZ at UTC for its lifetime. The variable sits behind a pointer so that the destructor can
// end the override first and call `tzset` afterwards; in the other order the C library would keep
// using UTC.
class RenderUtcZone {
 public:
  RenderUtcZone() : env_(std::make_unique<::tova::testing::ScopedEnvVar>("TZ", std::string("UTC"))) { ::tzset(); }
  ~RenderUtcZone() {
    env_.reset();
    ::tzset();
  }

 private:
  std::unique_ptr<::tova::testing::ScopedEnvVar> env_;
};

// The 250 milliseconds are there to make the fraction show up in `created`.
constexpr std::int64_t kRenderTime = 1741943107250;  // 2025-03-14T09:05:07.250Z

MirrorRecord render_record_of(RecordKind kind, std::string content) {
  MirrorRecord record;
  record.record.kind = kind;
  record.record.id = "rec-1";
  record.record.timestamp = kRenderTime;
  record.record.content = std::move(content);
  record.title = "Own title";
  return record;
}

// The file name is derived from a hash of kind and id, so the entry has to carry the record's own
// values. `files` stays empty, which means there is no earlier path to keep.
Entry render_entry_of(const MirrorRecord& record) {
  Entry entry;
  entry.kind = record.record.kind;
  entry.id = record.record.id;
  return entry;
}

// The fence has at least three backquotes, and one more than the longest run in the text: a run of
// five gives a fence of six, while runs of one or two leave it at three. Tildes do not count,
// since they cannot close a backquote fence.
TEST(MirrorFence, FenceIsLongerThanEveryBackquoteRun) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", "```text\n\n```"},
      {"plain", "```text\nplain\n```"},
      {"a ``b`` c", "```text\na ``b`` c\n```"},
      {"a ```b", "````text\na ```b\n````"},
      {"x`````y ` ``", "``````text\nx`````y ` ``\n``````"},
      {"~~~\nin\n~~~", "```text\n~~~\nin\n~~~\n```"},
  };
  for (const auto& c : cases) EXPECT_EQ(fence_text_block(c.text), c.expected) << c.text;
}

// A title becomes the text of a Markdown link, where a bare bracket could end it early and let the
// title supply its own target. Parentheses can stay as they are. A CR LF pair turns into one
// space, not two, because a link line has to stay on one line.
TEST(MirrorRelatedTitle, EscapesBracketsAndBackslashesAndFlattensLineBreaks) {
  struct Case {
    std::string title;
    std::string expected;
  };
  const Case cases[] = {
      {"plain 标题", "plain 标题"},
      {"a[b]c", "a\\[b\\]c"},
      {"back\\slash", "back\\\\slash"},
      {"](http://evil)", "\\](http://evil)"},
      {"one\ntwo", "one two"},
      {"one\r\ntwo\rthree", "one two three"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_related_title(c.title), c.expected) << c.title;
}

// An image loses its `!` and becomes a link, with the rest kept character for character, odd
// blanks included. An embedding tag is replaced by a link made of its name and address, so its
// other attributes disappear, while a separate closing tag stays.
TEST(MirrorNeutralize, RemoteImagesBecomeLinksOutsideFencesOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The fence cases follow Markdown's own rules. An opening run has three or more markers after at
  // most three spaces, and a backquote opener may not have another backquote later in its line.
  // The closing run needs the same marker, at least the same length and nothing but blanks after
  // it, so `~~~` does not close `~~~~`. A fence that is never closed covers the rest of the text.
  const Case cases[] = {
      {"https image", "see ![x](https://e.com/a.png) now", "see [x](https://e.com/a.png) now"},
      {"scheme case, brackets, blanks", "![x](  < HTTP://e.com/a.png>)", "[x](  < HTTP://e.com/a.png>)"},
      {"scheme-relative", "![](//e.com/a.png)", "[](//e.com/a.png)"},
      {"two on a line", "![a](http://x/1) and ![b](https://x/2)", "[a](http://x/1) and [b](https://x/2)"},
      {"relative file untouched", "![x](local.png) ![y](./a/b.png)", "![x](local.png) ![y](./a/b.png)"},
      {"other scheme untouched", "![x](ftp://e/a.png)", "![x](ftp://e/a.png)"},
      {"inside backquote fence", "```\n![x](https://e/a)\n```\n", "```\n![x](https://e/a)\n```\n"},
      {"after the fence closes", "```\n![x](https://e/a)\n```\n![y](https://e/b)",
       "```\n![x](https://e/a)\n```\n[y](https://e/b)"},
      {"shorter run does not close", "~~~~\n![x](https://e/a)\n~~~\n![y](http://e/b)\n~~~~\n![z](http://e/c)",
       "~~~~\n![x](https://e/a)\n~~~\n![y](http://e/b)\n~~~~\n[z](http://e/c)"},
      {"other marker does not close", "~~~\n![x](http://e/a)\n```\n![y](http://e/b)\n",
       "~~~\n![x](http://e/a)\n```\n![y](http://e/b)\n"},
      {"text after the run does not close", "```js\n![x](http://e/a)\n``` no\n![y](http://e/b)\n```  \n![z](http://e/c)",
       "```js\n![x](http://e/a)\n``` no\n![y](http://e/b)\n```  \n[z](http://e/c)"},
      {"three spaces still a fence", "   ```\n![x](http://e/a)\n", "   ```\n![x](http://e/a)\n"},
      {"four spaces no fence", "    ```\n![x](http://e/a)\n", "    ```\n[x](http://e/a)\n"},
      {"two backquotes no fence", "``\n![x](http://e/a)", "``\n[x](http://e/a)"},
      {"backquote in the info string no fence", "``` a`b\n![x](http://e/a)", "``` a`b\n[x](http://e/a)"},
      {"tilde info string may hold backquotes", "~~~ a`b\n![x](http://e/a)", "~~~ a`b\n![x](http://e/a)"},
      {"upper-case IMG", "<IMG SRC=\"//cdn.e/a.png\">", "[IMG](//cdn.e/a.png)"},
      {"iframe with attributes", "<iframe width=1 src='https://e/x' title=t></iframe>",
       "[iframe](https://e/x)</iframe>"},
      {"unquoted video src", "<video src=http://e/v.mp4 controls>", "[video](http://e/v.mp4)"},
      {"local img untouched", "<img src=\"a.png\">", "<img src=\"a.png\">"},
      {"non-embed element untouched", "<a src=\"http://e/a\">", "<a src=\"http://e/a\">"},
      {"both patterns", "![a](http://x/1) <audio src=\"http://x/2\">", "[a](http://x/1) [audio](http://x/2)"},
      {"line without newline at end", "a\n![x](http://e/a)", "a\n[x](http://e/a)"},
  };
  for (const auto& c : cases) EXPECT_EQ(neutralize_remote_images(c.text), c.expected) << c.name;
}

// Compares the pattern text itself, so even an edit that matches the same input fails here. In the
// first pattern the group starts after the `!`, so putting back the group alone removes just that
// mark. In the second, group 1 is the tag name and group 2 the address, the two parts of the
// replacement link.
TEST(MirrorNeutralize, PatternsAreTheDocumentedOnes) {
  EXPECT_EQ(kRemoteImageLinkPattern, R"re(!(\[[^\]\n]*\]\(\s*<?\s*(?i:https?:)?//))re");
  EXPECT_EQ(kRemoteEmbedTagPattern,
            R"re((?i)<(img|iframe|video|audio|source|embed|track)\b[^>]*?\bsrc\s*=\s*["']?\s*((?:https?:)?//[^\s"'>]+)[^>]*>)re");
}

// Covers remote loading that the two patterns miss. If a sign of it remains outside fences, the
// whole text is fenced, so that a viewer shows it instead of loading from it.
TEST(MirrorNeutralize, LeftoverRemoteLoadersFenceTheWholeText) {
  struct Case {
    const char* name;
    std::string text;
    bool fenced;
  };
  // An image label such as `a [b] c` gets past the first pattern because its label part stops at
  // the first closing bracket. A reference image needs both halves: a remote definition without an
  // image, or an image with a local definition, is left alone. The test is coarse on
  // purpose-neutral terms: a local image next to a remote link is fenced too, while a remote link
  // by itself is not.
  const Case cases[] = {
      {"srcset", "<img srcset=\"https://e/a.png 2x\">", true},
      {"object data", "<object data=\"https://e/a.svg\"></object>", true},
      {"svg image href", "<svg><image href=\"https://e/a.png\"/></svg>", true},
      {"svg use xlink:href", "<svg><use xlink:href=\"https://e/s.svg#i\"/></svg>", true},
      {"css url", "<div style=\"background: URL( 'https://e/a.png')\">x</div>", true},
      {"reference image with remote definition", "![pic][r]\n\n[r]: https://e/a.png", true},
      {"shortcut reference with remote definition", "![r]\n\n  [r]: <//e/a.png>", true},
      {"remote definition without image", "[docs][r]\n\n[r]: https://e/docs", false},
      {"image with local definition", "![pic][r]\n\n[r]: ./a.png", false},
      {"image text with brackets", "![a [b] c](https://e/a.png)", true},
      {"image text over two lines", "![a\nb](https://e/a.png)", true},
      {"destination on the next line", "![a](\n  https://e/a.png)", true},
      {"tag split over lines", "<img\n  src=\"https://e/a.png\">", true},
      {"video poster", "<video poster=\"//e/p.jpg\"></video>", true},
      {"input image", "<input type=image src=https://e/b.png>", true},
      {"local image and a remote link", "![x](a.png) and [y](https://e/page)", true},
      {"remote link only", "[y](https://e/page) and <a href=\"https://e\">e</a>", false},
      {"srcset inside a fence", "```\n<img srcset=\"https://e/a.png\">\n```", false},
      {"plain text", "nothing remote here", false},
  };
  for (const auto& c : cases) {
    MirrorRecord ocr = render_record_of(RecordKind::Ocr, c.text);
    const std::string rendered = render_record_text(ocr, false);
    // The comparison uses the original text: when fencing is chosen, it wraps the record's text as
    // it was, not a half-converted one.
    EXPECT_EQ(rendered == fence_text_block(c.text), c.fenced) << c.name << ": " << rendered;
    // The same text is kept verbatim when remote images are allowed.
    EXPECT_EQ(render_record_text(ocr, true), c.text) << c.name;
  }
}

// For pasted and redacted text the flag that allows remote images makes no difference, and
// redaction overrides the treatment an OCR record would otherwise get. Empty OCR text stays empty
// instead of turning into an empty fence, so the body can leave that part out.
TEST(MirrorRecordText, PasteAndRedactedTextIsAlwaysFencedOthersNeutralised) {
  const std::string markdown = "# Head\n![x](https://e/a.png)";
  EXPECT_EQ(render_record_text(render_record_of(RecordKind::Paste, markdown), false), fence_text_block(markdown));
  EXPECT_EQ(render_record_text(render_record_of(RecordKind::Paste, markdown), true), fence_text_block(markdown));
  MirrorRecord redacted = render_record_of(RecordKind::Ocr, markdown);
  redacted.redacted = true;
  EXPECT_EQ(render_record_text(redacted, true), fence_text_block(markdown));
  EXPECT_EQ(render_record_text(render_record_of(RecordKind::Ocr, markdown), false), "# Head\n[x](https://e/a.png)");
  EXPECT_EQ(render_record_text(render_record_of(RecordKind::PathRef, markdown), false), "# Head\n[x](https://e/a.png)");
  EXPECT_EQ(render_record_text(render_record_of(RecordKind::Ocr, ""), false), "");
}

// The order is embed, text, path, note, related records, with one blank line between parts. The
// path and the note are fenced, so backquotes or markup in them stay literal.
TEST(MirrorBody, PartsInOrderWithHeadingsAndRelatedLinesPairedByPosition) {
  MirrorRecord record = render_record_of(RecordKind::PathRef, "some text");
  record.record.file_path = "/home/u/a `b`.txt";
  record.note = "my note";
  // Three related records meet two links. They are paired by index, so the third has no partner
  // and gets no line.
  record.related = {RelatedEntry{{RecordKind::Paste, "p1"}, "Title [1]", 1},
                    RelatedEntry{{RecordKind::Ocr, "o2"}, "Second\nline", 2},
                    RelatedEntry{{RecordKind::Ocr, "o3"}, "No link", 3}};
  const std::vector<std::string> links = {"../../../notes/a.md", "../../../daily/2025-03-14.md"};
  const std::string body = render_mirror_record_body("en", 2, false, record, std::string("![](x.png)"), links);
  EXPECT_EQ(body,
            "![](x.png)\n\nsome text\n\n```text\n/home/u/a `b`.txt\n```\n\n## Note\n\n```text\nmy note\n```\n\n"
            "## Related\n\n- [Title \\[1\\]](../../../notes/a.md)\n- [Second line](../../../daily/2025-03-14.md)");

  // Embedded in a daily note: level 3, the UI language's headings, no image.
  const std::string daily = render_mirror_record_body("zh", 3, false, record, std::nullopt, links);
  // `rfind` with position 0 can match only at the start, so this checks the beginning of the text.
  EXPECT_EQ(daily.rfind("some text\n\n", 0), 0u) << daily;
  EXPECT_NE(daily.find("\n\n### 备注\n\n```text\nmy note\n```"), std::string::npos) << daily;
  EXPECT_NE(daily.find("\n\n### 相关记录\n\n- [Title"), std::string::npos) << daily;

  // Nothing but the path for a path reference without text or note.
  MirrorRecord bare = render_record_of(RecordKind::PathRef, "");
  bare.record.file_path = "/p";
  EXPECT_EQ(render_mirror_record_body("en", 2, false, bare, std::nullopt, {}), "```text\n/p\n```");
  // An OCR record's file path is not shown.
  MirrorRecord ocr = render_record_of(RecordKind::Ocr, "t");
  ocr.record.file_path = "/p";
  EXPECT_EQ(render_mirror_record_body("en", 2, false, ocr, std::nullopt, {}), "t");
}

// No record in these tests has an image path, so neither folder is needed and both may be names
// that do not exist. `scope()` leaves the cache, the cancel flag and verification at their
// defaults.
struct MirrorRenderFile : ::testing::Test {
  RenderUtcZone zone;
  std::filesystem::path output = "/nonexistent-output";
  std::filesystem::path data = "/nonexistent-data";
  MirrorConfig config;
  RenderScope scope() const { return RenderScope{output, data, config, "en"}; }
};

TEST_F(MirrorRenderFile, RecordFileHasFrontMatterInOrderThenBody) {
  MirrorRecord record = render_record_of(RecordKind::Ocr, "hello");
  record.title = "Say \"hi\" \\ 你好";
  record.tags = {"work", "日本"};
  record.groups = {"G1"};
  record.source_app = "Editor";
  record.related = {RelatedEntry{{RecordKind::Paste, "p1"}, "Pasted content 2025-03-13 10:00", 1}};
  const std::vector<std::string> targets = {"notes/2025/03/2025-03-13-paste-0123.md"};
  config.include_source_app = true;

  const Entry entry = render_entry_of(record);
  // The folders and the date in the name come from the record's timestamp; the last part is the
  // first 20 characters of the hash of kind and id.
  const std::string path =
      "notes/2025/03/2025-03-14-ocr-" + hashed_record_key(RecordKind::Ocr, "rec-1").substr(0, 20) + ".md";
  // Quotes and backslashes are escaped inside double quotes, while characters outside ASCII are
  // written as they are. The title appears twice, as `title` and as the single alias.
  const std::string front =
      "---\ntitle: \"Say \\\"hi\\\" \\\\ 你好\"\naliases: [\"Say \\\"hi\\\" \\\\ 你好\"]\ntovaline_id: \"rec-1\"\n"
      "kind: \"ocr\"\ncreated: \"2025-03-14T09:05:07.250+00:00\"\ntags: [\"work\",\"日本\"]\ngroups: [\"G1\"]\n";
  const std::string body = "hello\n\n## Related\n\n- [Pasted content 2025-03-13 10:00](../../../" + targets[0] + ")\n";

  auto outputs = render_record_files_in(scope(), entry, record, targets);
  ASSERT_TRUE(outputs) << outputs.error();
  ASSERT_EQ(outputs->size(), 1u);
  EXPECT_EQ((*outputs)[0].path, path);
  EXPECT_EQ(std::get<std::string>((*outputs)[0].content),
            front + "related: [\"" + targets[0] + "\"]\nsource_app: \"Editor\"\n---\n\n" + body);

  // Wiki links in the front matter only; the body keeps standard links. No source app when off.
  config.obsidian_links = true;
  // Both options change before the second render, so the expected front matter differs in two
  // places while `body` must stay the same.
  config.include_source_app = false;
  outputs = render_record_files_in(scope(), entry, record, targets);
  ASSERT_TRUE(outputs) << outputs.error();
  EXPECT_EQ(std::get<std::string>((*outputs)[0].content),
            front + "related: [\"[[" + targets[0] + "]]\"]\n---\n\n" + body);
}

TEST_F(MirrorRenderFile, RecordWithoutOwnTitleShowsItsKindAndTime) {
  MirrorRecord record = render_record_of(RecordKind::Paste, "x");
  record.title.reset();
  // 1741943107250 - 7250 is 1741943100000, which is 09:05:00 exactly. The replacement title stops
  // at the minute, while `created` still shows the seconds.
  record.record.timestamp = kRenderTime - 7250;  // a whole second: no fraction
  auto outputs = render_record_files_in(scope(), render_entry_of(record), record, {});
  ASSERT_TRUE(outputs) << outputs.error();
  EXPECT_EQ(std::get<std::string>(outputs->back().content),
            "---\ntitle: \"Pasted content 2025-03-14 09:05\"\naliases: [\"Pasted content 2025-03-14 09:05\"]\n"
            "tovaline_id: \"rec-1\"\nkind: \"paste\"\ncreated: \"2025-03-14T09:05:00+00:00\"\ntags: []\ngroups: []\n"
            "---\n\n```text\nx\n```\n");
}

// Unlike an ordinary record without a title, a redacted one gets no replacement: both `title` and
// `aliases` are missing. The image markup in its text survives unchanged because it sits inside
// the fence.
TEST_F(MirrorRenderFile, RedactedRecordHasNoTitleAndIsMarked) {
  MirrorRecord record = render_record_of(RecordKind::Ocr, "••• masked ![x](https://e/a)");
  record.redacted = true;
  record.title.reset();
  record.record.id = std::string(64, 'a');
  config.include_source_app = true;
  auto outputs = render_record_files_in(scope(), render_entry_of(record), record, {});
  ASSERT_TRUE(outputs) << outputs.error();
  EXPECT_EQ(std::get<std::string>(outputs->back().content),
            "---\ntovaline_id: \"" + record.record.id +
                "\"\nkind: \"ocr\"\ncreated: \"2025-03-14T09:05:07.250+00:00\"\ntags: []\ngroups: []\n"
                "redacted: true\n---\n\n```text\n••• masked ![x](https://e/a)\n```\n");
}

TEST_F(MirrorRenderFile, ExistingMarkdownPathIsKeptAndBadTimesFail) {
  MirrorRecord record = render_record_of(RecordKind::Ocr, "x");
  Entry entry = render_entry_of(record);
  // The attachment sorts before the Markdown file, so taking simply the first path would be wrong.
  // The old note path wins over the one the date would give, and the file does not move.
  entry.files = {{"attachments/a.png", "d1"}, {"notes/old/place.md", "d2"}};
  auto outputs = render_record_files_in(scope(), entry, record, {});
  ASSERT_TRUE(outputs) << outputs.error();
  EXPECT_EQ(outputs->back().path, "notes/old/place.md");

  // This many milliseconds lie far beyond the calendar range, so the render has to return an error
  // and not a wrapped date.
  record.record.timestamp = INT64_MAX;
  const auto failed = render_record_files_in(scope(), render_entry_of(record), record, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kMirrorInvalidDate);
}

// Note tools read the front matter as YAML, which refuses some characters that JSON takes raw. A
// strict YAML reader (PyYAML's, which checks every character of the stream) must read each file,
// and give back the tags, groups and source exactly as they were.
TEST_F(MirrorRenderFile, FrontMatterOfHostileTextsIsValidYaml) {
  // Some literals are split before a letter such as `b` because a hex escape takes in every hex
  // digit that follows; unsplit, `\xBEb` would be read as one oversized escape.
  const std::string hostile[] = {
      "a\xEF\xBF\xBE" "b",            // U+FFFE
      "a\xEF\xBF\xBF" "b",            // U+FFFF
      "a\xEF\xB7\x90" "b",            // U+FDD0
      "a\xF0\x9F\xBF\xBE" "b",        // U+1FFFE
      "a\x7F" "b\xC2\x80" "c\xC2\x9F" "d",  // DEL and C1 controls
      "a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d",  // line breaks YAML knows
      "\xEF\xBB\xBF" "bom",           // U+FEFF
      "a\xED\xA0\x80" "b",            // a surrogate written out
      "a\xC3" "b",                    // a broken sequence
      "tab\there \"quoted\" back\\slash",
      "---",
      "key: value # not a comment",
      "&anchor *alias !tag %directive @ ` | > { [ ]",
      "你好 \xF0\x9F\x98\x80 emoji",
  };
  config.include_source_app = true;
  testing::ScratchDir scratch;
  std::string expected = "[";
  // The same text serves as content, tag, group and source app, to pass through each of those
  // fields. The index names the file, and the script finds it again by counting the expected
  // entries.
  for (std::size_t i = 0; i < std::size(hostile); ++i) {
    MirrorRecord record = render_record_of(RecordKind::Paste, hostile[i]);
    record.title = record_title_line(RecordKind::Paste, hostile[i], std::string("text"), std::nullopt);
    record.tags = {hostile[i], "plain"};
    record.groups = {hostile[i]};
    record.source_app = hostile[i];
    auto outputs = render_record_files_in(scope(), render_entry_of(record), record, {});
    ASSERT_TRUE(outputs) << outputs.error();
    testing::write_file(scratch.path() / (std::to_string(i) + ".md"), std::get<std::string>(outputs->back().content));
    // What a reader must get back: the texts as the JSON module keeps them (U+FFFD for broken bytes).
    if (i > 0) expected += ',';
    // The label is a result that holds an optional string, so both layers are checked before the
    // double dereference. It also supplies the expected title for texts that yield none of their
    // own.
    const auto label = format_mirror_time_label("en", record);
    ASSERT_TRUE(label && *label);
    expected += "{\"title\":" + json::quoted(**label) +
                ",\"tag\":" + json::quoted(hostile[i]) + "}";
  }
  expected += "]";
  testing::write_file(scratch.path() / "expected.json", expected);
  // The script skips the four bytes of the opening `---` line and reads up to the next line that
  // is exactly `---`. It works on bytes, so no line ending is altered before the YAML reader sees
  // it. Any mismatch or YAML error is printed and makes the exit code 1, and the test shows that
  // output.
  const std::string check = R"py(
import json, sys, yaml
folder = sys.argv[1]
expected = json.load(open(folder + "/expected.json", encoding="utf-8"))
bad = 0
for i, want in enumerate(expected):
    text = open(f"{folder}/{i}.md", "rb").read()
    front = text[4:text.index(b"\n---\n")].decode("utf-8")
    try:
        got = yaml.load(front, Loader=yaml.SafeLoader)
    except yaml.YAMLError as e:
        print(f"file {i}: {e}"); bad += 1; continue
    checks = [("title", got.get("title"), want["title"]), ("aliases", got.get("aliases"), [want["title"]]),
              ("tags", got["tags"], [want["tag"], "plain"]), ("groups", got["groups"], [want["tag"]]),
              ("source_app", got["source_app"], want["tag"])]
    for key, have, should in checks:
        if have != should:
            print(f"file {i}: {key} {have!r} != {should!r}"); bad += 1
sys.exit(1 if bad else 0)
)py";
  testing::write_file(scratch.path() / "check.py", check);
  const testing::ProcessResult run =
      testing::run_process("/usr/bin/python3", {(scratch.path() / "check.py").string(), scratch.path().string()}, {});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;

  // The titles themselves carry none of the characters YAML refuses.
  for (const auto& text : hostile) {
    const auto title = record_title_line(RecordKind::Paste, text, std::string("text"), std::nullopt);
    if (!title) continue;  // nothing to show, as for "---"
    for (const char* refused : {"\xEF\xBF\xBE", "\xEF\xBF\xBF", "\xEF\xB7\x90", "\xF0\x9F\xBF\xBE", "\x7F", "\xC2\x85"})
      EXPECT_EQ(title->find(refused), std::string::npos) << *title;
  }
}

// A record's title keeps its quotes and backslashes: a YAML reader gets back exactly the record's
// first line.
TEST_F(MirrorRenderFile, FrontMatterTitleKeepsQuotesAndBackslashes) {
  const std::string lines[] = {
      "q\"uote\\ back",
      "C:\\Users\\me\\notes.txt",
      "ends with a backslash \\",
      "\\\\server\\share \\\"quoted\\\"",
      "\\n is not a line break",
  };
  testing::ScratchDir scratch;
  std::string expected = "[";
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    // The second line has to vanish from the title, while the quotes and backslashes of the first
    // line stay.
    MirrorRecord record = render_record_of(RecordKind::Paste, lines[i] + "\nsecond line");
    record.title = record_title_line(RecordKind::Paste, record.record.content, std::string("text"), std::nullopt);
    // The title is still unescaped at this point; escaping happens when the front matter is
    // written. Doing it in both places would double each backslash.
    EXPECT_EQ(record.title, lines[i]);
    auto outputs = render_record_files_in(scope(), render_entry_of(record), record, {});
    ASSERT_TRUE(outputs) << outputs.error();
    testing::write_file(scratch.path() / (std::to_string(i) + ".md"), std::get<std::string>(outputs->back().content));
    if (i > 0) expected += ',';
    expected += json::quoted(lines[i]);
  }
  expected += "]";
  testing::write_file(scratch.path() / "expected.json", expected);
  const std::string check = R"py(
import json, sys, yaml
folder = sys.argv[1]
bad = 0
for i, want in enumerate(json.load(open(folder + "/expected.json", encoding="utf-8"))):
    text = open(f"{folder}/{i}.md", "rb").read()
    got = yaml.load(text[4:text.index(b"\n---\n")].decode("utf-8"), Loader=yaml.SafeLoader)
    if got.get("title") != want or got.get("aliases") != [want]:
        print(f"file {i}: {got.get('title')!r} / {got.get('aliases')!r} != {want!r}"); bad += 1
sys.exit(1 if bad else 0)
)py";
  testing::write_file(scratch.path() / "check.py", check);
  const testing::ProcessResult run =
      testing::run_process("/usr/bin/python3", {(scratch.path() / "check.py").string(), scratch.path().string()}, {});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

// A path is stale when the entry lists it and the new plan does not. Digests play no part, and the
// result is in path order because the entry's files are kept in a sorted map.
TEST(MirrorStalePaths, StalePathsAreTheEntrysFilesNoLongerPlannedInPathOrder) {
  std::vector<PlannedOutput> outputs;
  // An attachment that is merely kept still counts as planned; leaving it out would mark a file in
  // use as stale.
  outputs.push_back(PlannedOutput{"attachments/k.png", PlannedContent{KeepContent{}}});
  outputs.push_back(PlannedOutput{"notes/2025/03/a.md", PlannedContent{std::string("x")}});
  const auto planned = planned_path_set(outputs);
  EXPECT_EQ(planned, (std::unordered_set<std::string>{"attachments/k.png", "notes/2025/03/a.md"}));

  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::string> stale;
  };
  const Case cases[] = {
      {"no earlier files", {}, {}},
      {"same paths", {{"notes/2025/03/a.md", "d"}, {"attachments/k.png", "d"}}, {}},
      {"image dropped or renamed",
       {{"attachments/k.gif", "d"}, {"notes/2025/03/a.md", "d"}, {"attachments/k.bmp", "d"}},
       {"attachments/k.bmp", "attachments/k.gif"}},
      {"moved file", {{"notes/2024/01/old.md", "d"}, {"attachments/k.png", "d"}}, {"notes/2024/01/old.md"}},
  };
  for (const auto& c : cases) {
    Entry entry;
    entry.files = c.files;
    EXPECT_EQ(stale_output_paths(entry, planned), c.stale) << c.name;
  }
  // With nothing planned, each file of the entry is stale.
  EXPECT_EQ(stale_output_paths(Entry{.files = {{"a.md", "d"}}}, planned_path_set({})),
            std::vector<std::string>{"a.md"});
}

}  // namespace
}  // namespace tova::markdown_mirror
