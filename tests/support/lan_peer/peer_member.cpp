#include "peer_member.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <variant>

#include "core/json_record.h"
#include "lan_sync/hub/request_client.h"

namespace tova::lan_peer {

const json::Record<MemberState>& describe(json::Tag<MemberState>) {
  static const auto& r = json::describe_record<MemberState>("MemberState", [](auto& r) {
    r.field("peerId", &MemberState::peer_id);
    r.field("hostPeerId", &MemberState::host_peer_id);
    r.field("sequence", &MemberState::sequence);
    r.field("cursor", &MemberState::cursor);
    r.field("changesMade", &MemberState::changes_made);
    r.field("liveRevision", &MemberState::live_revision);
    r.field("liveCursor", &MemberState::live_cursor);
    r.field("scope", &MemberState::scope);
    r.field("peers", &MemberState::peers);
    r.field("lastExchange", &MemberState::last_exchange);
    r.unknown_keys(json::UnknownKeys::Refuse);
  });
  return r;
}

const json::Record<MemberAnswerLine>& describe(json::Tag<MemberAnswerLine>) {
  static const auto& r = json::describe_record<MemberAnswerLine>("MemberAnswerLine", [](auto& r) {
    r.field("step", &MemberAnswerLine::step);
    r.field("error", &MemberAnswerLine::error);
    r.field("cursor", &MemberAnswerLine::cursor).omit_empty();
    r.field("sequence", &MemberAnswerLine::sequence).omit_empty();
    r.field("events", &MemberAnswerLine::events);
    r.field("eventKeys", &MemberAnswerLine::event_keys);
    r.field("oneTimeKeys", &MemberAnswerLine::one_time_keys).omit_empty();
    r.field("peers", &MemberAnswerLine::peers);
    r.field("peerId", &MemberAnswerLine::peer_id).omit_empty();
    r.field("hostPeerId", &MemberAnswerLine::host_peer_id).omit_empty();
    r.field("paused", &MemberAnswerLine::paused).omit_empty();
    r.field("cancelled", &MemberAnswerLine::cancelled).omit_empty();
    r.field("receipts", &MemberAnswerLine::receipts).omit_empty();
    r.field("liveTexts", &MemberAnswerLine::live_texts).omit_empty();
    r.field("liveTextValues", &MemberAnswerLine::live_text_values).omit_empty();
    r.field("accepted", &MemberAnswerLine::accepted).omit_empty();
    r.field("open", &MemberAnswerLine::open).omit_empty();
    r.field("closed", &MemberAnswerLine::closed).omit_empty();
    r.field("bytes", &MemberAnswerLine::bytes).omit_empty();
    r.field("greeted", &MemberAnswerLine::greeted).omit_empty();
  });
  return r;
}

namespace {

using lan_sync::Request;
using lan_sync::Response;

// A step line: its name and its `key=value` words.
struct ScriptStep {
  std::string name;
  std::map<std::string, std::string, std::less<>> values;
};

Result<ScriptStep> parse_script_step(const std::string& line) {
  std::istringstream words(line);
  ScriptStep step;
  words >> step.name;
  std::string word;
  while (words >> word) {
    const auto equals = word.find('=');
    if (equals == std::string::npos || equals == 0) return err("expected key=value, got '" + word + "'");
    if (!step.values.emplace(word.substr(0, equals), word.substr(equals + 1)).second)
      return err("'" + word.substr(0, equals) + "' is given twice");
  }
  return step;
}

// The keys each step takes: a misspelt one must fail before anything is sent, not pass silently
// as the default.
Status<> check_step_keys(const ScriptStep& step) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> keys = {
      {"join", {"name"}},
      {"join_approved", {"name"}},
      {"resume_join", {"name", "device", "peer"}},
      {"heartbeat", {"peer"}},
      {"leave", {"peer"}},
      {"exchange", {"new", "key", "created", "kind", "sequence", "cursor", "origin", "peer", "partial"}},
      {"repeat", {}},
      {"file_control", {"key", "paused", "cancelled", "peer", "count"}},
      {"live_text", {"text", "targets", "revision", "peer"}},
      {"transfer", {"id", "targets", "text", "created", "origin", "peer"}},
      {"file_status", {"key", "peer"}},
      {"live_poll", {"cursor"}},
      {"silent", {"count", "closed", "greeted", "from"}},
  };
  const auto known = keys.find(step.name);
  if (known == keys.end()) return err("unknown step '" + step.name + "'");
  for (const auto& [key, value] : step.values)
    if (std::find(known->second.begin(), known->second.end(), key) == known->second.end())
      return err("'" + step.name + "' takes no '" + key + "'");
  return ok_status();
}

// Typed reads of a step's values, each with the default a step gives it.
class StepValues {
 public:
  explicit StepValues(const ScriptStep& step) : step_(step) {}

  std::optional<std::string> text(std::string_view key) {
    auto it = step_.values.find(key);
    if (it == step_.values.end()) return std::nullopt;
    return it->second;
  }
  std::string text_or(std::string_view key, std::string fallback) { return text(key).value_or(std::move(fallback)); }
  Result<std::uint64_t> number_or(std::string_view key, std::uint64_t fallback) {
    auto value = text(key);
    if (!value) return fallback;
    try {
      std::size_t end = 0;
      const unsigned long long n = std::stoull(*value, &end);
      if (end != value->size() || value->starts_with('-')) throw std::invalid_argument(*value);
      return static_cast<std::uint64_t>(n);
    } catch (const std::exception&) {
      return err(std::string(key) + " must be a number, got '" + *value + "'");
    }
  }
  Result<bool> flag_or(std::string_view key, bool fallback) {
    auto value = text(key);
    if (!value) return fallback;
    if (*value == "true") return true;
    if (*value == "false") return false;
    return err(std::string(key) + " must be true or false, got '" + *value + "'");
  }

 private:
  const ScriptStep& step_;
};

Result<MemberState> load_member_state(const std::string& path) {
  std::ifstream in(path);
  if (!in) return MemberState{};
  const std::string text(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return MemberState{};
  auto state = json::decode_text<MemberState>(text, {json::DuplicateKeys::Refuse, 128});
  if (!state) return err("the state file " + path + ": " + state.error());
  return state;
}

Status<> save_member_state(const std::string& path, const MemberState& state) {
  // Renamed into place, so a script reading it never sees half a file.
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << json::encode_text(state) << '\n';
    if (!out.flush()) return err("cannot write " + partial);
  }
  if (std::rename(partial.c_str(), path.c_str()) != 0)
    return err("cannot rename " + partial + ": " + std::strerror(errno));
  return ok_status();
}

// "host" is the room's host, "self" (or nothing) this member; anything else is taken as written.
std::string resolve_peer(const MemberState& state, const std::optional<std::string>& given) {
  if (!given || *given == "self") return state.peer_id;
  if (*given == "host") return state.host_peer_id;
  return *given;
}

// A new paste_text change of exactly 64 bytes of text.
lan_sync::SyncChange new_text_change(std::string key, bool created, std::uint64_t number) {
  lan_sync::SyncChange change;
  change.key = std::move(key);
  change.record_kind = lan_sync::SyncRecordKind::PasteText;
  change.created = created;
  change.timestamp = static_cast<std::int64_t>(1766200000000 + number);
  std::string text = "rig text " + std::to_string(number) + " ";
  text.resize(64, 'x');
  change.text = std::move(text);
  change.favorite = false;
  return change;
}

MemberAnswerLine answer_line(std::string step, const Result<Response>& answer) {
  MemberAnswerLine line;
  line.step = std::move(step);
  if (!answer) {
    line.error = answer.error();
    return line;
  }
  line.error = answer->error;
  // An error answer carries no view of the room worth showing.
  if (line.error) return line;
  line.cursor = answer->cursor;
  line.events = answer->events.size();
  for (const auto& event : answer->events) {
    line.event_keys.push_back(event.change.key);
    if (event.one_time) line.one_time_keys.push_back(event.change.key);
  }
  for (const auto& peer : answer->peers) line.peers.push_back(peer.name);
  line.peer_id = answer->peer_id;
  line.host_peer_id = answer->coordinator_peer_id;
  if (answer->file_reply) {
    line.paused = answer->file_reply->paused;
    line.cancelled = answer->file_reply->cancelled;
    line.receipts = answer->file_reply->receipts.size();
  }
  line.live_texts = answer->live_texts.size();
  for (const auto& live : answer->live_texts) line.live_text_values.push_back(live.text);
  return line;
}

bool accepted(const Result<Response>& answer) { return answer && !answer->error; }

// The room's view from an accepted answer: what a later approved join offers back.
void remember_room(MemberState& state, const Response& answer) {
  state.scope = answer.scope;
  state.peers = answer.peers;
}

struct SilentOutcome {
  std::uint64_t open = 0;
  std::uint64_t closed = 0;
  std::uint64_t bytes = 0;
  std::uint64_t greeted = 0;
  std::optional<std::string> error;
};

// Opens `count` connections that never send, then waits (5 s at most) until `expect_closed` of
// them were closed by the host and `expect_greeted` of the open ones heard from it (a served
// connection does), counting the bytes the host wrote on those it closed.
SilentOutcome run_silent_connections(const lan_sync::SyncPeerAddress& host, std::uint64_t count,
                                     std::uint64_t expect_closed, std::uint64_t expect_greeted,
                                     const std::optional<std::string>& from) {
  SilentOutcome outcome;
  sockaddr_storage to{};
  const socklen_t to_length = lan_sync::to_sockaddr(host, to);
  std::vector<int> sockets;
  for (std::uint64_t i = 0; i < count; ++i) {
    const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      outcome.error = std::string("socket: ") + std::strerror(errno);
      break;
    }
    if (from) {
      auto source = lan_sync::parse_sync_peer_address(*from + ":0");
      sockaddr_storage bind_to{};
      const socklen_t bind_length = source ? lan_sync::to_sockaddr(*source, bind_to) : 0;
      if (!source || ::bind(fd, reinterpret_cast<const sockaddr*>(&bind_to), bind_length) != 0) {
        outcome.error = "cannot bind to " + *from + (source ? std::string(": ") + std::strerror(errno) : "");
        ::close(fd);
        break;
      }
    }
    // A connect that gets no answer gives up within the step's bound.
    const timeval bound{5, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), to_length) != 0) {
      outcome.error = std::string("connect: ") + std::strerror(errno);
      ::close(fd);
      break;
    }
    sockets.push_back(fd);
  }
  std::vector<bool> open(sockets.size(), true);
  // A served connection may hear from the host first; only what the closed ones heard counts.
  std::vector<std::uint64_t> heard(sockets.size(), 0);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // A last pass without waiting follows the wait, so a late close is seen too.
  for (bool last = false;;) {
    std::vector<pollfd> waiting;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      if (!open[i]) continue;
      waiting.push_back(pollfd{sockets[i], POLLIN, 0});
      index.push_back(i);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    const int timeout = last || left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 100));
    if (!waiting.empty()) (void)::poll(waiting.data(), waiting.size(), timeout);
    for (std::size_t w = 0; w < waiting.size(); ++w) {
      if (waiting[w].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(waiting[w].fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        heard[index[w]] += static_cast<std::uint64_t>(n);
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        open[index[w]] = false;
        ++outcome.closed;
      }
    }
    if (last) break;
    std::uint64_t greeted = 0;
    for (std::size_t i = 0; i < sockets.size(); ++i)
      if (open[i] && heard[i] > 0) ++greeted;
    if ((outcome.closed >= expect_closed && greeted >= expect_greeted) || std::chrono::steady_clock::now() >= give_up)
      last = true;
  }
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    if (open[i]) ++outcome.open;
    if (!open[i]) outcome.bytes += heard[i];
    if (open[i] && heard[i] > 0) ++outcome.greeted;
    ::close(sockets[i]);
  }
  return outcome;
}

class MemberScript {
 public:
  MemberScript(const MemberTarget& target, MemberState& state) : target_(target), state_(state) {}

  // The answer line of one step, or why the step cannot be run.
  Result<MemberAnswerLine> run(const ScriptStep& step) {
    TOVA_CHECK(check_step_keys(step));
    StepValues values(step);
    return dispatch(step.name, values);
  }

 private:
  Result<Response> send(const Request& request) {
    return lan_sync::send_sync_request(target_.host, target_.group_key, request);
  }

  Result<MemberAnswerLine> dispatch(const std::string& name, StepValues& values) {
    if (name == "join") return join(values);
    if (name == "join_approved") return join_approved(values);
    if (name == "resume_join") return resume_join(values);
    if (name == "heartbeat") return simple(name, Request{Request::Heartbeat{resolve_peer(state_, values.text("peer"))}});
    if (name == "leave") return simple(name, Request{Request::Leave{resolve_peer(state_, values.text("peer"))}});
    if (name == "exchange") return exchange(values);
    if (name == "repeat") return repeat();
    if (name == "file_control") return file_control(values);
    if (name == "live_text") return live_text(values);
    if (name == "transfer") return transfer(values);
    if (name == "file_status") {
      auto key = values.text("key");
      if (!key) return err("file_status needs key=");
      return simple(name, Request{Request::FileStatus{resolve_peer(state_, values.text("peer")), *key}});
    }
    if (name == "live_poll") return live_poll(values);
    if (name == "silent") return silent(values);
    return err("unknown step '" + name + "'");
  }

  Result<MemberAnswerLine> simple(const std::string& name, const Request& request) {
    auto answer = send(request);
    if (accepted(answer)) remember_room(state_, *answer);
    return answer_line(name, answer);
  }

  Result<MemberAnswerLine> take_join(const std::string& name, const Request& request) {
    auto answer = send(request);
    if (accepted(answer)) {
      MemberState joined;
      joined.peer_id = answer->peer_id;
      joined.host_peer_id = answer->coordinator_peer_id;
      joined.cursor = answer->cursor;
      remember_room(joined, *answer);
      state_ = std::move(joined);
    }
    return answer_line(name, answer);
  }

  Result<MemberAnswerLine> join(StepValues& values) {
    auto name = values.text("name");
    if (!name) return err("join needs name=");
    return take_join("join", Request{Request::Join{*name}});
  }

  // Offers back the room's switches and members as this state last saw them.
  Result<MemberAnswerLine> join_approved(StepValues& values) {
    auto name = values.text("name");
    if (!name) return err("join_approved needs name=");
    return take_join("join_approved", Request{Request::JoinApproved{*name, state_.scope, state_.peers}});
  }

  Result<MemberAnswerLine> resume_join(StepValues& values) {
    auto name = values.text("name");
    auto device = values.text("device");
    if (!name || !device) return err("resume_join needs name= and device=");
    const std::string peer = resolve_peer(state_, values.text("peer"));
    return take_join("resume_join", Request{Request::ResumeJoin{*name, *device, peer, {}}});
  }

  Result<MemberAnswerLine> exchange(StepValues& values) {
    TOVA_TRY(const std::uint64_t count, values.number_or("new", 0));
    TOVA_TRY(const std::uint64_t sequence, values.number_or("sequence", state_.sequence + 1));
    TOVA_TRY(const std::uint64_t cursor, values.number_or("cursor", state_.cursor));
    TOVA_TRY(const bool created, values.flag_or("created", true));
    TOVA_TRY(const bool partial, values.flag_or("partial", false));
    const std::string peer = resolve_peer(state_, values.text("peer"));
    const std::string origin = resolve_peer(state_, values.text("origin"));
    const std::optional<std::string> key = values.text("key");
    const std::optional<std::string> kind_name = values.text("kind");
    lan_sync::SyncRecordKind kind = lan_sync::SyncRecordKind::PasteText;
    if (kind_name) {
      auto read = json::decode_text<lan_sync::SyncRecordKind>("\"" + *kind_name + "\"");
      if (!read) return err("kind= is not a record kind: " + *kind_name);
      kind = *read;
    }

    // `new` fresh records of this member's origin, then the one change `key` names, if any.
    std::vector<lan_sync::SyncChange> changes;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t number = ++state_.changes_made;
      changes.push_back(new_text_change(origin + ":rig-" + std::to_string(number), true, number));
    }
    if (key) {
      changes.push_back(new_text_change(*key, created, ++state_.changes_made));
      changes.back().record_kind = kind;
    } else if (kind_name || !created) {
      return err("kind= and created= go with key=");
    }
    Request request = partial ? Request{Request::ExchangePartial{peer, sequence, cursor, std::move(changes)}}
                              : Request{Request::Exchange{peer, sequence, cursor, std::move(changes), {}, {}}};
    state_.last_exchange = request;
    return send_exchange("exchange", request, sequence);
  }

  Result<MemberAnswerLine> repeat() {
    if (!state_.last_exchange) return err("repeat needs an earlier exchange");
    const Request request = *state_.last_exchange;
    std::uint64_t sequence = 0;
    if (const auto* full = std::get_if<Request::Exchange>(&request.message)) sequence = full->sequence;
    if (const auto* partial = std::get_if<Request::ExchangePartial>(&request.message)) sequence = partial->sequence;
    return send_exchange("repeat", request, sequence);
  }

  Result<MemberAnswerLine> send_exchange(const std::string& name, const Request& request, std::uint64_t sequence) {
    auto answer = send(request);
    if (accepted(answer) && answer->peer_id == state_.peer_id) {
      state_.sequence = sequence;
      state_.cursor = answer->cursor;
      remember_room(state_, *answer);
    }
    MemberAnswerLine line = answer_line(name, answer);
    line.sequence = sequence;
    return line;
  }

  // With count=N, N controls keyed KEY-1 .. KEY-N, one request each: the first refusal stops
  // them, and the line is that answer's (or the last one's) with how many were accepted.
  Result<MemberAnswerLine> file_control(StepValues& values) {
    auto key = values.text("key");
    if (!key) return err("file_control needs key=");
    TOVA_TRY(const bool paused, values.flag_or("paused", false));
    TOVA_TRY(const bool cancelled, values.flag_or("cancelled", false));
    TOVA_TRY(const std::uint64_t count, values.number_or("count", 0));
    const std::string peer = resolve_peer(state_, values.text("peer"));
    if (count == 0) return simple("file_control", Request{Request::FileControl{peer, *key, paused, cancelled}});
    Result<Response> answer = err(std::string("no request sent"));
    std::uint64_t accepted_count = 0;
    for (std::uint64_t i = 1; i <= count; ++i) {
      answer = send(Request{Request::FileControl{peer, *key + "-" + std::to_string(i), paused, cancelled}});
      if (!accepted(answer)) break;
      ++accepted_count;
    }
    MemberAnswerLine line = answer_line("file_control", answer);
    line.accepted = accepted_count;
    return line;
  }

  // The peer ids (comma separated, each resolved) of a targets= value.
  std::vector<std::string> peer_list(const std::string& listed) const {
    std::vector<std::string> targets;
    std::istringstream ids(listed);
    for (std::string id; std::getline(ids, id, ',');)
      if (!id.empty()) targets.push_back(resolve_peer(state_, id));
    return targets;
  }

  // One paste_text record under the transfer key ORIGIN:transfer-ID to the listed targets (none
  // when targets= is empty). Its text and time follow from the id and text= alone, so the same
  // step again is a resend of the same content.
  Result<MemberAnswerLine> transfer(StepValues& values) {
    auto id = values.text("id");
    auto listed = values.text("targets");
    if (!id || !listed) return err("transfer needs id= and targets=");
    TOVA_TRY(const bool created, values.flag_or("created", true));
    const std::string peer = resolve_peer(state_, values.text("peer"));
    // The key is the sender's unless origin= names another prefix.
    const std::string origin = values.text("origin") ? resolve_peer(state_, values.text("origin")) : peer;
    lan_sync::SyncChange change = new_text_change(origin + ":transfer-" + *id, created, 0);
    change.text = values.text_or("text", "rig transfer " + *id);
    return simple("transfer", Request{Request::Transfer{peer, peer_list(*listed), std::move(change)}});
  }

  // To every other member the state knows, unless targets= lists peer ids (comma separated).
  Result<MemberAnswerLine> live_text(StepValues& values) {
    const std::string text = values.text_or("text", "");
    std::vector<std::string> targets;
    if (auto listed = values.text("targets")) {
      targets = peer_list(*listed);
    } else {
      for (const auto& peer : state_.peers)
        if (peer.id != state_.peer_id) targets.push_back(peer.id);
    }
    TOVA_TRY(const std::uint64_t revision, values.number_or("revision", state_.live_revision + 1));
    state_.live_revision = revision;
    const std::string peer = resolve_peer(state_, values.text("peer"));
    return simple("live_text", Request{Request::LiveTextUpdate{peer, revision, std::move(targets), text}});
  }

  Result<MemberAnswerLine> live_poll(StepValues& values) {
    TOVA_TRY(const std::uint64_t cursor, values.number_or("cursor", state_.live_cursor));
    auto answer = send(Request{Request::LiveTextPoll{state_.peer_id, cursor}});
    if (accepted(answer) && answer->live_cursor) state_.live_cursor = *answer->live_cursor;
    return answer_line("live_poll", answer);
  }

  Result<MemberAnswerLine> silent(StepValues& values) {
    TOVA_TRY(const std::uint64_t count, values.number_or("count", 1));
    TOVA_TRY(const std::uint64_t expect_closed, values.number_or("closed", count));
    TOVA_TRY(const std::uint64_t expect_greeted, values.number_or("greeted", 0));
    if (count == 0 || count > 256) return err("count= must be 1 to 256");
    const SilentOutcome outcome = run_silent_connections(target_.host, count, expect_closed, expect_greeted, values.text("from"));
    MemberAnswerLine line;
    line.step = "silent";
    line.error = outcome.error;
    line.open = outcome.open;
    line.closed = outcome.closed;
    line.bytes = outcome.bytes;
    line.greeted = outcome.greeted;
    return line;
  }

  const MemberTarget& target_;
  MemberState& state_;
};

}  // namespace

Status<> run_member_script(const MemberTarget& target, const std::string& state_path, std::istream& script) {
  TOVA_TRY(MemberState state, load_member_state(state_path));
  MemberScript member(target, state);
  std::string text;
  for (std::size_t number = 1; std::getline(script, text); ++number) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos || text[first] == '#') continue;
    const std::string where = "script line " + std::to_string(number) + ": ";
    auto step = parse_script_step(text);
    if (!step) return err(where + step.error());
    auto line = member.run(*step);
    if (!line) return err(where + line.error());
    std::printf("%s\n", json::encode_text(*line).c_str());
    std::fflush(stdout);
    TOVA_CHECK(save_member_state(state_path, state));
  }
  return ok_status();
}

}  // namespace tova::lan_peer
