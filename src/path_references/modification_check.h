// Whether the file behind a path reference changed since the record was stored: true, false, or
// none when it cannot be told. The file at the original path is judged when it exists; else the
// backup copy against what its asset row recorded. At most two checks run at once in the process.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_registry.h"
#include "core/result.h"
#include "storage/errors.h"

namespace tova {

class Storage;

// A counting gate whose waiters are served in arrival order without holding a thread while they
// wait: a waiter is a function called with the permit once one is free.
class ModificationCheckGate {
 public:
  // Copies share one hold; the permit goes back (to the longest waiter, if any) when the last
  // copy is dropped.
  class Permit {
   public:
    Permit() = default;
    explicit operator bool() const { return hold_ != nullptr; }
    void release() { hold_.reset(); }

   private:
    friend class ModificationCheckGate;
    struct Hold;
    explicit Permit(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}
    std::shared_ptr<Hold> hold_;
  };

  explicit ModificationCheckGate(std::size_t permits);
  ModificationCheckGate(const ModificationCheckGate&) = delete;
  ModificationCheckGate& operator=(const ModificationCheckGate&) = delete;

  // Calls `start` with a permit: at once, on this thread, when one is free and nobody waits;
  // otherwise later, on the thread that gives a permit back.
  void acquire(std::function<void(Permit)> start);
  // Waiters that have no permit yet.
  std::size_t waiting() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::size_t free = 0;
    std::deque<std::function<void(Permit)>> waiters;
  };
  static Permit make_permit(const std::shared_ptr<Shared>& shared);
  std::shared_ptr<Shared> shared_;
};

// The process-wide gate of the command: two permits, made on first use, never closed.
ModificationCheckGate& modification_check_gate();

using ModificationState = std::optional<bool>;

// The blocking body, under the storage read guard the caller holds. No row is none, not an error.
Result<ModificationState, StorageError> detect_path_reference_modification(Storage& storage, std::string_view id);

// The command with its gate and body given: takes the id, waits for a permit without holding a
// thread, runs the body as one blocking task that keeps the permit until it ends, and answers
// true, false or null (a failure records its diagnostic event).
using ModificationDetector = std::function<Result<ModificationState, StorageError>(Storage&, const std::string&)>;
CommandResult run_modification_check(CallContext& ctx, ModificationCheckGate& gate, ModificationDetector detect);

}  // namespace tova
