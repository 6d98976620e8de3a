// A process id that names no running process: a child that ended and was reaped, for the sweeps
// that remove what ended writers left.
#pragma once

namespace tova::testing {

long ended_process_id();

}  // namespace tova::testing
