// The library tools' dispatcher: the one entry the tool executor calls for the 24 tools that read
// or change the user's library, with the read side of the storage lock already held.
#pragma once

#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace tova {
class Storage;
}

namespace tova::automation {

struct Config;

// The tool's JSON result, or its error text (an executor's StorageError as its display text,
// the dispatcher's own checks as plain texts). "Unknown workspace tool" for a name it does not
// serve. Runs on the calling thread, under the write context the executor installed.
Result<json::Value> call_workspace_tool(Storage& storage, const Config& settings, std::string_view tool,
                                        const json::Value& arguments);

}  // namespace tova::automation
