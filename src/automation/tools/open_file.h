// Opening a file the AI file access policy accepted, once: the open follows no link at its last
// component and never waits (a FIFO or device put at the path is not waited on), and the open
// descriptor's own path must still be the accepted one, so a file swapped for another after the
// check is refused instead of read. Callers read, stat and decode from this one descriptor.
#pragma once

#include <filesystem>

#include "core/fs_util.h"
#include "core/result.h"

namespace tova::automation {

struct AcceptedFileError {
  enum class Kind {
    Open,    // the open failed (`code` is its errno; ELOOP for a link at the path)
    Status,  // the descriptor's status could not be read (`code`)
    Moved,   // the descriptor names another path than the accepted one
  };
  Kind kind = Kind::Open;
  int code = 0;
};

// `accepted` is the canonical path the policy gave back. The descriptor and its status.
Result<OpenedFile, AcceptedFileError> open_accepted_file(const std::filesystem::path& accepted);

}  // namespace tova::automation
