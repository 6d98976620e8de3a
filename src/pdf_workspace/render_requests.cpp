/*
 * Keeps the table of drawing requests that can still be stopped. Registering, cancelling and
 * closing a project take one mutex and set flags on shared entries; a drawing polls its own flag
 * through the function from stop() without that lock. A ticket's end takes its entry out, and the
 * end of a closing lets the project's new requests run again.
 */
#include "pdf_workspace/render_requests.h"

#include <algorithm>

namespace tova::pdf_workspace {

PdfRenderRequests::Ticket::~Ticket() {
  if (table_ && entry_) table_->finish(entry_);
}

PdfDrawingStop PdfRenderRequests::Ticket::stop() const {
  if (!entry_) return {};
  // The function holds its own share of the entry, so it stays callable after the ticket is gone.
  return [entry = entry_] { return entry->stopped.load(); };
}

PdfRenderRequests::ProjectClosing::~ProjectClosing() {
  if (table_) table_->reopen(project_id_);
}

PdfRenderRequests::Ticket PdfRenderRequests::begin(const std::string& project_id, const std::string& view) {
  auto entry = std::make_shared<Entry>();
  entry->project_id = project_id;
  entry->view = view;
  std::lock_guard lock(mutex_);
  // A refused request is still registered, so its ticket removes it like any other.
  if (std::find(closing_.begin(), closing_.end(), project_id) != closing_.end()) entry->stopped.store(true);
  if (!view.empty()) {
    // Runs before the new entry is added, or the request would stop itself.
    for (const auto& earlier : entries_)
      if (earlier->project_id == project_id && earlier->view == view) earlier->stopped.store(true);
  }
  entries_.push_back(entry);
  return Ticket(this, std::move(entry));
}

std::size_t PdfRenderRequests::cancel(const std::string& project_id, const std::optional<std::string>& view) {
  std::size_t stopped = 0;
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) {
    if (entry->project_id != project_id) continue;
    // An empty string is not the same as no view: "" stops the requests made without a view, while
    // nullopt spares exactly those.
    if (view ? entry->view != *view : entry->view.empty()) continue;
    // The exchange counts only flags that change here, so repeating a cancel returns 0.
    if (!entry->stopped.exchange(true)) ++stopped;
  }
  return stopped;
}

PdfRenderRequests::ProjectClosing PdfRenderRequests::close_project(const std::string& project_id) {
  std::lock_guard lock(mutex_);
  closing_.push_back(project_id);
  for (const auto& entry : entries_)
    if (entry->project_id == project_id) entry->stopped.store(true);
  return ProjectClosing(this, project_id);
}

void PdfRenderRequests::finish(const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mutex_);
  std::erase(entries_, entry);
}

void PdfRenderRequests::reopen(const std::string& project_id) {
  std::lock_guard lock(mutex_);
  // Removes one element only: with two closings of the same project alive, the first to end leaves
  // the project closed.
  if (auto it = std::find(closing_.begin(), closing_.end(), project_id); it != closing_.end()) closing_.erase(it);
}

PdfRenderRequests& pdf_render_requests() {
  static PdfRenderRequests table;
  return table;
}

}  // namespace tova::pdf_workspace
