/*
 * Tests a type that holds either a value or an error: which side it holds after copies, moves and
 * assignments, what reading the other side does, and which types it converts from. Two probe types
 * carry the checks that plain values cannot: one counts its living instances, the other throws
 * from its copies on demand. Both keep that state in static members, so a test has to leave the
 * count at zero and the flag cleared for whatever runs next.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"

namespace tova {
namespace {

// Counts the instances alive, so that a side constructed twice or destroyed twice (or never) shows.
struct Counted {
  static inline int alive = 0;
  std::string text;
  explicit Counted(std::string t) : text(std::move(t)) { ++alive; }
  Counted(const Counted& o) : text(o.text) { ++alive; }
  Counted(Counted&& o) noexcept : text(std::move(o.text)) { ++alive; }
  // Assignment replaces the text of an instance that already exists, so unlike the constructors it
  // leaves the count alone.
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() { --alive; }
};

using CountedResult = Result<Counted, Counted>;

std::string shown(const CountedResult& r) { return (r.ok() ? "value:" : "error:") + (r.ok() ? r.value() : r.error()).text; }

CountedResult value_of(const char* t) { return Counted(t); }
// Value and error have the same type here, so err is what marks the error side; a bare Counted
// becomes the value.
CountedResult error_of(const char* t) { return err(Counted(t)); }

TEST(Result, CopiesMovesAndAssignmentsKeepTheSideAndDestroyEachOnce) {
  {
    CountedResult v = value_of("a");
    CountedResult e = error_of("b");
    CountedResult v2 = v;
    CountedResult e2 = e;
    EXPECT_EQ(shown(v2), "value:a");
    EXPECT_EQ(shown(e2), "error:b");
    CountedResult moved = std::move(v2);
    EXPECT_EQ(shown(moved), "value:a");

    struct Case {
      CountedResult target;
      CountedResult source;
      const char* expected;
    };
    std::vector<Case> cases;
    cases.push_back({value_of("t"), value_of("s"), "value:s"});
    cases.push_back({value_of("t"), error_of("s"), "error:s"});
    cases.push_back({error_of("t"), value_of("s"), "value:s"});
    cases.push_back({error_of("t"), error_of("s"), "error:s"});
    for (auto& c : cases) {
      // The copy assignment works on a duplicate, so c.target still holds its first side when the
      // move assignment below needs it.
      CountedResult copied = c.target;
      copied = c.source;
      EXPECT_EQ(shown(copied), c.expected);
      EXPECT_EQ(shown(c.source), c.expected) << "a copy leaves its source alone";
      CountedResult source = c.source;
      c.target = std::move(source);
      EXPECT_EQ(shown(c.target), c.expected);
    }
    // Kept across the vector's growth, which moves its elements.
    std::vector<CountedResult> many;
    for (int i = 0; i < 40; ++i) many.push_back(i % 2 ? value_of("v") : error_of("e"));
    EXPECT_EQ(shown(many[39]), "value:v");
    EXPECT_EQ(shown(many[38]), "error:e");

    CountedResult& same = v;
    v = same;
    EXPECT_EQ(shown(v), "value:a");
    v = std::move(same);
    EXPECT_EQ(shown(v), "value:a");
  }
  // Checked after the inner scope has destroyed its objects: a missed destruction leaves the count
  // above zero, a double one below.
  EXPECT_EQ(Counted::alive, 0);
}

TEST(Result, ReadingTheSideNotHeldThrows) {
  Result<int> v = 3;
  Result<int> e = err("no");
  EXPECT_THROW((void)v.error(), std::bad_variant_access);
  EXPECT_THROW((void)e.value(), std::bad_variant_access);
  EXPECT_THROW((void)*e, std::bad_variant_access);
  EXPECT_THROW((void)std::move(e).value(), std::bad_variant_access);
  // e still holds its error here: the refused rvalue access above took nothing from it.
  EXPECT_EQ(e.value_or(7), 7);
  EXPECT_EQ(v.value_or(7), 3);
  EXPECT_FALSE(e.ok());
  EXPECT_FALSE(static_cast<bool>(e));
  EXPECT_EQ(e.error(), "no");
}

TEST(Result, MoveOnlyValuesAndConversions) {
  static_assert(!std::is_copy_constructible_v<Result<std::unique_ptr<int>>>);
  static_assert(!std::is_copy_assignable_v<Result<std::unique_ptr<int>>>);
  static_assert(std::is_nothrow_move_constructible_v<Result<std::unique_ptr<int>>>);
  static_assert(std::is_copy_constructible_v<Result<std::string>>);

  Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
  Result<std::unique_ptr<int>> taken = std::move(r);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(**taken, 5);
  std::unique_ptr<int> out = std::move(taken).value();
  EXPECT_EQ(*out, 5);

  // A value and an error that convert: views into the strings that own their text.
  Result<std::string_view, std::string_view> narrow = std::string_view("text");
  Result<std::string> wide = std::move(narrow);
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(*wide, "text");
  Result<std::string_view, std::string_view> failed = err(std::string_view("bad"));
  Result<std::string> failed_wide = std::move(failed);
  ASSERT_FALSE(failed_wide.ok());
  EXPECT_EQ(failed_wide.error(), "bad");
}

// A copy that can be told to throw.
struct Fragile {
  static inline bool fail = false;
  int n = 0;
  explicit Fragile(int v) : n(v) {}
  Fragile(const Fragile& o) : n(o.n) {
    if (fail) throw std::runtime_error("copy");
  }
  // Moves ignore the flag and are noexcept, so a copy made first can then be moved into place
  // without a second chance to fail.
  Fragile(Fragile&&) noexcept = default;
  Fragile& operator=(const Fragile& o) {
    if (fail) throw std::runtime_error("copy");
    n = o.n;
    return *this;
  }
  Fragile& operator=(Fragile&&) noexcept = default;
};

TEST(Result, AFailedCopyIntoTheOtherSideLeavesTheTargetAsItWas) {
  Result<Fragile> target = err("kept");
  const Result<Fragile> source = Fragile(4);
  Fragile::fail = true;
  // The target holds an error, so this assignment has to build a Fragile on the other side. The
  // copy throws, and the old error must not have been given up by then.
  EXPECT_THROW(target = source, std::runtime_error);
  Fragile::fail = false;
  ASSERT_FALSE(target.ok());
  EXPECT_EQ(target.error(), "kept");
  target = source;
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(target->n, 4);
}

}  // namespace
}  // namespace tova
