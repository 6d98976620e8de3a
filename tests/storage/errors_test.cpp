/*
 * Builds storage errors of several kinds and compares the exact text they turn into. A table pairs
 * each error with its full user-facing sentence, and one loop sends every row through both
 * display() and storage_error_display(), so the two must agree. A separate test checks the debug()
 * text and kind(). Sentences are compared byte for byte, so a change in wording or punctuation
 * needs the matching row changed too.
 */
#include "storage/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tova {
namespace {

TEST(StorageErrorDisplay, EveryVariantShowsItsSentence) {
  struct Case {
    StorageError error;
    std::string text;
  };
  // The expected "(os error 13)" is the value of EACCES, carried here in the system category.
  const std::error_code denied(EACCES, std::system_category());
  // SQLite result codes such as 19 and 1811 do not appear in the sentences. In the path with byte
  // 0xFF, which is never valid in UTF-8, the expected text has the replacement character EF BF BD
  // instead. Those literals are split before "b" because b is a hex digit and would otherwise be
  // read as part of the escape.
  const Case cases[] = {
      {SqliteError::failure(19, "UNIQUE constraint failed: tags.id"), "SQLite 错误：UNIQUE constraint failed: tags.id"},
      {SqliteError::failure(1811, "AI_REVIEW_REQUIRED"), "SQLite 错误：AI_REVIEW_REQUIRED"},
      {SqliteError::no_rows(), "SQLite 错误：Query returned no rows"},
      {SqliteError::nul_in_text(4), "SQLite 错误：nul byte found in provided data at position: 4"},
      {SqliteError::conversion_failure(2, "Text", "数据格式错误：未知 paste kind：gif"),
       "SQLite 错误：Conversion error from type Text at index: 2, 数据格式错误：未知 paste kind：gif"},
      {SqliteError::invalid_column_type(0, "id", "Null"),
       "SQLite 错误：Invalid column type Null at index: 0, name: id"},
      {io_error_with_path("创建数据目录", "/data/x", denied),
       "创建数据目录失败（/data/x）：Permission denied (os error 13)"},
      {io_error_with_path("创建数据库目录", std::filesystem::path("/a/\xff" "b"), denied),
       "创建数据库目录失败（/a/\xEF\xBF\xBD" "b）：Permission denied (os error 13)"},
      {json_error("EOF while parsing a value at line 1 column 0"),
       "JSON 解析失败：EOF while parsing a value at line 1 column 0"},
      {json_error("expected value at line 1 column 1", std::filesystem::path("/c/settings.json")),
       "JSON 解析失败（/c/settings.json）：expected value at line 1 column 1"},
      {StorageError::invalid_data("AI_SCOPE_SIDE_EFFECT_DENIED"), "数据格式错误：AI_SCOPE_SIDE_EFFECT_DENIED"},
      {StorageError::integrity("期望 schema v7，实际为 v6"), "数据完整性检查失败：期望 schema v7，实际为 v6"},
      {StorageError::UnsupportedSchema{8, 7}, "数据库 schema 版本 8 与当前程序要求的版本 7 不匹配"},
      {StorageError::UnsupportedSchema{-1, 7}, "数据库 schema 版本 -1 与当前程序要求的版本 7 不匹配"},
      {StorageError::RuntimeAlreadyRunning{}, "Tovaline 已在运行"},
      {StorageError::not_found("文件引用", "abc"), "未找到文件引用：abc"},
      {StorageError::Conflict{"粘贴内容记录", "p1", 3, 4}, "粘贴内容记录已被其他操作修改：id=p1, expected=3, actual=4"},
      {StorageError::lock_poisoned(), "数据库连接锁已损坏"},
      {note_version_limit_code(), "数据格式错误：note_version_limit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(storage_error_display(c.error), c.text);
  }
}

TEST(StorageErrorDisplay, DebugNamesTheVariantAndFields) {
  // The debug text uses the variant and field names in English, unlike the display text, and puts
  // strings in quotes but numbers bare.
  EXPECT_EQ(StorageError(StorageError::UnsupportedSchema{8, 7}).debug(), "UnsupportedSchema { found: 8, supported: 7 }");
  EXPECT_EQ(StorageError::lock_poisoned().debug(), "LockPoisoned");
  EXPECT_EQ(StorageError::not_found("文件引用", "abc").debug(), "NotFound { entity: \"文件引用\", id: \"abc\" }");
  EXPECT_EQ(StorageError::invalid_data("x").kind(), StorageError::Kind::InvalidData);
}

}  // namespace
}  // namespace tova
