/*
 * Runs one export of a project's pages and keeps the cancel flags that can stop it. The command
 * handler decodes its arguments, takes its flag from the table, and hands the rest to a blocking
 * task. There the rows, the page selection, the source and the destination are settled before a
 * writer turns the job into bytes, and the bytes reach the target in a single write. A cancel just
 * sets the shared flag, which the run reads between its steps, so a stop takes effect at the next
 * check. Failures travel back as display text.
 */
#include "pdf_workspace/export_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include "commands/command_registry.h"
#include "core/fs_util.h"
#include "core/json_record.h"
#include "image_assets/file_writing.h"
#include "pdf_workspace/export_pdf.h"
#include "pdf_workspace/export_text.h"
#include "pdf_workspace/outline.h"
#include "pdf_workspace/source_file.h"
#include "storage/store.h"

namespace tova::pdf_workspace {

namespace fs = std::filesystem;

namespace {

struct PdfExportArgs {
  std::string request_id;
  std::string project_id;
  ExportOptions options;
};

// The record is built on the first call and kept in a function-local static, which C++ initialises
// once even when threads race for it.
const json::Record<PdfExportArgs>& describe(json::Tag<PdfExportArgs>) {
  static const auto& r = json::describe_record<PdfExportArgs>("PdfExportArgs", [](auto& r) {
    r.field("requestId", &PdfExportArgs::request_id).required();
    r.field("projectId", &PdfExportArgs::project_id).required();
    r.field("options", &PdfExportArgs::options).required();
  });
  return r;
}

struct PdfExportCancelArgs {
  std::string request_id;
};

const json::Record<PdfExportCancelArgs>& describe(json::Tag<PdfExportCancelArgs>) {
  static const auto& r = json::describe_record<PdfExportCancelArgs>("PdfExportCancelArgs", [](auto& r) {
    r.field("requestId", &PdfExportCancelArgs::request_id).required();
  });
  return r;
}


// Checked before the first page, so a destination that cannot take the file costs no work: the
// folder exists and is one, the target is absent or a regular file, and neither the given nor the
// resolved path reaches the program's own folders.
Status<> check_export_destination(const std::string& out_path, const std::optional<fs::path>& data_directory,
                                  const std::string& failure_prefix) {
  auto os_failure = [&](int error_number) { return err(failure_prefix + os_error_text(error_number)); };
  if (out_path.empty()) return os_failure(ENOENT);
  std::error_code ec;
  // lexically_normal works on the text alone and follows no links: "/a/b/../x.pdf" becomes
  // "/a/x.pdf". The form with links resolved is built separately as target.
  const fs::path given = fs::absolute(fs::path(out_path), ec).lexically_normal();
  if (ec) return os_failure(ec.value());
  const fs::path name = fs::path(out_path).filename();
  // "dir/", "dir/." and "dir/.." name folders, never a file to create.
  if (name.empty() || name == "." || name == "..") return err(non_regular_target_code(EISDIR));

  // Given a null buffer, realpath allocates the result, which has to go back through free. It
  // fails when the folder does not exist. The folder alone is resolved, not the file name, so a
  // link standing at the target itself is not silently replaced by what it points to.
  char* real = ::realpath(given.parent_path().c_str(), nullptr);
  if (!real) return os_failure(errno);
  const fs::path parent(real);
  std::free(real);
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) return os_failure(errno);
  if (!S_ISDIR(st.st_mode)) return os_failure(ENOTDIR);

  const fs::path target = parent / name;
  const auto roots = protected_folders(data_directory);
  // Both spellings are tested because a link can hide the folder: with /out linking to a protected
  // /data, the given /out/x.pdf lies outside it while the target /data/x.pdf lies inside.
  if (inside_any(given, roots) || inside_any(target, roots)) return err(std::string(kExportInsideDataFolderText));
  // Only nothing or a regular file is replaced: a device, FIFO, socket, folder or link stays, and
  // the refusal is a code that says which, without the prefix of a failed write.
  if (const int e = non_regular_target_error(target)) return err(non_regular_target_code(e));
  return ok_status();
}

// The export's hold on its table entry, given back once, when the export ends or its task is
// dropped without running.
class ExportFlagHold {
 public:
  // Members initialise in declaration order, so request_id_ is already filled when the flag is
  // taken with it. The parameter has been moved from by then and must not be used there.
  ExportFlagHold(ExportCancelTable& table, std::string request_id)
      : table_(table), request_id_(std::move(request_id)), flag_(table_.take(request_id_)) {}
  ExportFlagHold(const ExportFlagHold&) = delete;
  ExportFlagHold& operator=(const ExportFlagHold&) = delete;
  ~ExportFlagHold() { release(); }

  const ExportCancelFlag& flag() const { return flag_; }
  // Called at the end of the task body and again by the destructor. The exchange lets the first
  // caller through and turns later calls into no-ops, whichever thread they come from.
  void release() {
    if (!released_.exchange(true)) table_.release(request_id_, flag_);
  }

 private:
  // Held by reference, so the table must outlive every hold on it.
  ExportCancelTable& table_;
  std::string request_id_;
  ExportCancelFlag flag_;
  std::atomic<bool> released_{false};
};

}  // namespace

ExportPdfWriters default_export_pdf_writers() {
  // The lambdas are needed because a default argument is not part of a function's type: both
  // writers also take a font source, and the calls here fill it in.
  return ExportPdfWriters{[](const ExportJob& job) { return write_text_pdf_export(job); },
                          [](const ExportJob& job) { return write_searchable_pdf_export(job); }};
}

std::vector<std::uint32_t> resolve_export_pages(const std::vector<PdfPageRow>& rows, std::uint32_t page_count,
                                                const std::string& range,
                                                const std::optional<std::vector<std::uint32_t>>& custom_pages,
                                                const std::string& format) {
  // An unknown range word counts as every page, not as an error.
  const bool every_page = range != "verified" && range != "custom";
  if (every_page && format == "pdf_searchable") {
    std::vector<std::uint32_t> all(page_count);
    for (std::uint32_t index = 0; index < page_count; ++index) all[index] = index;
    return all;
  }
  // A later row of an index stands for it.
  std::map<std::uint32_t, const PdfPageRow*> by_index;
  // The map points into rows, which must not change while it is in use.
  for (const auto& row : rows) by_index[row.page_index] = &row;
  auto exportable = [&](std::uint32_t index) {
    if (index >= page_count) return false;
    const auto it = by_index.find(index);
    return it != by_index.end() && it->second->current_text.has_value();
  };

  std::vector<std::uint32_t> candidates;
  if (range == "verified") {
    // The verified mark is read from the row itself, while the final filter looks at the row that
    // stands for the index, so an index with several rows can still drop out there.
    for (const auto& row : rows)
      if (row.verified && row.current_text) candidates.push_back(row.page_index);
  } else if (range == "custom") {
    if (custom_pages) candidates = *custom_pages;
  } else {
    // Every page of the document: only pages with a row can have a text, so walk the rows rather
    // than every index up to page_count.
    for (const auto& [index, row] : by_index) candidates.push_back(index);
  }
  // unique removes only neighbouring repeats, hence the sort first. Custom pages {5, 2, 5} become
  // {2, 5}; with a page_count of 4 the filter below then drops 5 and keeps 2 if its row has a
  // text.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  std::vector<std::uint32_t> selection;
  for (const std::uint32_t index : candidates)
    if (exportable(index)) selection.push_back(index);
  return selection;
}

const json::Record<PdfExportResult>& describe(json::Tag<PdfExportResult>) {
  static const auto& r = json::describe_record<PdfExportResult>("PdfExportResult", [](auto& r) {
    r.field("out_path", &PdfExportResult::out_path).required();
    r.field("page_count", &PdfExportResult::page_count).required();
    r.field("text_page_count", &PdfExportResult::text_page_count).required();
  });
  return r;
}

ExportCancelFlag ExportCancelTable::take(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  // try_emplace leaves an existing flag alone, so an export whose cancel arrived first gets a flag
  // that is already set. A new entry starts null and is filled under the same lock, so no other
  // thread sees it null.
  auto [it, inserted] = flags_.try_emplace(request_id);
  if (inserted) it->second = make_export_cancel_flag();
  return it->second;
}

void ExportCancelTable::release(const std::string& request_id, const ExportCancelFlag& flag) {
  std::lock_guard lock(mutex_);
  const auto it = flags_.find(request_id);
  // Comparing the flag as well as the id keeps an export from erasing an entry recorded under the
  // same id after its own was gone.
  if (it != flags_.end() && it->second == flag) flags_.erase(it);
}

void ExportCancelTable::cancel(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  if (const auto it = flags_.find(request_id); it != flags_.end()) {
    // Relaxed order is enough because the flag announces no other data. The entry stays for the
    // export to release.
    it->second->store(true, std::memory_order_relaxed);
    return;
  }
  if (flags_.size() >= kCancelEntryBound) {
    // Make room only by a cancel already delivered that no export will read any more.
    const auto spent = std::find_if(flags_.begin(), flags_.end(), [](const auto& entry) {
      // A use count of 1 means the map holds the last reference. Copies are handed out under this
      // mutex, so the count cannot grow from 1 while the lock is held.
      return entry.second->load(std::memory_order_relaxed) && entry.second.use_count() == 1;
    });
    if (spent == flags_.end()) return;
    flags_.erase(spent);
  }
  auto flag = make_export_cancel_flag();
  flag->store(true, std::memory_order_relaxed);
  flags_.emplace(request_id, std::move(flag));
}

std::size_t ExportCancelTable::size() const {
  std::lock_guard lock(mutex_);
  return flags_.size();
}

ExportCancelFlag ExportCancelTable::find(const std::string& request_id) const {
  std::lock_guard lock(mutex_);
  const auto it = flags_.find(request_id);
  // The caller gets a reference of its own, so while it is kept the entry does not count as spent
  // in cancel.
  return it == flags_.end() ? nullptr : it->second;
}

ExportCancelTable& pdf_export_cancel_flags() {
  static ExportCancelTable table;
  return table;
}

Result<PdfExportResult, std::string> run_pdf_export(const StorageState& state, const ExportCancelFlag& flag,
                                                    const std::string& project_id, const ExportOptions& options,
                                                    const ExportProgress& progress, const ExportPdfWriters& writers) {
  TOVA_CHECK(check_export_cancelled(flag));
  // The guard lives to the end of the function, which keeps storage and job.storage usable while
  // the writer runs.
  TOVA_TRY(auto guard, read_storage_state(state));
  Storage& storage = *guard;
  auto project = read_pdf_project(storage, project_id);
  if (!project) return err(project.error().display());
  auto rows = read_pdf_pages(storage, project_id);
  if (!rows) return err(rows.error().display());

  ExportJob job;
  for (const auto& row : *rows)
    if (row.current_text) job.page_texts[row.page_index] = *row.current_text;
  job.selection =
      resolve_export_pages(*rows, project->page_count, options.range, options.custom_pages, options.format);
  // Page images without any recognised text among them are refused as an empty selection is.
  const bool any_text = std::any_of(job.selection.begin(), job.selection.end(),
                                    [&](std::uint32_t index) { return job.page_texts.contains(index); });
  if (!any_text) return err(std::string(kExportNoPagesText));

  TOVA_TRY(auto source, resolve_pdf_source_file(storage, *project));
  std::vector<CollectedOutlineEntry> outline;
  if (options.bookmarks) outline = collect_outline_entries(source.path);
  TOVA_CHECK(check_export_cancelled(flag));

  // An empty std::function tests false, so the one check after the branches catches both an
  // unknown format and a form whose writer was not supplied.
  ExportPdfWriter writer;
  std::string failure_prefix = kExportTextWriteFailedText;
  if (options.format == "md" || options.format == "txt") {
    const TextExportForm form = options.format == "md" ? TextExportForm::Markdown : TextExportForm::Plain;
    // The outline is captured by reference, which holds because the writer is called and dropped
    // before this function returns.
    writer = [form, &outline](const ExportJob& j) { return write_text_export(j, form, outline); };
  } else if (options.format == "pdf_text" || options.format == "pdf_searchable") {
    writer = options.format == "pdf_text" ? writers.text_pdf : writers.searchable_pdf;
    failure_prefix = kExportPdfWriteFailedText;
  }
  if (!writer) return err(kExportUnsupportedFormatText + options.format);
  // Waits until the format is known, because the failure prefix depends on it.
  TOVA_CHECK(check_export_destination(options.out_path, storage.data_directory(), failure_prefix));

  job.options = options;
  job.source_path = source.path;
  job.progress = progress;
  job.flag = flag;
  job.storage = &storage;
  job.project_id = project_id;
  TOVA_TRY(const std::string bytes, writer(job));

  // The last point a cancel is honoured: once the file is written the export has succeeded.
  TOVA_CHECK(check_export_cancelled(flag));
  // A view without a copy, so bytes has to stay alive through the write.
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (auto written = write_chosen_file_atomically(options.out_path, view); !written)
    return err(is_non_regular_target_code(written.error()) ? std::move(written).error()
                                                           : failure_prefix + written.error());
  PdfExportResult result{options.out_path, static_cast<std::uint32_t>(job.selection.size()), 0};
  // Each bool adds 0 or 1: three selected pages, one of them an image alone, give a page_count of
  // 3 and a text_page_count of 2.
  for (const std::uint32_t index : job.selection) result.text_page_count += export_page_carries_text(job, index);
  return result;
}

void register_pdf_export_commands(CommandRegistry& registry, ExportPdfWriters writers, ExportCancelTable* table) {
  // The table is captured as a bare pointer by both handlers and must outlive them.
  registry.bind("pdf_export", [writers = std::move(writers), table](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto args, decode_pdf_command_args<PdfExportArgs>(ctx));
    TOVA_TRY(ChannelSender channel, ctx.channel("onProgress"));
    TOVA_TRY(auto state, ctx.state<StorageState>("state"));
    // Taken before the task is queued, so a cancel that arrives while it waits finds the entry.
    // The hold cannot be copied, so the closure shares it; if the task is dropped unrun, the last
    // reference gives the entry back.
    auto hold = std::make_shared<ExportFlagHold>(*table, args.request_id);
    const auto start = std::chrono::steady_clock::now();
    return ctx.run_blocking([writers, state, args = std::move(args), channel, hold, start]() -> CommandResult {
      auto outcome = run_pdf_command_task(kPdfExportFrame, start, [&]() -> PdfTaskOutcome {
        // Given back before the failure is recorded, whichever way the body ends.
        struct ReleaseAtEnd {
          ExportFlagHold& hold;
          ~ReleaseAtEnd() { hold.release(); }
        } release_at_end{*hold};
        auto written = run_pdf_export(*state, hold->flag(), args.project_id, args.options,
                                      export_progress_over(channel), writers);
        if (!written) return err(std::move(written).error());
        return json::encode(*written);
      });
      if (!outcome) return err(CommandError(std::move(outcome).error()));
      return Reply(std::move(outcome).value());
    });
  });
  // Synchronous on the dispatching thread: a cancel must never queue behind the export it stops.
  registry.bind("pdf_export_cancel", [table](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto args, decode_pdf_command_args<PdfExportCancelArgs>(ctx));
    // cancel reports no outcome, so an unknown id gets the same reply as a running export.
    table->cancel(args.request_id);
    return json::Value();
  });
}

}  // namespace tova::pdf_workspace
