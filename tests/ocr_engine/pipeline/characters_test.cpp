/*
 * Pins how a character list is built from two sources, text embedded in the model and a keys file
 * with one entry per line. Both feed build_character_list, which puts "blank" before the entries
 * and a single space after them. The sources differ on empty lines: the embedded text keeps them
 * as entries, the file drops them. An embedded list takes precedence over the file, and failures
 * are checked by error kind and exact text.
 */
#include "ocr_engine/pipeline/characters.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch.h"

namespace tova::ocr {
namespace {

using Entries = std::vector<std::string>;

// A line feed ends an entry instead of separating two, so "a\nb\n" gives two entries while "x\n\n"
// gives "x" and an empty one. Dropping an empty entry would shift the index of those after it.
TEST(EmbeddedCharacters, ParsesTheMetadataValue) {
  const struct {
    const char* name;
    std::string value;
    // Empty text, white space alone and bad UTF-8 give nullopt, not an empty vector, so a caller
    // can still turn to the keys file.
    std::optional<Entries> expected;
  } cases[] = {
      {"one per line", "a\nb\n", Entries{"a", "b"}},
      {"empty line inside is an entry", "a\n\nb\n", Entries{"a", "", "b"}},
      {"leading empty line is an entry", "\na\n", Entries{"", "a"}},
      {"trailing empty line is an entry", "x\n\n", Entries{"x", ""}},
      {"no final line feed", "a\nb", Entries{"a", "b"}},
      {"carriage return before line feed dropped", "a\r\nb\r\n", Entries{"a", "b"}},
      {"lone carriage return kept", "a\rb\nc\r", Entries{"a\rb", "c\r"}},
      {"spaces around a character kept", " a \n", Entries{" a "}},
      {"multi-byte characters", "\xE4\xB8\xAD\n\xE6\x96\x87\n", Entries{"\xE4\xB8\xAD", "\xE6\x96\x87"}},
      {"empty", "", std::nullopt},
      {"only white space", " \n\t\r\n ", std::nullopt},
      {"only ideographic space", "\xE3\x80\x80\n", std::nullopt},
      {"not UTF-8", "a\n\xFF\n", std::nullopt},
      {"overlong encoding", "\xC0\xAF\n", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(parse_embedded_characters(tc.value), tc.expected);
  }
}

class CharacterListFile : public ::testing::Test {
 protected:
  // Returns the path so that a call can be nested in the one under test. Cases reuse the same
  // name, so each write has to replace the earlier content.
  std::filesystem::path write(const std::string& name, const std::string& content) {
    const auto path = scratch_.path() / name;
    tova::testing::write_file(path, content);
    return path;
  }
  tova::testing::ScratchDir scratch_;
};

// Duplicates are not merged: a line holding one space stays in place and the closing space is
// still appended, so "a\n \nb\n" ends up with two space entries.
TEST_F(CharacterListFile, FileLinesBecomeTheList) {
  const struct {
    const char* name;
    std::string content;
    Entries expected;
  } cases[] = {
      {"empty line skipped, CRLF, no final line feed", "a\n\nb\r\nc", Entries{"blank", "a", "b", "c", " "}},
      {"lone carriage return at the end kept", "a\nb\r", Entries{"blank", "a", "b\r", " "}},
      {"a line of one carriage return is empty", "a\n\r\nb\n", Entries{"blank", "a", "b", " "}},
      {"space line kept", "a\n \nb\n", Entries{"blank", "a", " ", "b", " "}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto path = write("dict.txt", tc.content);
    const auto list = build_character_list(std::nullopt, path);
    ASSERT_TRUE(list.ok()) << list.error().text();
    EXPECT_EQ(*list, tc.expected);
  }
}

// Lines that cross the 8 KiB read buffer, with multi-byte characters split between two reads.
TEST_F(CharacterListFile, LongFileReadAcrossBuffers) {
  // The loop produces 34,724 bytes, which crosses the 8 KiB mark four times.
  Entries expected;
  std::string content;
  for (int i = 0; i < 5000; ++i) {
    // The choices by i % 3 and i % 2 repeat together every six entries, so both kinds of entry
    // meet both line endings: 0 is multi-byte with CRLF, 3 is multi-byte with LF.
    std::string entry = (i % 3 == 0) ? "\xE4\xB8\xAD" + std::to_string(i) : "x" + std::to_string(i);
    expected.push_back(entry);
    content += entry + ((i % 2 == 0) ? "\r\n" : "\n");
  }
  // read_character_file returns the bare lines; "blank" and the closing space are not added at
  // this level.
  const auto list = read_character_file(write("dict.txt", content));
  ASSERT_TRUE(list.ok()) << list.error().text();
  EXPECT_EQ(*list, expected);
}

TEST_F(CharacterListFile, EmbeddedListWinsAndIsNotReadFromFile) {
  const auto embedded = parse_embedded_characters("a\n\nb\n");
  ASSERT_TRUE(embedded.has_value());
  const auto expected = Entries{"blank", "a", "", "b", " "};
  // Missing, a directory, and not given at all: the file is never looked at.
  for (const std::optional<std::filesystem::path>& keys :
       {std::optional<std::filesystem::path>(scratch_.path() / "missing.txt"),
        std::optional<std::filesystem::path>(scratch_.path()), std::optional<std::filesystem::path>()}) {
    // Each of these paths would fail if it were used, as the Failures test shows, so success
    // proves that the embedded list alone decides.
    const auto list = build_character_list(embedded, keys);
    ASSERT_TRUE(list.ok()) << list.error().text();
    EXPECT_EQ(*list, expected);
  }
  // Present as well: still the embedded list.
  const auto list = build_character_list(Entries{"q"}, write("dict.txt", "a\nb\n"));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (Entries{"blank", "q", " "}));
}

TEST_F(CharacterListFile, Failures) {
  const auto missing = scratch_.path() / "missing.txt";
  // All three lines are empty once the carriage return is dropped. The result must be an error,
  // not a list of just "blank" and the space.
  const auto only_empty = write("empty-lines.txt", "\n\r\n\n");
  const auto empty = write("empty.txt", "");
  // 0xC3 opens a two-byte sequence, but a line feed follows where a continuation byte is needed.
  const auto bad_utf8 = write("bad.txt", "a\nb\xC3\n");
  const struct {
    const char* name;
    // Presence, not length, picks the source: Entries{} with a missing file reports an empty list,
    // not FileNotFound.
    std::optional<Entries> embedded;
    std::optional<std::filesystem::path> keys;
    OcrEngineErrorKind kind;
    std::string text;
  } cases[] = {
      {"no list at all", std::nullopt, std::nullopt, OcrEngineErrorKind::InvalidConfig,
       "invalid configuration: recognizer rec_keys_path is required when the model has no embedded character list"},
      {"missing file", std::nullopt, missing, OcrEngineErrorKind::FileNotFound, "file not found: " + missing.string()},
      {"directory", std::nullopt, scratch_.path(), OcrEngineErrorKind::InvalidConfig,
       "invalid configuration: expected a file path, got directory: " + scratch_.path().string()},
      {"only empty lines", std::nullopt, only_empty, OcrEngineErrorKind::DecodeFailed,
       "decoding failed: character list is empty"},
      {"empty file", std::nullopt, empty, OcrEngineErrorKind::DecodeFailed, "decoding failed: character list is empty"},
      {"empty embedded list", Entries{}, missing, OcrEngineErrorKind::DecodeFailed,
       "decoding failed: character list is empty"},
      {"line not UTF-8", std::nullopt, bad_utf8, OcrEngineErrorKind::Io, "stream did not contain valid UTF-8"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto list = build_character_list(tc.embedded, tc.keys);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().kind(), tc.kind);
    EXPECT_EQ(list.error().text(), tc.text);
  }
}

}  // namespace
}  // namespace tova::ocr
