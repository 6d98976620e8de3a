/*
 * Turns a record id into the local path of its saved image. The database is read first, then the
 * file is resolved, put to the access policy and opened to recognise its format, and then the
 * database is read again; a path is returned only when both reads give the same state.
 * get_record_image_path checks the arguments and does the first lookup, record_image_path_from
 * does the rest. The RecordImage from the first lookup links the two halves. Storage and system
 * errors are replaced by fixed client texts, so their detail is not passed on.
 */
#include "automation/library/record_image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "automation/config/model.h"
#include "automation/library/args.h"
#include "automation/tools/file_policy.h"
#include "automation/tools/open_file.h"
#include "automation/tools/permission.h"
#include "automation/visibility/record_filter.h"
#include "records/ai_scope.h"
#include "storage/assets.h"
#include "storage/record_rows.h"
#include "storage/store.h"

namespace tova::automation {

namespace {

// Handed to read_tool_arguments instead of being returned whole, unlike the complete texts below.
constexpr std::string_view kImageInvalidArguments = "AI_IMAGE_INVALID_ARGUMENTS: ";
constexpr std::string_view kImageUnsupportedKind = "AI_IMAGE_UNSUPPORTED_KIND: Only saved OCR and pasted images are supported";
constexpr std::string_view kImageInvalidRecordId =
    "AI_IMAGE_INVALID_RECORD_ID: Provide a record ID returned by list_records";
constexpr std::string_view kImageLookupFailed = "AI_IMAGE_LOOKUP_FAILED: Cannot read the saved image";
constexpr std::string_view kImageNotImage = "AI_IMAGE_NOT_IMAGE: This pasted record contains text, not a saved image";
// Shared by a missing effective file, an unresolved asset, a failed open and a failed read, so the
// client cannot tell these apart.
constexpr std::string_view kImageUnavailable =
    "AI_IMAGE_UNAVAILABLE: The saved image is unavailable; no original-image fallback is allowed";
constexpr std::string_view kImageAccessDenied =
    "AI_IMAGE_ACCESS_DENIED: The image is outside the authorized folders or record scope";
constexpr std::string_view kImageUnsupportedFormat = "AI_IMAGE_UNSUPPORTED_FORMAT: The saved file is not a recognized image";
constexpr std::string_view kImageChanged = "AI_IMAGE_CHANGED: The saved image changed; request its path again";

constexpr std::size_t kMaxImageRecordIdBytes = 1024;
// The leading bytes read for recognising the format.
constexpr std::size_t kSignatureBufferBytes = 8192;

// The record's own workspace with its image-path grant.
bool image_workspace_open(const Permissions& grants, RecordKind kind) {
  // PathRef has to be turned away here, because the choice below treats every kind other than Ocr
  // as paste.
  if (kind == RecordKind::PathRef || !workspace_granted(grants, kind)) return false;
  return kind == RecordKind::Ocr ? grants.image_paths.images : grants.image_paths.paste;
}

// The statement over the kind's own image column; the table and column are fixed per kind.
std::string image_lookup_statement(RecordKind kind, std::string_view predicate) {
  // Everything but Ocr is read from paste_items, so callers must have refused PathRef before they
  // get here.
  const bool ocr = kind == RecordKind::Ocr;
  const std::string_view first = ocr ? "'image'" : "r.kind";
  const std::string_view file = ocr ? "image_asset_file_pk" : "asset_file_pk";
  const std::string_view table = ocr ? "ocr_records" : "paste_items";
  std::string sql = "SELECT ";
  sql += first;
  sql += ", r.";
  sql += file;
  // The last column is the file to offer. With own file 7 and an annotation rendered as 9 the row
  // ends 7, 9, 1, 9; with an annotation not yet rendered it ends 7, NULL, 1, NULL; without an
  // annotation it ends 7, NULL, 0, 7. COALESCE would not do here, since it would turn the second
  // case into the original.
  sql += ", a.rendered_asset_file_pk, a.source_asset_file_pk IS NOT NULL, CASE WHEN a.source_asset_file_pk IS NOT NULL "
         "THEN a.rendered_asset_file_pk ELSE r.";
  sql += file;
  sql += " END FROM ";
  sql += table;
  sql += " r LEFT JOIN annotation_documents a ON a.source_asset_file_pk = r.";
  sql += file;
  // The predicate is pasted in after AND, so it must not be empty, and a top-level OR in it would
  // need its own parentheses.
  sql += " WHERE r.id = ?1 AND ";
  sql += predicate;
  return sql;
}

// Relies on ai_record_unavailable_error holding InvalidData, whose message is the client's text.
std::string image_unavailable_in_scope_text() {
  const StorageError error = ai_record_unavailable_error();
  return error.as<StorageError::InvalidData>()->message;
}

// The leading bytes of the accepted file, read through the descriptor the policy opened.
Result<std::vector<std::uint8_t>, int> read_leading_bytes(int fd) {
  std::vector<std::uint8_t> buffer(kSignatureBufferBytes);
  std::size_t filled = 0;
  // One read may return fewer bytes than asked, so the loop goes on until the buffer is full or
  // the file ends; an interrupted read is tried again. A 300-byte file gives a vector of 300
  // bytes, an empty file an empty one.
  while (filled < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  buffer.resize(filled);
  return buffer;
}

}  // namespace

Result<RecordImage> lookup_record_image(Storage& storage, const Config& settings, std::string_view record_id,
                                        RecordKind kind) {
  // Files of private records are never handed out, whatever the private-records mode.
  RecordFilterSql scope = ai_scope_predicate(settings, kind, true);
  // The record id must stay first to match ?1; the scope's own values follow it.
  std::vector<db::SqlValue> params{db::SqlValue(std::string(record_id))};
  params.insert(params.end(), scope.params.begin(), scope.params.end());
  const std::string sql = image_lookup_statement(kind, scope.predicate);
  auto conn = lock_read_connection(storage);
  if (!conn) return err(std::string(kImageLookupFailed));
  auto row = (**conn).query_optional<RecordImage>(sql, params, [](const db::Statement& s) -> Result<RecordImage, StorageError> {
    TOVA_TRY(std::string first, s.get_text(0));
    TOVA_TRY(std::optional<std::int64_t> file, s.get_opt_i64(1));
    TOVA_TRY(std::optional<std::int64_t> rendered, s.get_opt_i64(2));
    TOVA_TRY(std::int64_t annotated, s.get_i64(3));
    TOVA_TRY(std::optional<std::int64_t> effective, s.get_opt_i64(4));
    // For OCR the first column is the literal 'image', so is_image is true; a paste item of
    // another kind still yields a row and is refused later with a clearer text.
    return RecordImage{first == "image", file, rendered, annotated != 0, effective};
  });
  if (!row) return err(std::string(kImageLookupFailed));
  if (!*row) return err(image_unavailable_in_scope_text());
  return std::move(**row);
}

bool record_image_unchanged(const RecordImage& a, const RecordImage& b) { return a == b; }

// There is no default case, so a compiler can warn when a new format is missing; a value outside
// the list falls through to none.
std::optional<std::string_view> image_mime_type(image::Format format) {
  switch (format) {
    case image::Format::Png:
      return "image/png";
    case image::Format::Jpeg:
      return "image/jpeg";
    case image::Format::Gif:
      return "image/gif";
    case image::Format::WebP:
      return "image/webp";
    case image::Format::Pnm:
      return "image/x-portable-anymap";
    case image::Format::Tiff:
      return "image/tiff";
    case image::Format::Tga:
      return "image/x-targa";
    case image::Format::Dds:
      return "image/vnd-ms.dds";
    case image::Format::Bmp:
      return "image/bmp";
    case image::Format::Ico:
      return "image/x-icon";
    case image::Format::Hdr:
      return "image/vnd.radiance";
    case image::Format::OpenExr:
      return "image/x-exr";
    // A generic type still counts as recognised, so the path of such a file is handed out.
    case image::Format::Farbfeld:
      return "application/octet-stream";
    case image::Format::Avif:
      return "image/avif";
    case image::Format::Qoi:
      return "image/x-qoi";
    case image::Format::Pcx:
      return "image/vnd.zbrush.pcx";
  }
  return std::nullopt;
}

Result<json::Value> get_record_image_path(Storage& storage, const Config& settings, const json::Value& arguments) {
  // The gate comes before the arguments are read, so a client without the permission learns
  // nothing about their validity.
  if (auto gate = check_tool_permission(settings, "get_record_image_path"); !gate)
    return err(std::move(gate).error());
  auto args = read_tool_arguments<ImagePathArgs>(arguments, kImageInvalidArguments);
  if (!args) return err(std::move(args).error());
  // Has to precede the workspace check, which is also false for PathRef and would report a missing
  // permission instead.
  if (args->kind == RecordKind::PathRef) return err(std::string(kImageUnsupportedKind));
  if (!image_workspace_open(settings.permissions, args->kind)) return err(std::string(kWorkspacePermissionDenied));
  if (args->record_id.empty() || args->record_id.size() > kMaxImageRecordIdBytes)
    return err(std::string(kImageInvalidRecordId));

  auto first = lookup_record_image(storage, settings, args->record_id, args->kind);
  if (!first) return err(std::move(first).error());
  return record_image_path_from(storage, settings, args->kind, args->record_id, *first);
}

Result<json::Value> record_image_path_from(Storage& storage, const Config& settings, RecordKind kind,
                                           const std::string& record_id, const RecordImage& first) {
  if (!first.is_image) return err(std::string(kImageNotImage));
  // An annotated record without its rendered file has no image to offer: never its original.
  if (!first.effective) return err(std::string(kImageUnavailable));
  // A failed lookup and an asset without a stored file end in the same answer.
  auto stored = resolve_asset_occurrence(storage, *first.effective);
  if (!stored || !*stored) return err(std::string(kImageUnavailable));

  auto accepted = resolve_ai_file_path(storage, settings, stored->value().native());
  if (!accepted) return err(std::string(kImageAccessDenied));
  std::vector<std::uint8_t> leading;
  {
    auto opened = open_accepted_file(*accepted);
    // The file type is taken from the opened file, and anything but a regular file is refused
    // before the first read, which could block on a pipe.
    if (!opened || !S_ISREG(opened->st.st_mode)) return err(std::string(kImageUnavailable));
    auto read = read_leading_bytes(opened->fd.get());
    if (!read) return err(std::string(kImageUnavailable));
    leading = std::move(*read);
  }  // closed before the second look
  // Only the content decides; the file name's extension plays no part.
  const std::optional<image::Format> format = image::guess_format(leading);
  const std::optional<std::string_view> mime = format ? image_mime_type(*format) : std::nullopt;
  if (!mime) return err(std::string(kImageUnsupportedFormat));

  // The scope is applied again too, so a record deleted or made private during the file checks
  // ends in an error rather than a path.
  auto second = lookup_record_image(storage, settings, record_id, kind);
  if (!second) return err(std::move(second).error());
  // If the first look saw file 7 without an annotation and one was added meanwhile, annotated and
  // effective differ, and the path of the original is withheld.
  if (!record_image_unchanged(first, *second)) return err(std::string(kImageChanged));

  json::Object result;
  result.append("kind", record_kind_json_value(kind));
  result.append("recordId", json::Value(record_id));
  // The path the policy accepted, which is also the one that was opened, not the path as stored.
  result.append("path", json::Value(accepted->native()));
  result.append("mimeType", json::Value(*mime));
  result.append("localClientOnly", json::Value(true));
  return json::Value(std::move(result));
}

}  // namespace tova::automation
