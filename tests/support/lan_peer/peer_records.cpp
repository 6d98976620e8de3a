#include "peer_records.h"

#include <fstream>
#include <variant>

#include "core/base64.h"
#include "core/json_record.h"

namespace tova::lan_peer {

const json::Record<ScriptedAnswer>& describe(json::Tag<ScriptedAnswer>) {
  static const auto& r = json::describe_record<ScriptedAnswer>("ScriptedAnswer", [](auto& r) {
    r.field("kind", &ScriptedAnswer::kind).omit_empty();
    r.field("data", &ScriptedAnswer::data).omit_empty();
    r.field("response", &ScriptedAnswer::response).required();
    r.unknown_keys(json::UnknownKeys::Refuse);
  });
  return r;
}

const json::Record<LoggedRequest>& describe(json::Tag<LoggedRequest>) {
  static const auto& r = json::describe_record<LoggedRequest>("LoggedRequest", [](auto& r) {
    r.field("request", &LoggedRequest::request).required();
    r.field("attachment", &LoggedRequest::attachment).omit_empty();
    r.field("from", &LoggedRequest::from).required();
    r.unknown_keys(json::UnknownKeys::Refuse);
  });
  return r;
}

Result<ScriptedAnswers> ScriptedAnswers::load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return err("cannot read the answers file " + path);
  ScriptedAnswers answers;
  std::optional<std::size_t> fallback;
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const std::string where = path + " line " + std::to_string(number) + ": ";
    auto answer = json::decode_text<ScriptedAnswer>(line, {json::DuplicateKeys::Refuse, 128});
    if (!answer) return err(where + answer.error());
    if (!answer->data.empty()) {
      auto data = base64::decode(answer->data);
      if (!data) return err(where + "data: " + data.error());
      if (!answer->response.file_reply) return err(where + "data needs a response with a fileReply");
      answer->response.file_reply->data = std::move(*data);
    }
    for (const ScriptedAnswer& earlier : answers.answers_)
      if (earlier.kind == answer->kind)
        return err(where + (answer->kind ? "a second answer for " + *answer->kind : "a second answer without a kind"));
    if (!answer->kind) fallback = answers.answers_.size();
    answers.answers_.push_back(std::move(*answer));
  }
  if (!fallback) return err(path + ": no answer without a kind, for the kinds it does not name");
  answers.fallback_ = *fallback;
  return answers;
}

const lan_sync::Response& ScriptedAnswers::answer_for(std::string_view kind) const {
  for (const ScriptedAnswer& answer : answers_)
    if (answer.kind == kind) return answer.response;
  return answers_[fallback_].response;
}

LoggedRequest log_entry_for(const lan_sync::Request& request, std::string from) {
  LoggedRequest entry{request, {}, std::move(from)};
  if (const auto* write = std::get_if<lan_sync::Request::FileWrite>(&request.message))
    entry.attachment = base64::encode(std::span<const std::uint8_t>(write->data));
  return entry;
}

}  // namespace tova::lan_peer
