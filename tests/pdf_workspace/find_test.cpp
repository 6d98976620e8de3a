// Finding a text in the pages of a project: the occurrence rule, the cutting into lines, ranges in
// UTF-16 units, the line limit; and the two commands as the UI calls them (the early answer to an
// empty query, their failures and their argument refusals).
#include "pdf_workspace/find.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "pdf_workspace/commands.h"
#include "pdf_workspace/project_seed.h"
#include "pdf_workspace/queries.h"
#include "records/command_fixture.h"
#include "storage/store.h"

namespace tova::testing {
namespace {

using namespace pdf_workspace;
using namespace pdf_seed;

// Leaves the state's lock poisoned, as an exclusive holder that leaves by an exception does.
void poison_pdf_storage_state(StorageState& state) {
  // The guard lives inside the try block so that it is destroyed while the exception unwinds. The
  // handler then swallows the exception, and the calling test goes on with the lock left poisoned.
  try {
    auto guard = write_storage_state(state);
    ASSERT_TRUE(guard);
    throw std::runtime_error("held to poison");
  } catch (const std::runtime_error&) {
  }
}

TEST(PdfFindMatchTest, CountsAndListsOccurrencesByTheRule) {
  // The context is collected from a bare text, so page_index stays 0 in each expectation here.
  const char* const kNone = R"({"page_index":0,"total_count":0,"lines":[]})";
  // The two expectations may differ for one text: count is taken over the whole text, while
  // total_count inside context adds up what is found within the lines.
  struct Case {
    const char* name;
    std::string text;
    std::string query;
    std::uint32_t max_lines;
    std::size_t count;    // count_pdf_occurrences in the whole text
    const char* context;  // collect_pdf_context as JSON
  };
  // Ranges are half-open and start at 0 in each line, while line numbers start at 1. In "aaaaa"
  // the query "aa" matches at 0 and 2; the search resumes at 4, where one letter is left. In
  // "x\r\r\n" the whole text holds two CRs, but the line keeps only the first, hence count 2 and
  // total_count 1. In "é中😀x😀" the first two characters take one unit each and the emoji two, which
  // gives [2,4], x at 4, and [5,7].
  const std::vector<Case> cases = {
      {"no overlap, left to right", "aaaaa", "aa", 5, 2,
       R"({"page_index":0,"total_count":2,"lines":[{"line_number":1,"text":"aaaaa","ranges":[[0,2],[2,4]]}]})"},
      {"three letters hold one", "aaa", "aa", 5, 1,
       R"({"page_index":0,"total_count":1,"lines":[{"line_number":1,"text":"aaa","ranges":[[0,2]]}]})"},
      {"case matters", "the Fox", "fox", 5, 0, kNone},
      {"an empty text has no line", "", "x", 5, 0, kNone},
      {"a blank is a text like any", "a b  c", " ", 5, 3,
       R"({"page_index":0,"total_count":3,"lines":[{"line_number":1,"text":"a b  c","ranges":[[1,2],[3,4],[4,5]]}]})"},
      {"CR LF, LF, LF: three lines without CR", "one x\r\ntwo x\nthree x\n", "x", 5,
       3,
       R"({"page_index":0,"total_count":3,"lines":[{"line_number":1,"text":"one x","ranges":[[4,5]]},)"
       R"({"line_number":2,"text":"two x","ranges":[[4,5]]},{"line_number":3,"text":"three x","ranges":[[6,7]]}]})"},
      {"a lone CR stays in its line", "ab\rcd\nx", "c", 5, 1,
       R"({"page_index":0,"total_count":1,"lines":[{"line_number":1,"text":"ab\rcd","ranges":[[3,4]]}]})"},
      {"only one CR before LF goes", "x\r\r\n", "\r", 5, 2,
       R"({"page_index":0,"total_count":1,"lines":[{"line_number":1,"text":"x\r","ranges":[[1,2]]}]})"},
      {"a CR that ends the text has no LF after it", "x\r", "\r", 5, 1,
       R"({"page_index":0,"total_count":1,"lines":[{"line_number":1,"text":"x\r","ranges":[[1,2]]}]})"},
      {"the CR before LF is no part of the line", "ab\r\ncd", "b\r", 5, 1, kNone},
      {"a query with LF is found across lines, never in one", "ab\ncd", "b\nc", 5,
       1, kNone},
      {"empty lines are numbered", "\n\nfox\n", "fox", 5, 1,
       R"({"page_index":0,"total_count":1,"lines":[{"line_number":3,"text":"fox","ranges":[[0,3]]}]})"},
      {"an astral character counts two units", "\xF0\x9F\x98\x80" "a", "a", 5, 1,
       R"({"page_index":0,"total_count":1,"lines":[{"line_number":1,"text":"😀a","ranges":[[2,3]]}]})"},
      {"multibyte text, an astral query", "é中😀x😀", "😀", 5, 2,
       R"({"page_index":0,"total_count":2,"lines":[{"line_number":1,"text":"é中😀x😀","ranges":[[2,4],[5,7]]}]})"},
      {"LaTeX is searched as written", "x = \\alpha", "\\alpha", 5, 1,
       R"({"page_index":0,"total_count":1,"lines":[{"line_number":1,"text":"x = \\alpha","ranges":[[4,10]]}]})"},
      {"not the symbol shown for it", "x = \\alpha", "α", 5, 0, kNone},
      {"seven lines, five listed", "f\nf\nf\nf\nf\nf\nf", "f", 5, 7,
       R"({"page_index":0,"total_count":7,"lines":[{"line_number":1,"text":"f","ranges":[[0,1]]},)"
       R"({"line_number":2,"text":"f","ranges":[[0,1]]},{"line_number":3,"text":"f","ranges":[[0,1]]},)"
       R"({"line_number":4,"text":"f","ranges":[[0,1]]},{"line_number":5,"text":"f","ranges":[[0,1]]}]})"},
      {"no line listed with a limit of 0", "f\nf\nf\nf\nf\nf\nf", "f", 0, 7,
       R"({"page_index":0,"total_count":7,"lines":[]})"},
      {"lines after the limit still count", "ff\nx\nf", "f", 1, 3,
       R"({"page_index":0,"total_count":3,"lines":[{"line_number":1,"text":"ff","ranges":[[0,1],[1,2]]}]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(count_pdf_occurrences(c.text, c.query), c.count) << c.name;
    // Comparing the encoded JSON also pins field names and field order, not just the values.
    EXPECT_EQ(json::encode_text(collect_pdf_context(c.text, c.query, c.max_lines)), c.context) << c.name;
  }
}

// The search over the whole text against the plain scan on texts of few letters, where
// occurrences crowd, overlap and meet line ends, carriage returns and characters of every length.
TEST(PdfFindMatchTest, TheWholeTextSearchListsWhatTheLineByLineScanLists) {
  // The letters take one to four bytes in UTF-8, so a mix-up of byte offsets and UTF-16 units
  // shows up in the ranges. CR and LF are drawn separately and meet by chance, which yields lone
  // CRs as well as CR LF pairs.
  const std::vector<std::string> letters = {"a", "b", "\n", "\r", " ", "é", "中", "😀"};
  // No query may contain CR or LF. The last assertion of the loop equates the total over lines
  // with the count over the whole text, and a query with either character can break that.
  const std::vector<std::string> queries = {"a", "aa", "ab", "a a", "é", "中a", "😀", "😀😀", "b😀a", "aaaa"};
  // A fixed seed makes a failing round come back on the next run with the same library.
  std::mt19937 random(20261219);
  // Length 0 gives the empty text and limit 0 a result without lines, so both edges are drawn
  // along with the ordinary cases.
  std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1), length(0, 40), limit(0, 6);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    for (std::size_t i = length(random); i > 0; --i) text += letters[pick(random)];
    // The ten queries take turns, so each gets 400 of the 4000 rounds.
    const std::string& query = queries[static_cast<std::size_t>(round) % queries.size()];
    const auto max_lines = static_cast<std::uint32_t>(limit(random));
    // The line-by-line scan serves as the reference; the search by occurrences has to reproduce
    // its lines, ranges and total, including when the limit cuts the list short.
    const PdfContextPage expected = collect_pdf_context_by_lines(text, query, max_lines);
    ASSERT_EQ(json::encode_text(collect_pdf_context_by_occurrences(text, query, max_lines)), json::encode_text(expected))
        << json::to_compact(json::Value(text)) << " / " << query << " / " << max_lines;
    // Without a line break in the query, the lines hold exactly the occurrences of the whole text.
    ASSERT_EQ(expected.total_count, count_pdf_occurrences(text, query));
  }
}

// The block searches against the library's on texts long enough for blocks of 64, needles of
// every length up to beyond a block, at every start.
TEST(PdfFindMatchTest, TheBlockSearchFindsWhatTheLibraryFinds) {
  std::mt19937 random(7);
  // The distribution is over int because the standard does not allow char as its type; the result
  // is cast back when it is stored.
  std::uniform_int_distribution<int> letter('a', 'c');
  for (int round = 0; round < 300; ++round) {
    // Every third text of one letter, where occurrences overlap all along.
    std::string text(static_cast<std::size_t>(round % 200 + 1), 'a');
    if (round % 3 != 0)
      for (char& c : text) c = static_cast<char>(letter(random));
    // The second bound keeps the needle no longer than the text, which the start position computed
    // below relies on: text.size() - k + 1 is then at least 1 and never a zero divisor.
    for (std::size_t k = 1; k <= 20 && k <= text.size(); ++k) {
      // Cutting the needle out of the text guarantees at least one occurrence, and the start moves
      // with the round.
      const std::string needle = text.substr(static_cast<std::size_t>(round) % (text.size() - k + 1), k);
      // The texts hold only a, b and c, so the probe ending in z never occurs. It still matches up
      // to its last byte wherever the needle does, which tries the rejection of near matches.
      for (const std::string& probe : {needle, needle + "z"}) {
        // The starts run to one past the end of the text, where the library reports npos and the
        // block search has to agree.
        for (std::size_t from = 0; from <= text.size() + 1; ++from)
          ASSERT_EQ(find_pdf_occurrence(text, probe, from), text.find(probe, from)) << text << " / " << probe << " @" << from;
        std::size_t expected = 0;
        // Stepping by the length of the probe counts occurrences without overlap, the rule of the
        // counting function: "aaaaa" holds "aa" twice, though it starts at four places.
        for (std::size_t at = text.find(probe); at != std::string::npos; at = text.find(probe, at + probe.size()))
          ++expected;
        ASSERT_EQ(count_pdf_occurrences(text, probe), expected) << text << " / " << probe;
      }
    }
  }
}

// The answer to an empty query comes before the task and the storage state are taken: a registry
// without a storage state still answers it, and refuses only a real search.
TEST(PdfFindEarlyAnswerTest, AnEmptyQueryIsAnsweredWithoutAStorageState) {
  // The registry stays empty on purpose: a command that asks for the storage state has to fail,
  // which tells an early answer from a real search.
  StateRegistry states;
  CommandRegistry commands;
  register_pdf_workspace_commands(commands);
  Runtime runtime(1);
  Dispatcher dispatcher(commands, states, runtime);
  const auto call = [&](const char* name, const char* args) {
    return call_and_wait(dispatcher, name, json::parse(args).value());
  };
  for (const char* name : {"pdf_find_all", "pdf_find_with_context"}) {
    auto answer = call(name, R"({"projectId":"pdf_1-0","query":""})");
    ASSERT_TRUE(answer) << name << ": " << answer.error().text();
    EXPECT_EQ(json::to_compact(*answer), "[]") << name;
    // The same call with a query must fail; otherwise the success above would prove nothing about
    // the missing state.
    EXPECT_FALSE(call(name, R"({"projectId":"pdf_1-0","query":"fox"})")) << name;
  }
  // Locals are destroyed in reverse order, the dispatcher before the runtime. Shutting down here
  // ends the runtime while the dispatcher and both registries still exist.
  runtime.shutdown();
}

// Gives each test a store with one project, "pdf_1-0", which has no page rows until the test adds
// them. Commands name the project by its text id, while the page helpers take the key kept in
// project_pk_.
class PdfFindCommandsTest : public RecordCommandTest<> {
 protected:
  void SetUp() override {
    start_app_log({.count_every_failure = true});
    start_dispatcher(store_, register_pdf_workspace_commands);
    project_pk_ = add_project(store_, {.id = "pdf_1-0", .page_count = 12});
  }
  // The strings are spliced in unescaped, so a quote or a backslash in id or query would spoil the
  // JSON. Further arguments come in more, which has to start with its own comma, as in
  // ,"maxLines":0.
  static std::string find_args(const std::string& id, const std::string& query, const std::string& more = "") {
    return R"({"projectId":")" + id + R"(","query":")" + query + "\"" + more + "}";
  }

  SeedStore store_;
  std::int64_t project_pk_ = 0;
};

// The search reads two columns of the page rows: the same rows, in the same order, as the page read.
TEST_F(PdfFindCommandsTest, TheTextReadGivesTheRowsOfThePageRead) {
  const auto other = add_project(store_, {.id = "pdf_2-0"});
  // The rows go in out of order and mixed with another project's, so the right result can't come
  // from insertion order or from reading the whole table.
  add_page(store_, project_pk_, 11, "done", "eleven");
  add_page(store_, other, 1, "done", "other project");
  add_page(store_, project_pk_, 2, "failed", std::nullopt, true);
  add_page(store_, project_pk_, 0, "done", "");
  add_page(store_, project_pk_, 10, "done", "ten\r\n");
  add_project(store_, {.id = "pdf_3-0"});
  // The marker <null> keeps a page without text apart from a page whose text is empty; the two
  // must not be merged by either read.
  const auto pairs_of = [](const std::vector<PdfPageRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(std::to_string(row.page_index) + ":" + row.current_text.value_or("<null>"));
    return out;
  };
  // The result type is spelled out so that a storage error can leave the lambda as a value and be
  // compared with the error of the page read.
  const auto visited = [&](const char* id) -> db::StorageResult<std::vector<std::string>> {
    std::vector<std::string> out;
    TOVA_CHECK(visit_pdf_page_texts(store_.storage(), id, [&](std::uint32_t index, const std::optional<std::string>& text) {
      out.push_back(std::to_string(index) + ":" + text.value_or("<null>"));
    }));
    return out;
  };
  // Besides two projects with pages, the ids cover one without pages and one that does not exist.
  for (const char* id : {"pdf_1-0", "pdf_2-0", "pdf_3-0", "pdf_none"}) {
    auto full = read_pdf_pages(store_.storage(), id);
    auto texts = visited(id);
    // Both reads must agree on success before either is dereferenced; when both fail, their
    // messages are compared instead.
    ASSERT_EQ(bool(full), bool(texts)) << id;
    if (!full) {
      EXPECT_EQ(texts.error().display(), full.error().display());
      continue;
    }
    EXPECT_EQ(*texts, pairs_of(*full)) << id;
  }
  // Comparing the two reads can't show an order they both get wrong, so the rows are also spelled
  // out. Sorted as text, 10 and 11 would come before 2.
  EXPECT_EQ(*visited("pdf_1-0"),
            (std::vector<std::string>{"0:", "2:<null>", "10:ten\r\n", "11:eleven"}));
}

TEST_F(PdfFindCommandsTest, AnswerPagesInNumericOrderWithTheDefaultLineLimit) {
  // Page 10 is stored before page 2, yet the answers below list 2 first.
  add_page(store_, project_pk_, 10, "done", "fox");
  // A page marked failed is searched like any other as long as it has text. Its seven matching
  // lines exceed the default limit of five.
  add_page(store_, project_pk_, 2, "failed", "1 fox\n2 fox\n3 fox\n4 fox\n5 fox\n6 fox\n7 fox\n");
  add_page(store_, project_pk_, 3, "done", std::nullopt, true);
  add_page(store_, project_pk_, 4, "done", "");
  // Pages 3 and 4, one without text and one with an empty text, get no entry rather than a count
  // of 0.
  EXPECT_EQ(ok("pdf_find_all", find_args("pdf_1-0", "fox")),
            R"([{"page_index":2,"count":7},{"page_index":10,"count":1}])");
  // Leaving maxLines out and passing null have to mean the same default.
  for (const std::string more : {std::string(), std::string(R"(,"maxLines":null)")}) {
    const json::Value context = page("pdf_find_with_context", find_args("pdf_1-0", "fox", more));
    ASSERT_TRUE(context.is_array()) << more;
    ASSERT_EQ(context.as_array().size(), 2u);
    // The limit shortens the list of lines only: the total stays 7 while five lines are listed.
    EXPECT_EQ(context.as_array()[0].get("total_count")->as_uint(), 7u);
    EXPECT_EQ(context.as_array()[0].get("lines")->as_array().size(), 5u) << more;
    EXPECT_EQ(json::to_compact(context.as_array()[1]),
              R"({"page_index":10,"total_count":1,"lines":[{"line_number":1,"text":"fox","ranges":[[0,3]]}]})");
  }
  // An explicit 0 is a limit of its own and not a request for the default: pages with matches
  // still appear with their totals, but without lines.
  EXPECT_EQ(ok("pdf_find_with_context", find_args("pdf_1-0", "fox", R"(,"maxLines":0)")),
            R"([{"page_index":2,"total_count":7,"lines":[]},{"page_index":10,"total_count":1,"lines":[]}])");
  EXPECT_EQ(ok("pdf_find_all", find_args("pdf_1-0", "zebra")), "[]");
}

TEST_F(PdfFindCommandsTest, AnEmptyQueryIsAnsweredBeforeAnyReadAndAFailureRecordsOneEvent) {
  add_page(store_, project_pk_, 0, "done", "fox");
  // The unknown id and the blank one would fail in a real search, as shown further down, so their
  // success here proves that the project is not looked up.
  for (const char* id : {"pdf_1-0", "pdf_none", " "}) {
    EXPECT_EQ(ok("pdf_find_all", find_args(id, "")), "[]") << id;
    EXPECT_EQ(ok("pdf_find_with_context", find_args(id, "", R"(,"maxLines":3)")), "[]") << id;
  }
  // The zero here makes sure that the three events counted at the end come from the failing
  // searches alone.
  EXPECT_EQ(count_events(AppDiagnosticOperation::PdfOpen), 0u);

  EXPECT_EQ(fails("pdf_find_all", find_args("pdf_none", "fox")), "未找到PDF 项目：pdf_none");
  // The id is quoted as given: the message ends in the single blank that was passed, not trimmed
  // away.
  EXPECT_EQ(fails("pdf_find_with_context", find_args(" ", "fox")), "未找到PDF 项目： ");
  // A search without a match is a success, so it adds nothing to the events counted below.
  EXPECT_EQ(ok("pdf_find_all", find_args("pdf_1-0", "FOX")), "[]");

  // Not even the storage state is taken for an empty query: it answers while the state's lock is
  // poisoned (an exclusive holder left by an exception), which any search reports.
  poison_pdf_storage_state(store_.state());
  EXPECT_EQ(ok("pdf_find_all", find_args("pdf_1-0", "")), "[]");
  EXPECT_EQ(ok("pdf_find_with_context", find_args("pdf_1-0", "")), "[]");
  EXPECT_EQ(fails("pdf_find_all", find_args("pdf_1-0", "fox")), "存储状态读锁已损坏");
  const auto events = app_events();
  // Two searches in missing projects and one under the poisoned lock make three events; the empty
  // queries and the search for "FOX" add none.
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e.operation, AppDiagnosticOperation::PdfOpen);
}

TEST_F(PdfFindCommandsTest, RefusesArgumentsThatDoNotDecodeWithoutAnEvent) {
  struct Refusal {
    const char* command;
    std::string args;
    const char* key;
  };
  // A null query is refused, unlike a null maxLines, which stands for the default. The limit has
  // to be a whole number that fits 32 bits: 4294967296 is 2^32, one more than the largest value.
  const std::vector<Refusal> refusals = {
      {"pdf_find_all", R"({"query":"fox"})", "projectId"},
      {"pdf_find_all", R"({"projectId":"pdf_1-0"})", "query"},
      {"pdf_find_all", R"({"projectId":"pdf_1-0","query":null})", "query"},
      {"pdf_find_with_context", R"({"projectId":"pdf_1-0"})", "query"},
      {"pdf_find_with_context", find_args("pdf_1-0", "fox", R"(,"maxLines":-1)"), "maxLines"},
      {"pdf_find_with_context", find_args("pdf_1-0", "fox", R"(,"maxLines":1.5)"), "maxLines"},
      {"pdf_find_with_context", find_args("pdf_1-0", "fox", R"(,"maxLines":4294967296)"), "maxLines"},
      // Refused even though an empty query would answer at once.
      {"pdf_find_with_context", find_args("pdf_1-0", "", R"(,"maxLines":-1)"), "maxLines"},
  };
  for (const Refusal& r : refusals) {
    const std::string text = fails(r.command, r.args);
    // Searching backwards from position 0 can only match at the start, so this tests a prefix. The
    // detail after the colon is left open, and the arguments are printed if the check fails.
    EXPECT_EQ(text.rfind(std::string("invalid args `") + r.key + "` for command `" + r.command + "`: ", 0), 0u)
        << r.args << ": " << text;
  }
  // The largest 32-bit value is still accepted, right below the refused 4294967296. The project
  // has no pages in this test, so the answer is an empty list.
  EXPECT_EQ(ok("pdf_find_with_context", find_args("pdf_1-0", "fox", R"(,"maxLines":4294967295)")), "[]");
  // Refused arguments leave no event, in contrast to searches that decode and then fail.
  EXPECT_EQ(count_events(AppDiagnosticOperation::PdfOpen), 0u);
}

}  // namespace
}  // namespace tova::testing
