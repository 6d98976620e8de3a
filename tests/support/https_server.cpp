/*
 * Starts a Python helper as a child process and talks to it over one socket pair, with one JSON
 * line for each command and one for its answer. Both server classes begin the same way: spawn
 * launches the script, hello reads its first line for the port, and the public object then takes
 * over the process. Later calls go through command, which writes a line and waits for the reply.
 * Calls on one object must not overlap, because they share the socket and the read buffer.
 * Destroying the object ends the child's input and reaps it.
 */
#include "support/https_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/json.h"

// POSIX leaves this declaration to the program; spawn passes it on so that the child inherits the
// environment.
extern char** environ;

namespace tova::testing {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// One https_server.py process and its control line: a socket pair as its standard input and
// output, so a write to a process that died fails instead of raising SIGPIPE.
class LoopbackHttpsServer::Process {
 public:
  static std::unique_ptr<Process> spawn(const std::vector<std::string>& args, std::string& error) {
    int pair[2];
    // Close-on-exec keeps both original descriptors out of the child; the dup2 copies on 0 and 1
    // do not carry the flag. If the child inherited pair[0], it would hold the parent's end open
    // itself and could miss the end of its input.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      error = "socketpair failed";
      return nullptr;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
    ::posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
    // Built one by one: GCC 12 warns, wrongly, about a list of temporaries here.
    std::vector<std::string> argv;
    argv.emplace_back("/usr/bin/python3");
    argv.push_back(std::string(TOVALINE_SOURCE_DIR) + "/tests/support/https_server.py");
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers go into the strings of argv, so argv must not change until posix_spawn has
    // returned.
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    if (rc != 0) {
      ::close(pair[0]);
      error = "cannot start /usr/bin/python3";
      return nullptr;
    }
    // The constructor is private, so std::make_unique cannot call it. From here on the destructor
    // is responsible for both the child and the socket.
    auto process = std::unique_ptr<Process>(new Process());
    process->pid_ = pid;
    process->fd_ = pair[0];
    return process;
  }

  // Ends the child's input, then polls for its exit for about 3 s (300 rounds of 10 ms) before
  // killing it. Either way waitpid collects it, so no zombie stays behind. The socket is closed
  // last, so the child can still write while it shuts down.
  ~Process() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);  // the end of its input stops it
    if (pid_ > 0) {
      bool gone = false;
      for (int i = 0; i < 300 && !gone; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) gone = true;
        else std::this_thread::sleep_for(milliseconds(10));
      }
      if (!gone) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // The next line within `limit`, without its line feed.
  std::optional<std::string> read_line(milliseconds limit) {
    // One deadline covers the whole line, however many reads it takes.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The buffer is searched before the socket is polled, since one read may bring several
      // lines; what follows the line feed stays for the next call.
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      // After a time-out the loop goes round once more and ends at the deadline check above.
      if (ready <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the child closed its end; an unfinished line left in the buffer is not
      // returned.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Sends one command and gives its answer when it says "ok".
  std::optional<json::Value> command(const json::Value& request) {
    std::string line = json::to_compact(request) + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
      // A stream socket may take part of the line, hence the loop. MSG_NOSIGNAL turns a write to a
      // dead child into an error return.
      const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      sent += static_cast<std::size_t>(n);
    }
    auto reply = read_line(milliseconds(10000));
    if (!reply) return std::nullopt;
    auto parsed = json::parse(*reply);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json::Value* ok = parsed->get("ok");
    // A missing "ok", one that is not a boolean, and false all count as refusal, so callers see
    // one kind of failure.
    if (!ok || !ok->is_bool() || !ok->as_bool()) return std::nullopt;
    return std::move(parsed).value();
  }

  // The first line, {"port": N, ...}.
  std::optional<json::Value> hello(std::string& error) {
    auto line = read_line(milliseconds(20000));
    if (!line) {
      error = "https_server.py did not report its port";
      return std::nullopt;
    }
    auto parsed = json::parse(*line);
    const json::Value* port = parsed ? parsed->get("port") : nullptr;
    // The range check lets both start functions narrow the port to 16 bits without loss and read
    // "port" without testing for null.
    if (!port || !port->is_uint() || port->as_uint() == 0 || port->as_uint() > 65535) {
      error = "https_server.py said: " + *line;
      return std::nullopt;
    }
    return std::move(parsed).value();
  }

 private:
  Process() = default;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

namespace {

std::optional<std::string> https_log_text(const json::Value& entry, std::string_view key) {
  const json::Value* v = entry.get(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// Sends just the fields that differ from their defaults, so a default HttpsBehaviour becomes an
// empty object. Some keys differ from the field names (extra, stall_ms, head_delay_ms) and must
// match what the script reads. redirect_status travels only together with location.
json::Value https_behaviour_json(const HttpsBehaviour& b) {
  json::Object o;
  if (b.times) o.set("times", *b.times);
  if (b.head_delay) o.set("head_delay_ms", static_cast<long long>(b.head_delay->count()));
  if (b.status) o.set("status", *b.status);
  if (b.redirect_hops) o.set("redirect_hops", *b.redirect_hops);
  if (b.location) {
    o.set("location", *b.location);
    o.set("redirect_status", b.redirect_status);
  }
  if (b.content_range) o.set("content_range", *b.content_range);
  if (b.ignore_range) o.set("ignore_range", true);
  if (b.extra_bytes) o.set("extra", static_cast<unsigned long long>(b.extra_bytes));
  if (!b.announce_length) o.set("announce_length", false);
  if (b.declared_length) o.set("declared_length", static_cast<unsigned long long>(*b.declared_length));
  if (b.chunked) o.set("chunked", true);
  if (b.file_status) o.set("file_status", *b.file_status);
  if (b.cut_after) o.set("cut_after", static_cast<unsigned long long>(*b.cut_after));
  if (b.stall_after) o.set("stall_after", static_cast<unsigned long long>(*b.stall_after));
  if (b.stall_for) o.set("stall_ms", static_cast<long long>(b.stall_for->count()));
  if (b.piece_size) o.set("piece_size", static_cast<unsigned long long>(*b.piece_size));
  if (b.piece_delay.count() > 0) o.set("piece_delay_ms", static_cast<long long>(b.piece_delay.count()));
  return o;
}

// Serves both the HTTPS server and the proxy. An empty result can mean no requests yet or no
// usable answer; callers cannot tell these apart.
std::vector<json::Value> https_log_of(LoopbackHttpsServer::Process* process) {
  if (!process) return {};
  auto reply = process->command(json::Object{{"op", "log"}});
  const json::Value* log = reply ? reply->get("log") : nullptr;
  if (!log || !log->is_array()) return {};
  return log->as_array();
}

}  // namespace

std::unique_ptr<LoopbackHttpsServer> LoopbackHttpsServer::start(const fs::path& root, const fs::path& certificates,
                                                                std::string& error) {
  auto process = Process::spawn({"--mode", "https", "--root", fs::absolute(root).string(), "--certs",
                                 fs::absolute(certificates).string()},
                                error);
  if (!process) return nullptr;
  // On this and the later failures the local unique_ptr destroys the process, which stops the
  // child.
  auto hello = process->hello(error);
  if (!hello) return nullptr;
  const json::Value* ca = hello->get("ca_file");
  if (!ca || !ca->is_string()) {
    error = "https_server.py gave no CA file";
    return nullptr;
  }
  std::unique_ptr<LoopbackHttpsServer> server(new LoopbackHttpsServer());
  server->port_ = static_cast<std::uint16_t>(hello->get("port")->as_uint());
  server->ca_file_ = ca->as_string();
  server->process_ = std::move(process);
  return server;
}

// Defaulted here because unique_ptr needs the complete Process type to delete it, and the header
// only declares that class.
LoopbackHttpsServer::~LoopbackHttpsServer() = default;

std::string LoopbackHttpsServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

bool LoopbackHttpsServer::script(const std::string& path, const HttpsBehaviour& behaviour) {
  return process_->command(json::Object{{"op", "script"}, {"path", path}, {"behaviour", https_behaviour_json(behaviour)}})
      .has_value();
}

bool LoopbackHttpsServer::clear_scripts() { return process_->command(json::Object{{"op", "clear_scripts"}}).has_value(); }

bool LoopbackHttpsServer::clear_log() { return process_->command(json::Object{{"op", "clear_log"}}).has_value(); }

std::vector<HttpsRequestLog> LoopbackHttpsServer::requests() {
  std::vector<HttpsRequestLog> out;
  for (const json::Value& entry : https_log_of(process_.get())) {
    HttpsRequestLog r;
    r.method = https_log_text(entry, "method").value_or("");
    r.path = https_log_text(entry, "path").value_or("");
    // Stays empty when the entry has no "range" string, which keeps a request without the header
    // distinct from one with an empty value.
    r.range = https_log_text(entry, "range");
    if (const json::Value* headers = entry.get("headers"); headers && headers->is_array()) {
      for (const json::Value& h : headers->as_array()) {
        if (!h.is_array() || h.as_array().size() != 2 || !h.as_array()[0].is_string() || !h.as_array()[1].is_string())
          continue;
        r.headers.emplace_back(h.as_array()[0].as_string(), h.as_array()[1].as_string());
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Asks at least once, even with a zero limit, and fetches the whole log each time. A count of 0
// succeeds at once. If the server has died, the log reads as empty and the wait ends with false
// after the limit.
bool LoopbackHttpsServer::wait_for_requests(std::size_t count, milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (requests().size() >= count) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

std::unique_ptr<LoopbackConnectProxy> LoopbackConnectProxy::start(std::string& error) {
  // The same script in proxy mode; it takes no folders, and its first line needs only a valid
  // port.
  auto process = LoopbackHttpsServer::Process::spawn({"--mode", "proxy"}, error);
  if (!process) return nullptr;
  auto hello = process->hello(error);
  if (!hello) return nullptr;
  std::unique_ptr<LoopbackConnectProxy> proxy(new LoopbackConnectProxy());
  proxy->port_ = static_cast<std::uint16_t>(hello->get("port")->as_uint());
  proxy->process_ = std::move(process);
  return proxy;
}

LoopbackConnectProxy::~LoopbackConnectProxy() = default;

std::string LoopbackConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<ProxyRequestLog> LoopbackConnectProxy::requests() {
  std::vector<ProxyRequestLog> out;
  for (const json::Value& entry : https_log_of(process_.get()))
    out.push_back({https_log_text(entry, "method").value_or(""), https_log_text(entry, "target").value_or("")});
  return out;
}

}  // namespace tova::testing
