// The outline: order and nesting, where each kind of destination leads, titles as stored, and
// the bounds that keep malformed outlines (cycles, sharing, great depth) finite.
#include <gtest/gtest.h>

#include <functional>

#include "pdf/pdf_test_files.h"

namespace tova::pdf {
namespace {

namespace fx = testing::pdf_fixture;
using test_files::open_fixture;

// Every page is default-made, so tests can tell pages apart only by index. The targets handed to
// fx::to_page count from 0: with 3 pages, 0 to 2 are real pages.
fx::Document pages_with_outline(std::uint32_t pages, std::vector<fx::OutlineNode> outline) {
  fx::Document document;
  document.pages.resize(pages);
  document.outline = std::move(outline);
  return document;
}

// "title@page" for each entry, children in brackets.
std::string outline_shape(const std::vector<OutlineItem>& items) {
  std::string out;
  for (const OutlineItem& item : items) {
    // `out` is local to each recursive call, so a nested list starts without a leading space and
    // the separator falls only between siblings.
    if (!out.empty()) out += " ";
    // Page indexes print from 0, and an entry whose destination leads nowhere also prints 0. Tests
    // that must see a destination resolve therefore aim at a page other than the first.
    out += item.title + "@" + std::to_string(item.page_index);
    if (!item.children.empty()) out += " [" + outline_shape(item.children) + "]";
  }
  return out;
}

// Counts occurrences, not distinct entries: a subtree reached by two paths is counted twice. For
// "A [A1 A2 [A2a]] B" the sum is 1 + 1 + (1 + 1) + 1 = 5.
std::size_t outline_entries(const std::vector<OutlineItem>& items) {
  std::size_t n = 0;
  for (const OutlineItem& item : items) n += 1 + outline_entries(item.children);
  return n;
}

// Depth in levels: an empty list gives 0, a flat one 1, and "A [A1 A2 [A2a]] B" gives 3.
std::size_t outline_depth(const std::vector<OutlineItem>& items) {
  std::size_t deepest = 0;
  for (const OutlineItem& item : items) deepest = std::max(deepest, 1 + outline_depth(item.children));
  return deepest;
}

// The page numbers run 1, 0, 2, 1, 2 in reading order, so a result sorted by page, or one that
// took the page from the entry's position, would not match the shape.
TEST(PdfOutline, KeepsOrderAndNesting) {
  testing::ScratchDir dir;
  const auto pdf = open_fixture(
      dir, pages_with_outline(3, {fx::outline_node("A", fx::to_page(1),
                                                   {fx::outline_node("A1", fx::to_page(0)),
                                                    fx::outline_node("A2", fx::to_page(2),
                                                                     {fx::outline_node("A2a", fx::to_page(1))})}),
                                  fx::outline_node("B", fx::to_page(2))}));
  EXPECT_TRUE(pdf.has_outline());
  EXPECT_EQ(outline_shape(pdf.outline()), "A@1 [A1@0 A2@2 [A2a@1]] B@2");
}

// The two targets that resolve use pages 3 and 2, which cannot be mistaken for the fallback 0. The
// other four must still appear as entries: a bad destination costs the page, not the title.
TEST(PdfOutline, EachKindOfDestinationGivesItsPageOrZero) {
  testing::ScratchDir dir;
  fx::Document document = pages_with_outline(
      4, {
             fx::outline_node("explicit", fx::to_page(3)),
             fx::outline_node("goto action", fx::goto_action(2)),
             fx::outline_node("unknown name", fx::to_named_string("nowhere")),
             fx::outline_node("uri action", fx::uri_action("https://example.com/")),
             fx::outline_node("no destination", fx::Target{}),
             fx::outline_node("not a page", fx::Target{fx::Target::Kind::NotAPage, 0, {}}),
         });
  EXPECT_EQ(outline_shape(open_fixture(dir, document).outline()),
            "explicit@3 goto action@2 unknown name@0 uri action@0 no destination@0 not a page@0");
}

TEST(PdfOutline, NamedDestinationsResolveThroughTheNameTreeAndTheDestsDictionary) {
  testing::ScratchDir dir;
  // The outline stays the same in every case and only the lookup tables change. "nowhere" is in
  // neither table, so "missing" stays at 0 throughout.
  const std::vector<fx::OutlineNode> outline = {fx::outline_node("tree", fx::to_named_string("chapter-two")),
                                                fx::outline_node("dict", fx::to_named_name("Intro")),
                                                fx::outline_node("missing", fx::to_named_string("nowhere"))};
  struct Case {
    const char* name;
    bool tree, dict;
    const char* shape;
  };
  const Case cases[] = {
      {"name tree only", true, false, "tree@2 dict@0 missing@0"},
      {"dests dictionary only", false, true, "tree@0 dict@1 missing@0"},
      {"both", true, true, "tree@2 dict@1 missing@0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx::Document document = pages_with_outline(4, outline);
    // The second name, leading to page 3, makes a lookup that just takes the last entry visible:
    // it would print tree@3 instead of tree@2.
    if (c.tree) document.name_tree_dests = {{"chapter-two", 2}, {"zzz", 3}};
    // Page 1 differs from the tree's 2 and 3, so the shape shows which table gave the answer.
    if (c.dict) document.dests_dictionary = {{"Intro", 1}};
    EXPECT_EQ(outline_shape(open_fixture(dir, document).outline()), c.shape);
  }
}

TEST(PdfOutline, TitlesAreKeptAsStored) {
  testing::ScratchDir dir;
  // Built without outline_node, so its title is never set; it has to read back as "" just like the
  // entry whose title was given as an empty string.
  fx::OutlineNode untitled;
  untitled.target = fx::to_page(0);
  // The child shows that an entry without a title keeps its subtree and is not skipped or replaced
  // by its children.
  untitled.children = {fx::outline_node("child of untitled", fx::to_page(1))};
  const auto pdf = open_fixture(dir, pages_with_outline(2, {fx::outline_node("", fx::to_page(1)),
                                                            fx::outline_node("   ", fx::to_page(1)),
                                                            untitled,
                                                            fx::outline_node("  padded  ", fx::Target{}),
                                                            fx::outline_node("第一章 总论", fx::to_page(1))}));
  EXPECT_TRUE(pdf.has_outline());
  const auto items = pdf.outline();
  // ASSERT rather than EXPECT, because the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].title, "");
  EXPECT_EQ(items[1].title, "   ");
  EXPECT_EQ(items[2].title, "");
  ASSERT_EQ(items[2].children.size(), 1u);
  EXPECT_EQ(items[2].children[0].title, "child of untitled");
  EXPECT_EQ(items[3].title, "  padded  ");
  EXPECT_EQ(items[4].title, "第一章 总论");
}

TEST(PdfOutline, HasOutlineOnlyWithATopLevelEntry) {
  testing::ScratchDir dir;
  EXPECT_FALSE(open_fixture(dir, pages_with_outline(1, {})).has_outline());
  fx::Document empty_outlines = pages_with_outline(1, {});
  // The second way to have no entries: the flag is set while the entry list stays empty, and the
  // answers must be the same as with no outline at all.
  empty_outlines.outlines_without_items = true;
  const auto pdf = open_fixture(dir, empty_outlines);
  EXPECT_FALSE(pdf.has_outline());
  EXPECT_TRUE(pdf.outline().empty());
  // An entry without title or destination still counts.
  EXPECT_TRUE(open_fixture(dir, pages_with_outline(1, {fx::OutlineNode{}})).has_outline());
}

// In each case the link index 0 stands for A, the first top-level entry. The expected shapes show
// that a link back to an entry already met ends only the list it would continue; whatever follows
// at outer levels is still read.
TEST(PdfOutline, CyclicLinksEndWithoutRepeatingSiblingsOrAncestors) {
  testing::ScratchDir dir;
  struct Case {
    const char* name;
    std::function<std::vector<fx::OutlineNode>()> outline;
    const char* shape;
  };
  const Case cases[] = {
      {"entry whose /Next is itself",
       [] {
         // Following /Next from A gives A again, so the sibling list ends after one entry.
         auto a = fx::outline_node("A", fx::to_page(0));
         a.next_to = 0;
         return std::vector{a};
       },
       "A@0"},
      {"last sibling whose /Next is the first",
       [] {
         auto b = fx::outline_node("B", fx::to_page(1));
         b.next_to = 0;
         return std::vector{fx::outline_node("A", fx::to_page(0)), b};
       },
       "A@0 B@1"},
      {"child whose /First is its ancestor",
       [] {
         // A1 would have A as its child, and A has A1 again. The link is dropped, A1 has no
         // children, and B is still read after A.
         auto a1 = fx::outline_node("A1", fx::to_page(1));
         a1.first_to = 0;
         return std::vector{fx::outline_node("A", fx::to_page(0), {a1}), fx::outline_node("B", fx::to_page(1))};
       },
       "A@0 [A1@1] B@1"},
      {"child whose /Next is its parent",
       [] {
         // Here the sibling link climbs a level: A is an ancestor of the list being read, not an
         // earlier sibling in it, so checking siblings alone would not end this walk.
         auto a1 = fx::outline_node("A1", fx::to_page(1));
         a1.next_to = 0;
         return std::vector{fx::outline_node("A", fx::to_page(0), {a1})};
       },
       "A@0 [A1@1]"},
      {"entry whose /First is itself",
       [] {
         // A must not become its own child, yet its /Next still leads to B.
         auto a = fx::outline_node("A", fx::to_page(0));
         a.first_to = 0;
         return std::vector{a, fx::outline_node("B", fx::to_page(1))};
       },
       "A@0 B@1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pdf = open_fixture(dir, pages_with_outline(2, c.outline()));
    EXPECT_TRUE(pdf.has_outline());
    EXPECT_EQ(outline_shape(pdf.outline()), c.shape);
  }
}

TEST(PdfOutline, DeepOutlineStopsAtTheDepthBound) {
  testing::ScratchDir dir;
  const auto pdf = open_fixture(dir, pages_with_outline(1, fx::nested_outline(70)));
  // Kept in a variable because `deepest` points into this tree while walking down it.
  const auto items = pdf.outline();
  EXPECT_EQ(outline_depth(items), kMaxOutlineDepth);
  // at() throws on an empty result, where operator[] would be undefined.
  const OutlineItem* deepest = &items.at(0);
  while (!deepest->children.empty()) deepest = &deepest->children[0];
  // Levels are numbered from 0, so the last of 64 kept levels is "level 63"; the six deeper ones
  // of the 70 are cut.
  EXPECT_EQ(deepest->title, "level 63");

  // Just inside the bound nothing is cut.
  EXPECT_EQ(outline_depth(open_fixture(dir, pages_with_outline(1, fx::nested_outline(64))).outline()), 64u);
}

TEST(PdfOutline, SharedSubtreesStopAtTheEntryBound) {
  testing::ScratchDir dir;
  // Every path through 18 forward links repeats no ancestor, so the reader would see 2^18 − 1
  // entries; the walk stops after the bound, in reading order.
  const auto pdf = open_fixture(dir, pages_with_outline(1, fx::forward_linked_outline(18)));
  const auto items = pdf.outline();
  // The count must equal the bound exactly. 2^18 − 1 is 262,143 entries, so the full structure
  // would overshoot it.
  EXPECT_EQ(outline_entries(items), kMaxOutlineEntries);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0].title, "node 0");

  // Below the bound the whole shared structure is read.
  const auto small = open_fixture(dir, pages_with_outline(1, fx::forward_linked_outline(5))).outline();
  // Each node leads to the next one both as sibling and as child, so n nodes read as 2^n − 1
  // entries. For 5, the top-level entries bring 16 + 8 + 4 + 2 + 1 = 31, themselves included.
  EXPECT_EQ(outline_entries(small), 31u);
  EXPECT_EQ(small.size(), 5u);
}

}  // namespace
}  // namespace tova::pdf
