/*
 * Checks how free error text becomes a fixed error kind plus an optional HTTP status and OS code,
 * and how the enums involved map to words and back. The first three tests drive the classifier
 * with tables of texts; the next one drives the number extraction on its own, with markers the
 * test chooses. The last two pin the vocabularies: every word with its position, then words that
 * must be refused. The tests share no state and can run in any order.
 */
#include "app_services/error_classification.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tova {
namespace {

using K = AppDiagnosticErrorKind;

// Expected result for one text. An empty optional is a demand, not a blank: the comparison fails
// if a number was reported. Rows that leave out the last initialiser get an empty os.
struct ClassifyCase {
  std::string text;
  K kind;
  std::optional<std::uint16_t> http;
  std::optional<std::int32_t> os;
};

// The kind and the two numbers are judged separately. "HTTP status 504 gateway timeout" is a
// Timeout yet still reports 504, and "I/O error (os error 5)" is Unknown yet reports 5.
TEST(ErrorClassification, ClassifiesRealErrorTexts) {
  // Many rows contain words of two groups and so fix which group wins: "request cancelled after
  // timeout" is Cancelled, and "database record not found" is Database. Reordering the checks in
  // the classifier shows up here. A status outside the HTTP range drops only the number: "http
  // status 99" and "http status 600" stay Http with no status.
  const ClassifyCase cases[] = {
      // Cancellation: "aborted" alone only; "aborted" inside other text is no keyword.
      {"Aborted", K::Cancelled, {}, {}},
      {"  ABORTED \n", K::Cancelled, {}, {}},
      {"\u3000aborted\u00a0", K::Cancelled, {}, {}},
      {"Download aborted", K::Unknown, {}, {}},
      {"aborted.", K::Unknown, {}, {}},
      {"Operation Canceled", K::Cancelled, {}, {}},
      {"用户取消", K::Cancelled, {}, {}},
      {"任务已取消", K::Cancelled, {}, {}},
      {"AbortError: The user aborted a request.", K::Cancelled, {}, {}},
      {"The operation was aborted.", K::Cancelled, {}, {}},
      {"request cancelled after timeout", K::Cancelled, {}, {}},
      // Time-outs.
      {"error sending request: operation timed out", K::Timeout, {}, {}},
      {"Timeout was reached", K::Timeout, {}, {}},
      {"请求超时", K::Timeout, {}, {}},
      {"HTTP status 504 gateway timeout", K::Timeout, 504, {}},
      // Disk, permission, memory.
      {"No space left on device (os error 28)", K::DiskFull, {}, 28},
      {"磁盘空间不足", K::DiskFull, {}, {}},
      {"Permission denied (os error 13)", K::PermissionDenied, {}, 13},
      {"Access denied for path /Users/x", K::PermissionDenied, {}, {}},
      {"拒绝访问", K::PermissionDenied, {}, {}},
      {"权限不足，无法写入", K::PermissionDenied, {}, {}},
      {"memory allocation failed", K::OutOfMemory, {}, {}},
      {"CUDA out of memory", K::OutOfMemory, {}, {}},
      {"内存不足", K::OutOfMemory, {}, {}},
      // Models before missing files and unavailable resources.
      {"model not loaded", K::ModelUnavailable, {}, {}},
      {"Model not found: qwen2.5vl", K::ModelUnavailable, {}, {}},
      {"the model is not ready", K::ModelUnavailable, {}, {}},
      {"model unavailable", K::ModelUnavailable, {}, {}},
      {"模型未加载", K::ModelUnavailable, {}, {}},
      {"本地模型不可用", K::ModelUnavailable, {}, {}},
      {"model 'llava' not found, try pulling it first", K::NotFound, {}, {}},
      // Network before the HTTP keywords.
      {"Connection refused (os error 111)", K::Network, {}, 111},
      {"connection reset by peer", K::Network, {}, {}},
      {"network error, http status 502", K::Network, 502, {}},
      {"NETWORK UNREACHABLE", K::Network, {}, {}},
      {"Failed to fetch", K::Network, {}, {}},
      {"dns error: failed to lookup address information", K::Network, {}, {}},
      {"连接失败", K::Network, {}, {}},
      {"连接被拒绝", K::Network, {}, {}},
      // HTTP.
      {"HTTP 404", K::Http, 404, {}},
      {"HTTP status 404: Not Found", K::Http, 404, {}},
      {"HTTP status: 503 Service Unavailable", K::Http, 503, {}},
      {"Request failed with status: 429", K::Http, 429, {}},
      {"status: 700", K::Http, {}, {}},
      {"status code 429", K::Http, {}, {}},
      {"server returned status 500", K::Http, 500, {}},
      {"http status 99", K::Http, {}, {}},
      {"http status 600", K::Http, {}, {}},
      {"http status -404", K::Http, {}, {}},
      {"http status 1-2", K::Http, {}, {}},
      {"unexpected status 200, cannot parse body", K::InvalidData, 200},
      {"unexpected status 200 while parsing body", K::Http, 200, {}},
      // Database before missing things.
      {"SQLite 错误：database is locked", K::Database, {}, {}},
      {"数据库已锁定", K::Database, {}, {}},
      {"database record not found", K::Database, {}, {}},
      // Missing things.
      {"No such file or directory (os error 2)", K::NotFound, {}, 2},
      {"Command foo not found", K::NotFound, {}, {}},
      {"找不到记录", K::NotFound, {}, {}},
      {"文件不存在", K::NotFound, {}, {}},
      // Invalid data before unavailable resources.
      {"invalid value: integer `-3`, expected u32", K::InvalidData, {}, {}},
      {"invalid args `x` for command `y`: missing field `z`", K::InvalidData, {}, {}},
      {"PNG file is corrupt", K::InvalidData, {}, {}},
      {"malformed JSON", K::InvalidData, {}, {}},
      {"failed to decode image", K::InvalidData, {}, {}},
      {"error decoding response body", K::Unknown, {}, {}},
      {"数据格式错误：导出标签筛选无效", K::InvalidData, {}, {}},
      {"存储状态读锁已损坏", K::InvalidData, {}, {}},
      {"invalid handle, not available", K::InvalidData, {}, {}},
      // Unavailable resources.
      {"service unavailable", K::ResourceUnavailable, {}, {}},
      {"OCR engine not initialized", K::ResourceUnavailable, {}, {}},
      {"screen capture not available", K::ResourceUnavailable, {}, {}},
      {"OCR 引擎未初始化", K::ResourceUnavailable, {}, {}},
      {"剪贴板不可用", K::ResourceUnavailable, {}, {}},
      // Nothing recognised.
      {"", K::Unknown, {}, {}},
      {"   ", K::Unknown, {}, {}},
      {"poisoned lock: another task failed inside", K::Unknown, {}, {}},
      {"Couldn't connect to server", K::Unknown, {}, {}},
      {"I/O error (os error 5)", K::Unknown, {}, 5},
      {"os error: 5", K::Unknown, {}, 5},
      {"os error -2", K::Unknown, {}, -2},
      {"os error 2147483647", K::Unknown, {}, 2147483647},
      {"os error -2147483648", K::Unknown, {}, INT32_MIN},
      {"os error 2147483648", K::Unknown, {}, {}},
      // Letters outside ASCII whose lower case is ASCII.
      {"NETWOR\u212A DOWN", K::Network, {}, {}},
      {"\u0130NVALID", K::Unknown, {}, {}},
      // Invalid UTF-8 is tolerated.
      {"\xff\xfe timeout \xc3", K::Timeout, {}, {}},
  };
  for (const auto& c : cases) {
    // HistoryLoad is only a sample value; it must come back unchanged and have no influence on the
    // kind.
    const AppDiagnosticInput got = classify_error_kind(AppDiagnosticOperation::HistoryLoad, c.text);
    // Compared as words so that a failure prints a readable name instead of the raw enum value.
    EXPECT_EQ(to_word(got.error_kind), to_word(c.kind)) << c.text;
    EXPECT_EQ(got.http_status, c.http) << c.text;
    EXPECT_EQ(got.os_code, c.os) << c.text;
    EXPECT_EQ(got.operation, AppDiagnosticOperation::HistoryLoad);
    // Text alone says nothing about these three, so the classifier has to leave them unset.
    EXPECT_FALSE(got.duration_ms || got.ocr_engine || got.client_dropped_events) << c.text;
  }
}

// The cast needs the enumerators to run from 0 to the count minus one without gaps. An operation
// added within the count is covered without touching this test.
TEST(ErrorClassification, PassesTheOperationThrough) {
  for (std::size_t i = 0; i < kAppDiagnosticOperationCount; ++i) {
    const auto op = static_cast<AppDiagnosticOperation>(i);
    EXPECT_EQ(classify_error_kind(op, "timeout").operation, op);
  }
}

// The limit counts characters and is applied before anything else. 4089 + 7 letters of "timeout"
// is exactly 4096 and matches; one more leading "x" leaves "timeou", which does not. The row with
// 10000 spaces shows that the cut comes before trimming, since "aborted" between blanks would
// otherwise be Cancelled.
TEST(ErrorClassification, LooksAtTheFirst4096CharactersOnly) {
  struct Case {
    std::string text;
    K kind;
    std::optional<std::uint16_t> http;
  };
  const Case cases[] = {
      {std::string(4089, 'x') + "timeout", K::Timeout, {}},  // ends on the 4,096th character
      {std::string(4090, 'x') + "timeout", K::Unknown, {}},
      {std::string(4096, 'x') + "timeout", K::Unknown, {}},
      // Characters, not bytes: each "中" is three bytes.
      {[] { std::string s; for (int i = 0; i < 4094; ++i) s += "中"; return s + "超时"; }(), K::Timeout, {}},
      {[] { std::string s; for (int i = 0; i < 4095; ++i) s += "中"; return s + "超时"; }(), K::Unknown, {}},
      // The cut can shorten a status: "http 40" is out of range.
      {std::string(4088, 'x') + "http 404", K::Http, 404},
      {std::string(4089, 'x') + "http 404", K::Unknown, {}},
      {std::string(10000, ' ') + "aborted", K::Unknown, {}},
  };
  for (const auto& c : cases) {
    const auto got = classify_error_kind(AppDiagnosticOperation::FileRead, c.text);
    // The length identifies the row, because printing thousands of filler characters would bury
    // the message.
    EXPECT_EQ(to_word(got.error_kind), to_word(c.kind)) << c.text.size();
    EXPECT_EQ(got.http_status, c.http) << c.text.size();
  }
}

// Copying an initializer_list does not copy its elements. The named marker lists in the test must
// therefore live as long as the table that refers to them.
struct ExtractCase {
  const char* text;
  std::initializer_list<std::string_view> markers;
  std::optional<std::int32_t> expected;
};

// Failure on one marker moves on to the next: in "status x, http 500" the marker "status " is
// followed by no number, then "http " yields 500. A malformed number is refused whole, so "1-2"
// gives nothing rather than 1. The 12-character window can cut a number short: of "0000000000012"
// only "000000000001" is read, which gives 1.
TEST(ErrorCodeExtraction, TakesTheFirstMarkerThatYieldsANumber) {
  // A marker includes its colon and trailing blank, so "http status " does not match "http status:
  // 503" and the second entry is needed to find 503.
  const std::initializer_list<std::string_view> http = {"http status ", "http status: ", "status: ",
                                                        "status ", "http "};
  const std::initializer_list<std::string_view> os = {"os error ", "os error: "};
  const ExtractCase cases[] = {
      {"http status 404 not found", http, 404},
      {"http status: 503", http, 503},
      {"failed (os error -2)", os, -2},
      {"status code 500", http, std::nullopt},
      {"status 1-2", http, std::nullopt},
      {"status --1", http, std::nullopt},
      {"status -", http, std::nullopt},
      {"status -0", http, 0},
      {"status 007", http, 7},
      // Only the first occurrence of a marker is tried.
      {"status x, status 500", {"status "}, std::nullopt},
      {"status x, http 500", http, 500},
      // At most 12 characters are read after the marker.
      {"os error 000000000012", os, 12},
      {"os error 0000000000012", os, 1},
      {"os error 99999999999", os, std::nullopt},
      {"os error 2147483647", os, 2147483647},
      {"os error -2147483648", os, INT32_MIN},
      {"os error -2147483649", os, std::nullopt},
      {"OS ERROR 2", os, std::nullopt},  // markers match as given; callers lower-case first
      {"", os, std::nullopt},
      {"os error 5", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_error_code_after(c.text, c.markers), c.expected) << c.text;
  }
}

// Checks one enum in both directions: the word at position i must belong to value i, and parsing
// it must return that value. With "backend", "frontend", "panic", the word "frontend" has to be
// value 1.
template <typename E>
void expect_words_round_trip(std::size_t count, std::optional<E> (*parse)(std::string_view),
                             std::initializer_list<std::string_view> expected) {
  // Stops before the casts below if a word is missing or surplus. ASSERT leaves only this helper,
  // so the calling test still goes on to its next vocabulary.
  ASSERT_EQ(expected.size(), count);
  std::size_t i = 0;
  for (std::string_view word : expected) {
    const auto value = static_cast<E>(i++);
    EXPECT_EQ(to_word(value), word);
    EXPECT_EQ(parse(word), value) << word;
  }
}

// Inserting or moving an enumerator shifts the words after it and fails here, and one counted but
// not listed fails the size check. Extend the list at the same position as the enum.
TEST(AppDiagnosticVocabularies, WordsInDeclaredOrder) {
  expect_words_round_trip<AppDiagnosticSource>(kAppDiagnosticSourceCount, parse_app_diagnostic_source,
                                               {"backend", "frontend", "panic"});
  expect_words_round_trip<AppDiagnosticOperation>(
      kAppDiagnosticOperationCount, parse_app_diagnostic_operation,
      {"startup",        "database_open",       "settings_load",     "settings_save",
       "storage_maintenance", "storage_move",   "storage_backup",    "storage_restore",
       "history_load",   "history_write",       "ocr_initialize",    "ocr_recognize",
       "ocr_models",     "pdf_open",            "pdf_save",          "pdf_render",
       "pdf_merge",      "pdf_split",           "pdf_convert",       "pdf_export",
       "annotation_load", "annotation_save",    "annotation_export", "clipboard_read",
       "clipboard_write", "file_read",          "file_write",        "shortcut_registration",
       "frontend_error", "frontend_render",     "unhandled_rejection", "native_panic"});
  // The last four words have no row in the classification table above; here they are checked as
  // vocabulary only.
  expect_words_round_trip<AppDiagnosticErrorKind>(
      kAppDiagnosticErrorKindCount, parse_app_diagnostic_error_kind,
      {"unknown", "cancelled", "timeout", "network", "http", "permission_denied", "not_found",
       "disk_full", "database", "invalid_data", "model_unavailable", "resource_unavailable",
       "out_of_memory", "type_error", "reference_error", "syntax_error", "panic"});
  expect_words_round_trip<AppDiagnosticOcrEngine>(kAppDiagnosticOcrEngineCount,
                                                  parse_app_diagnostic_ocr_engine,
                                                  {"local", "ollama", "llama_cpp"});
  expect_words_round_trip<AppDiagnosticSourceModule>(
      kAppDiagnosticSourceModuleCount, parse_app_diagnostic_source_module,
      {"app", "commands", "storage", "settings", "ocr", "pdf", "annotation", "diagnostics",
       "unknown"});
}

// An unrecognised word yields an empty optional, never the "unknown" entry that the kinds and
// modules contain. Case, stray blanks, hyphens and near spellings all count as unrecognised.
TEST(AppDiagnosticVocabularies, NoFallbackWord) {
  // Every word goes through three parsers, so a word added here must be foreign to all three;
  // "panic" would fail, being both a source and an error kind.
  for (std::string_view word : {"", "Backend", "backend ", "llama-cpp", "cancel", "canceled"}) {
    EXPECT_FALSE(parse_app_diagnostic_source(word)) << word;
    EXPECT_FALSE(parse_app_diagnostic_ocr_engine(word)) << word;
    EXPECT_FALSE(parse_app_diagnostic_error_kind(word)) << word;
  }
  EXPECT_FALSE(parse_app_diagnostic_operation("Startup"));
  // A word of another vocabulary is no operation; the operation is spelled "native_panic".
  EXPECT_FALSE(parse_app_diagnostic_operation("panic"));
  EXPECT_FALSE(parse_app_diagnostic_source_module("commands\n"));
}

}  // namespace
}  // namespace tova
