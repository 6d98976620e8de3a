/*
 * Decodes the options record of an export and provides the flag that stops one. The resolution
 * goes through a reader of its own, because the searchable writer later divides by it.
 */
#include "pdf_workspace/export_options.h"

#include <cmath>

#include <fmt/format.h>

#include "core/json_record.h"

namespace tova::pdf_workspace {

namespace {

// A resolution the searchable form can render at: a number, finite, above 0 and at most 1200, that
// stays above 0 once held as a 32-bit float.
Status<> read_export_image_dpi(const json::Value& v, std::optional<float>& out) {
  // An explicit null means the same as an absent key: the writer falls back to 200.
  if (v.is_null()) {
    out.reset();
    return ok_status();
  }
  auto dpi = json::read_f64(v);
  if (!dpi) return err(json::invalid_type(v, "f32"));
  // A double such as 1e-60 is above 0 but becomes 0 as a float, so the narrowed value is tested as
  // well.
  const float held = static_cast<float>(*dpi);
  if (!std::isfinite(*dpi) || *dpi <= 0 || *dpi > kExportMaxImageDpi || !(held > 0))
    return err(json::invalid_value(v, fmt::format("a finite image_dpi above 0 and at most {}", kExportMaxImageDpi)));
  out = held;
  return ok_status();
}

}  // namespace

const json::Record<ExportOptions>& describe(json::Tag<ExportOptions>) {
  static const auto& r = json::describe_record<ExportOptions>("ExportOptions", [](auto& r) {
    // The keys are snake_case here, unlike the camelCase arguments of the commands.
    r.field("format", &ExportOptions::format).required();
    r.field("out_path", &ExportOptions::out_path).required();
    r.field("range", &ExportOptions::range).required();
    r.field("page_number", &ExportOptions::page_number).required();
    r.field("custom_pages", &ExportOptions::custom_pages);
    r.field("page_start", &ExportOptions::page_start);
    r.field("roman_prefix", &ExportOptions::roman_prefix);
    r.field("bookmarks", &ExportOptions::bookmarks);
    r.field("title", &ExportOptions::title);
    r.field("author", &ExportOptions::author);
    r.field("image_dpi", &ExportOptions::image_dpi).read_with(&read_export_image_dpi);
  });
  return r;
}

ExportCancelFlag make_export_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

Result<Unit, std::string> check_export_cancelled(const ExportCancelFlag& flag) {
  // A null flag counts as not cancelled. Relaxed order is enough because the flag itself is the
  // whole message.
  if (flag && flag->load(std::memory_order_relaxed)) return err(std::string(kExportCancelledText));
  return Unit{};
}

}  // namespace tova::pdf_workspace
