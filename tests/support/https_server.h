// Loopback stand-ins for the Internet in tests: an HTTPS file server with a throw-away certificate
// authority, and a plain HTTP proxy that tunnels CONNECT requests. Both are
// tests/support/https_server.py run by /usr/bin/python3 and driven over its standard input and
// output; each object owns one process and stops it when it goes.
//
// The HTTPS server:
//   - listens on 127.0.0.1 at a port of the system's choice: origin() is "https://127.0.0.1:<port>";
//   - its certificate (for IP 127.0.0.1 and DNS localhost) is signed by a CA that `openssl req`
//     makes in the certificate folder given to start(); a folder that already holds them is reused,
//     so two servers started with the same folder trust the same ca_file() (give that path to the
//     client as its CA bundle);
//   - answers GET for each file under the root folder at its relative path ("/a/b.bin" is
//     <root>/a/b.bin), 404 when there is none; "Range: bytes=N-" or "bytes=N-M" gets 206 with
//     Content-Range "bytes N-M/<size>", a start at or past the end 416;
//   - keeps connections alive (HTTP/1.1 with Content-Length) unless a behaviour closes them;
//   - logs every request as it arrives (before it is answered, so a request left hanging is in the
//     log too): requests() and wait_for_requests().
//
// Misbehaviour is scripted per path with script(path, HttpsBehaviour); the fields compose as the
// struct's comments say and the first that decides the answer wins, in this order: head_delay,
// status, redirect_hops, location, then the file with file_status, content_range, ignore_range,
// extra_bytes, chunked, announce_length, declared_length, cut_after, stall_after/stall_for and
// piece_size/piece_delay. A behaviour with
// `times` is used up by that many requests of the path; without it it stays until clear_scripts().
//
// The proxy tunnels CONNECT only to 127.0.0.1, localhost and [::1] (403 for any other host, so a
// test never reaches the network through it), answers other methods 405, and logs every request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tova::testing {

struct HttpsBehaviour {
  std::optional<int> times;  // requests of the path it applies to; none: until cleared
  // Wait this long before anything is sent (a silent server when long).
  std::optional<std::chrono::milliseconds> head_delay;
  std::optional<int> status;         // this status with an empty body (404, 500, ...)
  std::optional<int> redirect_hops;  // N redirects (302, relative Location) before the file is served
  // One redirect to this target (absolute or relative), with redirect_status.
  std::optional<std::string> location;
  int redirect_status = 302;
  // 206 with this Content-Range, whatever was asked; the body is the range asked for (or the file).
  std::optional<std::string> content_range;
  bool ignore_range = false;            // 200 and the whole file even when a range was asked
  std::size_t extra_bytes = 0;          // "X" bytes sent after the file's, counted in Content-Length
  bool announce_length = true;          // false: no Content-Length, the connection closes after the body
  // Content-Length says this instead of the body's size (the body itself is unchanged).
  std::optional<std::size_t> declared_length;
  // Transfer-Encoding: chunked, no Content-Length: each write of the body (see piece_size) is one
  // chunk, the last chunk follows the body, and the connection stays open.
  bool chunked = false;
  std::optional<int> file_status;  // the file served with this status instead of 200
  std::optional<std::size_t> cut_after;  // Content-Length as usual, but only this many bytes, then close
  // After this many body bytes, silence for stall_for (none: until the client leaves or the server
  // stops), then the rest.
  std::optional<std::size_t> stall_after;
  std::optional<std::chrono::milliseconds> stall_for;
  std::optional<std::size_t> piece_size;  // the body in writes of this size ...
  std::chrono::milliseconds piece_delay{0};  // ... with this pause between them
};

struct HttpsRequestLog {
  std::string method;
  std::string path;  // without the query; a redirect hop is "/__hop/<left>/<path>"
  std::optional<std::string> range;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
};

class LoopbackHttpsServer {
 public:
  // Serves `root`; the CA and server certificate go to (or are taken from) `certificates`. The
  // error text when the process cannot be started or does not report its port in 20 s.
  static std::unique_ptr<LoopbackHttpsServer> start(const std::filesystem::path& root,
                                                    const std::filesystem::path& certificates, std::string& error);
  ~LoopbackHttpsServer();
  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const;
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // Each returns false when the server did not take the command (it died, or refused it).
  bool script(const std::string& path, const HttpsBehaviour& behaviour);
  bool clear_scripts();
  bool clear_log();
  // The requests so far, in arrival order; empty when the server cannot be asked.
  std::vector<HttpsRequestLog> requests();
  // Whether at least `count` requests arrived within `limit`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit);

  class Process;

 private:
  LoopbackHttpsServer() = default;
  std::unique_ptr<Process> process_;
  std::uint16_t port_ = 0;
  std::filesystem::path ca_file_;
};

struct ProxyRequestLog {
  std::string method;  // "CONNECT" for a tunnel
  std::string target;  // "127.0.0.1:4433" for a tunnel, the request target otherwise
};

class LoopbackConnectProxy {
 public:
  static std::unique_ptr<LoopbackConnectProxy> start(std::string& error);
  ~LoopbackConnectProxy();
  LoopbackConnectProxy(const LoopbackConnectProxy&) = delete;
  LoopbackConnectProxy& operator=(const LoopbackConnectProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"
  std::vector<ProxyRequestLog> requests();

 private:
  LoopbackConnectProxy() = default;
  std::unique_ptr<LoopbackHttpsServer::Process> process_;
  std::uint16_t port_ = 0;
};

}  // namespace tova::testing
