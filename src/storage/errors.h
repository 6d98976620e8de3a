// StorageError: the one error type of the record store. Its display text is the only text form
// that leaves the store; commands hand it to the UI unchanged or wrap it in their own message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace tova {

// An error of the SQLite layer, carrying the text the database binding shows for it.
struct SqliteError {
  enum class Kind {
    Failure,            // SQLite reported a result code; `message` is its error message
    QueryReturnedNoRows,  // a single-row query found nothing
    InvalidColumnType,  // a column held another storage class than the field's type
    ConversionFailure,  // a column value could not be turned into the field's type
    NulInText,          // a text passed to SQLite contained a NUL byte
    LibraryTooOld,      // the linked SQLite library is older than the program needs
  };
  Kind kind = Kind::Failure;
  int code = 0;           // extended result code for Failure, else 0
  int column = -1;        // column index for the two column kinds
  std::string column_name;  // InvalidColumnType only
  std::string type_name;    // storage class found ("Null", "Integer", "Real", "Text", "Blob")
  std::size_t nul_position = 0;
  std::string message;    // Failure: SQLite's message; ConversionFailure: the inner error's text

  // The binding's text of the error, as shown after "SQLite 错误：".
  std::string text() const;

  static SqliteError failure(int code, std::string message);
  static SqliteError no_rows();
  static SqliteError invalid_column_type(int column, std::string column_name, std::string type_name);
  static SqliteError conversion_failure(int column, std::string type_name, std::string inner_text);
  static SqliteError nul_in_text(std::size_t position);
};

class StorageError {
 public:
  struct Sqlite {
    SqliteError error;
  };
  struct Io {
    std::string operation;  // the step's fixed label, e.g. "创建数据目录"
    std::filesystem::path path;
    std::error_code source;
  };
  struct Json {
    std::optional<std::filesystem::path> path;
    std::string source;  // the JSON reader's (or writer's) error text
  };
  struct InvalidData {
    std::string message;
  };
  struct Integrity {
    std::string message;
  };
  struct UnsupportedSchema {
    std::int64_t found = 0;
    std::int64_t supported = 0;
  };
  struct RuntimeAlreadyRunning {};
  struct NotFound {
    std::string entity;
    std::string id;
  };
  struct Conflict {
    std::string entity;
    std::string id;
    std::int64_t expected_version = 0;
    std::int64_t actual_version = 0;
  };
  struct LockPoisoned {};

  using Variant = std::variant<Sqlite, Io, Json, InvalidData, Integrity, UnsupportedSchema,
                               RuntimeAlreadyRunning, NotFound, Conflict, LockPoisoned>;
  enum class Kind {
    Sqlite,
    Io,
    Json,
    InvalidData,
    Integrity,
    UnsupportedSchema,
    RuntimeAlreadyRunning,
    NotFound,
    Conflict,
    LockPoisoned,
  };

  StorageError(SqliteError e) : v_(Sqlite{std::move(e)}) {}
  template <typename V, typename = std::enable_if_t<std::is_constructible_v<Variant, V&&>>>
  StorageError(V&& v) : v_(std::forward<V>(v)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  template <typename V>
  const V* as() const {
    return std::get_if<V>(&v_);
  }
  const Variant& variant() const { return v_; }

  // The display text of the error (the user-facing message).
  std::string display() const;
  // Names the variant and its fields, for logs and test failure output.
  std::string debug() const;

  // Shorthands for the variants built most often.
  static StorageError invalid_data(std::string message) { return InvalidData{std::move(message)}; }
  static StorageError integrity(std::string message) { return Integrity{std::move(message)}; }
  static StorageError lock_poisoned() { return LockPoisoned{}; }
  static StorageError not_found(std::string entity, std::string id) {
    return NotFound{std::move(entity), std::move(id)};
  }

 private:
  Variant v_;
};

std::string storage_error_display(const StorageError& error);

// The Io variant for one file step: its label, the path concerned and the system error.
StorageError io_error_with_path(std::string_view operation, const std::filesystem::path& path,
                                std::error_code source);

// A JSON text or file that could not be read or written.
StorageError json_error(std::string source, std::optional<std::filesystem::path> path = std::nullopt);

// The error code a note save reports when the note's version cannot be raised any further.
StorageError note_version_limit_code();

// The invalid-data error whose message is the code alone ("image_group_not_found", ...); the UI
// receives it as "数据格式错误：<code>".
inline StorageError coded_storage_error(std::string_view code) { return StorageError::invalid_data(std::string(code)); }

}  // namespace tova
