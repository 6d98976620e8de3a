// The page images being made, by project and by the view that asked for them, so that they can
// be stopped: a view's newer request stops its earlier ones, a view that is left stops its own,
// and a project being deleted stops every one of its drawings and refuses new ones until the
// deletion is over. The table's mutex is held for single lookups, inserts, removals and marks.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pdf_workspace/page_drawing.h"

namespace tova::pdf_workspace {

class PdfRenderRequests {
 public:
  struct Entry {
    std::string project_id;
    std::string view;  // empty: no view asked (an export, a caller of its own)
    std::atomic<bool> stopped{false};
  };

  // One registered request; removed from the table when the value goes.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(PdfRenderRequests* table, std::shared_ptr<Entry> entry) : table_(table), entry_(std::move(entry)) {}
    Ticket(Ticket&& o) noexcept : table_(std::exchange(o.table_, nullptr)), entry_(std::move(o.entry_)) {}
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

    bool stopped() const { return entry_ && entry_->stopped.load(); }
    // A stop test for the drawing, alive as long as the entry is.
    PdfDrawingStop stop() const;

   private:
    PdfRenderRequests* table_ = nullptr;
    std::shared_ptr<Entry> entry_;
  };

  // While one exists, the project's requests are refused as stopped.
  class ProjectClosing {
   public:
    ProjectClosing(PdfRenderRequests* table, std::string project_id)
        : table_(table), project_id_(std::move(project_id)) {}
    ProjectClosing(ProjectClosing&& o) noexcept
        : table_(std::exchange(o.table_, nullptr)), project_id_(std::move(o.project_id_)) {}
    ProjectClosing& operator=(ProjectClosing&&) = delete;
    ProjectClosing(const ProjectClosing&) = delete;
    ProjectClosing& operator=(const ProjectClosing&) = delete;
    ~ProjectClosing();

   private:
    PdfRenderRequests* table_ = nullptr;
    std::string project_id_;
  };

  // Registers a request. With a view, the project's running requests of that same view are
  // stopped (this one is newer); a request of a project being deleted starts stopped.
  Ticket begin(const std::string& project_id, const std::string& view);
  // Stops the project's requests of `view`, or with none every request of the project that a
  // view asked for; how many were stopped now.
  std::size_t cancel(const std::string& project_id, const std::optional<std::string>& view);
  // Stops every request of the project and refuses new ones while the value lives.
  ProjectClosing close_project(const std::string& project_id);


 private:
  void finish(const std::shared_ptr<Entry>& entry);
  void reopen(const std::string& project_id);

  std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::vector<std::string> closing_;  // one element per live ProjectClosing
};

// The process-wide table the commands use.
PdfRenderRequests& pdf_render_requests();

}  // namespace tova::pdf_workspace
