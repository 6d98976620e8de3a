// The symbol commands and circled markers of recognised page text turned into plain characters.
#include "pdf_workspace/latex_symbols.h"

#include <gtest/gtest.h>

#include <string>

namespace tova::testing {
namespace {

using pdf_workspace::normalize_latex_symbols;

struct LatexCase {
  const char* input;
  const char* expected;
};

void expect_latex_cases(std::initializer_list<LatexCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(normalize_latex_symbols(c.input), c.expected) << c.input;
}

TEST(LatexSymbolsTest, TheTwelveCommandsBecomeTheirCharactersOnlyInTheirExactForm) {
  expect_latex_cases({
      {"", ""},
      {"plain text 价格 $5", "plain text 价格 $5"},
      {"a$\\cdot$b", "a\u00B7b"},
      {"$\\ldots$$\\cdots$", "\u2026\u2026"},
      {"3$\\times$$\\times$4", "3\u00D7\u00D74"},
      {"x$\\times$y", "x\u00D7y"},
      {"$\\div$$\\pm$$\\leq$$\\geq$$\\neq$", "\u00F7\u00B1\u2264\u2265\u2260"},
      {"$\\approx$ $\\infty$ 90$\\degree$", "\u2248 \u221E 90\u00B0"},
      // Without the dollars, with a space inside, or in another case: untouched.
      {"\\times", "\\times"},
      {"$ \\times$", "$ \\times$"},
      {"$\\times $", "$\\times $"},
      {"$\\Times$", "$\\Times$"},
      // Each pair runs over the output of the ones before it; no pair's output forms a command.
      {"$$\\cdot$\\times$", "$\u00B7\\times$"},
  });
}

TEST(LatexSymbolsTest, CircledNumbersCoverOneToFiftyInTheirThreeBlocks) {
  expect_latex_cases({
      {"$\\textcircled{1}$", "\u2460"},
      {"$\\textcircled{20}$", "\u2473"},
      {"$\\textcircled{21}$", "\u3251"},
      {"$\\textcircled{35}$", "\u325F"},
      {"$\\textcircled{36}$", "\u32B1"},
      {"$\\textcircled{50}$", "\u32BF"},
      {"$\\textcircled{007}$", "\u2466"},
      {"$\\textcircled{+3}$", "\u2462"},
      // No number in range: the content in parentheses.
      {"$\\textcircled{0}$", "(0)"},
      {"$\\textcircled{51}$", "(51)"},
      {"$\\textcircled{-1}$", "(-1)"},
      {"$\\textcircled{+}$", "(+)"},
      {"$\\textcircled{++3}$", "(++3)"},
      {"$\\textcircled{}$", "()"},
      {"$\\textcircled{ 1}$", "( 1)"},
      {"$\\textcircled{4294967297}$", "(4294967297)"},
      {"$\\textcircled{99999999999999999999}$", "(99999999999999999999)"},
  });
}

TEST(LatexSymbolsTest, CircledLettersAreSingleAsciiLettersAndEverythingElseIsParenthesised) {
  expect_latex_cases({
      {"$\\textcircled{A}$", "\u24B6"},
      {"$\\textcircled{Z}$", "\u24CF"},
      {"$\\textcircled{a}$", "\u24D0"},
      {"$\\textcircled{z}$", "\u24E9"},
      {"$\\textcircled{ab}$", "(ab)"},
      {"$\\textcircled{é}$", "(é)"},
      {"$\\textcircled{$x$}$", "($x$)"},
      // Stage one first: the command inside the marker is already the sign.
      {"$\\textcircled{$\\times$}$", "(\u00D7)"},
  });
}

TEST(LatexSymbolsTest, MarkersConvertFromTheStartUntilTheFirstMalformedOne) {
  expect_latex_cases({
      {"$\\textcircled{1}$ and $\\textcircled{2}$.", "\u2460 and \u2461."},
      // The first marker's "}" is followed by a space: nothing converts, the later marker neither.
      {"$\\textcircled{1} x $\\textcircled{2}$", "$\\textcircled{1} x $\\textcircled{2}$"},
      // A braced group inside: its "}" is followed by another "}".
      {"$\\textcircled{{1}}$ $\\textcircled{2}$", "$\\textcircled{{1}}$ $\\textcircled{2}$"},
      // An unclosed marker after a good one: the good one converts, the loop then stops.
      {"$\\textcircled{3}$ $\\textcircled{4", "\u2462 $\\textcircled{4"},
      {"$\\textcircled{3}", "$\\textcircled{3}"},
      // A content holding another opening: the parentheses keep it, and it is found again from
      // the start, its "}$" lying after the first ")".
      {"$\\textcircled{$\\textcircled{1}$", "($\\textcircled{1)"},
      {"$\\textcircled{$\\textcircled{}$}$", "(())"},
      {"$\\textcircled{x$\\textcircled{2}$ $\\textcircled{B}$", "(x(2) $\\textcircled{B)"},
  });
}

}  // namespace
}  // namespace tova::testing
