/*
 * Builds storage errors and renders them as text. SqliteError factories fill the fields that its
 * text() later formats by kind, and StorageError wraps that or another alternative in a variant.
 * Two visitors then produce the Chinese message for users and a structured English form for
 * diagnostics. Paths pass through a lossy UTF-8 conversion first, so an odd file name cannot put
 * invalid bytes in either text.
 */
#include "storage/errors.h"

#include <fmt/format.h>

#include "core/fs_util.h"
#include "core/text_util.h"

namespace tova {

namespace {

// The text of a path with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// Only the system and generic categories carry errno values, which os_error_text takes. Another
// category's number 2 would mean something else than a missing file, so its own message is used.
std::string io_source_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

}  // namespace

// Each kind reads only the fields its factory set. Column 0 named id holding text where an integer
// was wanted gives "Invalid column type Text at index: 0, name: id". The numeric code is not part
// of the text; it must be read from the field.
std::string SqliteError::text() const {
  switch (kind) {
    case Kind::Failure:
      return message;
    case Kind::QueryReturnedNoRows:
      return "Query returned no rows";
    case Kind::InvalidColumnType:
      return fmt::format("Invalid column type {} at index: {}, name: {}", type_name, column,
                         column_name);
    case Kind::ConversionFailure:
      return fmt::format("Conversion error from type {} at index: {}, {}", type_name, column,
                         message);
    case Kind::NulInText:
      return fmt::format("nul byte found in provided data at position: {}", nul_position);
    case Kind::LibraryTooOld:
      return message;
  }
  // Reached only if kind holds a value outside the enumerators above; it also gives the function a
  // return on every path.
  return message;
}

// Keeps SQLite's code beside the message, so callers can still tell failures apart by number after
// the connection has moved on.
SqliteError SqliteError::failure(int code, std::string message) {
  SqliteError e;
  e.kind = Kind::Failure;
  e.code = code;
  e.message = std::move(message);
  return e;
}

// No message is stored, since text() supplies a fixed one for this kind.
SqliteError SqliteError::no_rows() {
  SqliteError e;
  e.kind = Kind::QueryReturnedNoRows;
  return e;
}

SqliteError SqliteError::invalid_column_type(int column, std::string column_name,
                                             std::string type_name) {
  SqliteError e;
  e.kind = Kind::InvalidColumnType;
  e.column = column;
  e.column_name = std::move(column_name);
  e.type_name = std::move(type_name);
  return e;
}

// inner_text lands in message and is printed last, after the type and column index; column_name
// stays unset and is not printed.
SqliteError SqliteError::conversion_failure(int column, std::string type_name,
                                            std::string inner_text) {
  SqliteError e;
  e.kind = Kind::ConversionFailure;
  e.column = column;
  e.type_name = std::move(type_name);
  e.message = std::move(inner_text);
  return e;
}

// The position is a byte offset from zero: a NUL right after "ab" is reported as 2.
SqliteError SqliteError::nul_in_text(std::size_t position) {
  SqliteError e;
  e.kind = Kind::NulInText;
  e.nul_position = position;
  return e;
}

// std::visit needs a call operator for each alternative, so a new error kind does not compile
// until this visitor and the one in debug() handle it.
std::string StorageError::display() const {
  struct Visitor {
    std::string operator()(const Sqlite& e) const { return "SQLite 错误：" + e.error.text(); }
    std::string operator()(const Io& e) const {
      return fmt::format("{}失败（{}）：{}", e.operation, lossy_path_text(e.path),
                         io_source_text(e.source));
    }
    std::string operator()(const Json& e) const {
      // The path is optional because JSON may come from somewhere other than a file; without one
      // the brackets are dropped rather than left empty.
      if (e.path) return fmt::format("JSON 解析失败（{}）：{}", lossy_path_text(*e.path), e.source);
      return "JSON 解析失败：" + e.source;
    }
    std::string operator()(const InvalidData& e) const { return "数据格式错误：" + e.message; }
    std::string operator()(const Integrity& e) const { return "数据完整性检查失败：" + e.message; }
    std::string operator()(const UnsupportedSchema& e) const {
      return fmt::format("数据库 schema 版本 {} 与当前程序要求的版本 {} 不匹配", e.found, e.supported);
    }
    std::string operator()(const RuntimeAlreadyRunning&) const { return "Tovaline 已在运行"; }
    std::string operator()(const NotFound& e) const {
      return fmt::format("未找到{}：{}", e.entity, e.id);
    }
    std::string operator()(const Conflict& e) const {
      // The versions show how far the record moved: a caller that read version 3 while version 4
      // is stored gets expected=3, actual=4.
      return fmt::format("{}已被其他操作修改：id={}, expected={}, actual={}", e.entity, e.id,
                         e.expected_version, e.actual_version);
    }
    std::string operator()(const LockPoisoned&) const { return "数据库连接锁已损坏"; }
  };
  return std::visit(Visitor{}, v_);
}

// Field names stay visible and strings are quoted and escaped by {:?}, so line breaks or quotes
// inside a message cannot blur where a field ends. Doubled braces in the formats print as single
// ones.
std::string StorageError::debug() const {
  struct Visitor {
    std::string operator()(const Sqlite& e) const { return fmt::format("Sqlite({:?})", e.error.text()); }
    std::string operator()(const Io& e) const {
      return fmt::format("Io {{ operation: {:?}, path: {:?}, source: {:?} }}", e.operation,
                         lossy_path_text(e.path), io_source_text(e.source));
    }
    std::string operator()(const Json& e) const {
      // A present path prints as Some("...") and a missing one as None, which keeps it distinct
      // from an empty path.
      return fmt::format("Json {{ path: {}, source: {:?} }}",
                         e.path ? fmt::format("Some({:?})", lossy_path_text(*e.path)) : "None",
                         e.source);
    }
    std::string operator()(const InvalidData& e) const {
      return fmt::format("InvalidData({:?})", e.message);
    }
    std::string operator()(const Integrity& e) const {
      return fmt::format("Integrity({:?})", e.message);
    }
    std::string operator()(const UnsupportedSchema& e) const {
      return fmt::format("UnsupportedSchema {{ found: {}, supported: {} }}", e.found, e.supported);
    }
    std::string operator()(const RuntimeAlreadyRunning&) const { return "RuntimeAlreadyRunning"; }
    std::string operator()(const NotFound& e) const {
      return fmt::format("NotFound {{ entity: {:?}, id: {:?} }}", e.entity, e.id);
    }
    std::string operator()(const Conflict& e) const {
      return fmt::format(
          "Conflict {{ entity: {:?}, id: {:?}, expected_version: {}, actual_version: {} }}",
          e.entity, e.id, e.expected_version, e.actual_version);
    }
    std::string operator()(const LockPoisoned&) const { return "LockPoisoned"; }
  };
  return std::visit(Visitor{}, v_);
}

std::string storage_error_display(const StorageError& error) { return error.display(); }

// Copies the operation and path into the error, so it can outlive the arguments. The operation
// should be a phrase that reads well before 失败, as display() puts it there.
StorageError io_error_with_path(std::string_view operation, const std::filesystem::path& path,
                                std::error_code source) {
  return StorageError::Io{std::string(operation), path, source};
}

StorageError json_error(std::string source, std::optional<std::filesystem::path> path) {
  // The struct takes the path first, the reverse of this function's parameters.
  return StorageError::Json{std::move(path), std::move(source)};
}

// The payload is a fixed identifier rather than a sentence for users.
StorageError note_version_limit_code() { return StorageError::invalid_data("note_version_limit"); }

}  // namespace tova
