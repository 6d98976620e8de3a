// The files of a serving peer: its scripted answers (one JSON object a line) and its log of the
// requests it was sent (one JSON object a line, flushed as each request arrives).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "lan_sync/model/request.h"
#include "lan_sync/model/response.h"

namespace tova::lan_peer {

// {"kind":"file_read","data":"AAEC","response":{...}}: the answer to requests of `kind`, or,
// without a kind, to every kind that has no answer of its own. `data` (base64) becomes the file
// reply's data, so it needs a response with a file reply.
struct ScriptedAnswer {
  std::optional<std::string> kind;
  std::string data;
  lan_sync::Response response;
};
const json::Record<ScriptedAnswer>& describe(json::Tag<ScriptedAnswer>);

class ScriptedAnswers {
 public:
  // Every line but blank ones is one answer; exactly one has no kind and no kind repeats. A
  // failure names the line.
  static Result<ScriptedAnswers> load(const std::string& path);
  const lan_sync::Response& answer_for(std::string_view kind) const;

 private:
  std::vector<ScriptedAnswer> answers_;
  std::size_t fallback_ = 0;
};

// {"request":{...},"attachment":"...","from":"192.168.77.1:40000"}: the request as its writer
// writes it, a `file_write`'s data in base64 (left out when empty) and the sender's address.
struct LoggedRequest {
  lan_sync::Request request;
  std::string attachment;
  std::string from;
};
const json::Record<LoggedRequest>& describe(json::Tag<LoggedRequest>);

LoggedRequest log_entry_for(const lan_sync::Request& request, std::string from);

}  // namespace tova::lan_peer
