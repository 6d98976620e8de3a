/*
 * Takes a rendered annotation image from a binary request to a stored asset. The command handler
 * reads the raw body and the file name header, then moves both into a blocking task that calls
 * save_annotated_image. That function runs the checks needing no storage first, takes the storage
 * read guard, writes the bytes to a uniquely named staging file and has the asset store make its
 * own record from it. The path and key it returns become the reply.
 */
#include "image_assets/annotated_save.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "app_diagnostics/app_diagnostics.h"
#include "app_diagnostics/commands.h"
#include "commands/command_registry.h"
#include "app_diagnostics/command_failure.h"
#include "image_assets/file_writing.h"
#include "image_codec/image_codec.h"
#include "storage/assets.h"
#include "storage/store.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

// Staging names of this process: with the pid and the wall-clock nanoseconds it keeps concurrent
// saves apart.
std::atomic<std::uint64_t> g_staging_sequence{0};

// Nanoseconds since the Unix epoch; 0 for a clock set before it.
std::int64_t wall_clock_nanoseconds() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ns < 0 ? 0 : static_cast<std::int64_t>(ns);
}

}  // namespace

std::string annotated_image_stem(std::string_view filename) {
  // Cleaning has to come first, because the result becomes part of a path under the data
  // directory.
  const std::string cleaned = strip_unsafe_filename_chars(filename);
  // The cleaned text holds no separator, so it is one name: "." and ".." have no stem, a name
  // whose only dot leads keeps it, otherwise the part before the last dot.
  if (cleaned == "." || cleaned == "..") return "annotation";
  // A cleaned "a.b.png" gives "a.b", while ".png" has its only dot at 0 and stays ".png".
  const auto dot = cleaned.rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? cleaned : cleaned.substr(0, dot);
  // Reached with an empty stem only when cleaning left nothing, as both branches above keep at
  // least one character of a non-empty name.
  if (stem.empty()) return "annotation";
  return stem;
}

Result<SavedOcrImage> save_annotated_image(const StorageState& state, std::span<const std::uint8_t> body,
                                           std::string_view filename) {
  // The cheap tests on size and leading format go before the full decode. A body of exactly
  // kMaxAnnotatedImageBytes still passes.
  if (body.empty()) return err(std::string("Annotated image is empty"));
  if (body.size() > kMaxAnnotatedImageBytes) return err(std::string("Annotated image is too large"));
  const auto format = image::guess_format(body);
  if (!format)
    return err(fmt::format("Annotated image is not a valid PNG: {}", image::kFormatNotDeterminedText));
  if (*format != image::Format::Png) return err(std::string("Annotated image must be a PNG"));
  {
    // The side limits alone do not bound memory: 32,768 by 32,768 is 1,073,741,824 pixels, over
    // the 536,870,912-byte allocation limit even at one byte each.
    image::Limits limits;
    limits.max_width = kMaxAnnotatedImageSide;
    limits.max_height = kMaxAnnotatedImageSide;
    limits.max_alloc = kAnnotatedDecodeAllocLimit;
    // Decoded only to prove the bytes are a whole PNG; the pixels are dropped at once.
    auto decoded = image::decode_bounded(body, image::Format::Png, limits);
    if (!decoded) return err(fmt::format("Failed to decode annotated PNG: {}", decoded.error().text));
  }

  // Taken only after the decode, so a slow image does not hold the storage guard while it is
  // checked.
  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  const auto& database = (*guard)->database_path();
  // A bare file name such as "x.db" has an empty parent path and is refused too, since staging
  // would then land relative to the working directory.
  if (!database || database->parent_path().empty()) return err(std::string("当前 SQLite 存储缺少数据目录"));
  const fs::path data_dir = database->parent_path();

  // The counter separates two saves that read the same clock value: fetch_add returns the old
  // value, so they end in, say, ".0.png" and ".1.png".
  const std::string name =
      fmt::format("{}.{}.{}.{}.png", annotated_image_stem(filename), static_cast<long>(::getpid()),
                  wall_clock_nanoseconds(), g_staging_sequence.fetch_add(1));
  const fs::path staging = data_dir / "staging" / "annotations" / name;
  if (auto staged = write_file_atomically(staging, body); !staged)
    return err(fmt::format("Failed to stage annotated PNG: {}", staged.error()));
  auto stored = store_asset_snapshot(**guard, staging, "annotated_image", "rendered_png", "annotations");
  // Discarded before the result is looked at, so the staging file goes whether or not the asset
  // was stored.
  discard_temp_file(staging);
  if (!stored) return err(fmt::format("登记标注图片资源失败：{}", stored.error().display()));
  return SavedOcrImage{std::move(stored->path), stored->asset_file_pk};
}

void register_annotated_save_command(CommandRegistry& registry) {
  registry.bind("save_annotated_image_binary", [](CallContext& ctx) -> CommandResult {
    const auto start = std::chrono::steady_clock::now();
    const CommandFailure fail{AppDiagnosticOperation::AnnotationExport, start};
    auto raw = ctx.raw();
    if (!raw) return fail(std::move(raw).error());
    auto filename = raw->text_header("x-ocr-filename");
    if (!filename) return fail(std::move(filename).error());
    TOVA_TRY(auto state, ctx.state<StorageState>("state"));
    // The closure holds the body and the name itself, because save_annotated_image only takes
    // views of them.
    return ctx.run_blocking([state, fail, body = std::move(raw->body),
                             filename = std::move(filename).value()]() -> CommandResult {
      // A placeholder that the assignment or the handler below replaces.
      Result<SavedOcrImage> saved = err(std::string());
      try {
        saved = save_annotated_image(*state, body, filename);
      } catch (...) {
        // An exception is reported, then turned into an ordinary error text, so it leaves through
        // the same fail call as any other failed save.
        report_boundary_panic(std::current_exception(), SourceLocation::current());
        saved = err(fmt::format("save annotated image task failed: {}", exception_text(std::current_exception())));
      }
      if (!saved) return fail(std::move(saved).error());
      return json::encode(*saved);
    });
  });
}

}  // namespace tova
