// A `tovaline bridge` process for the local OCR tests, with a scratch home and a scratch resource
// folder. Unlike a request-then-reply session, requests can be written ahead of the replies, so a
// cancel can reach a recognition that is still running; replies are collected by their id.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/json.h"
#include "support/app_home.h"

namespace tova::testing {

namespace fs = std::filesystem;

inline std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline fs::path fixture(const std::string& name) {
  return fs::path(TOVALINE_SOURCE_DIR) / "tests" / "local_ocr" / "fixtures" / name;
}

inline fs::path real_model(const std::string& name) {
  return fs::path(TOVALINE_RESOURCE_DIR) / "ocr" / "ppocrv6-small" / name;
}

class OcrBridge {
 public:
  OcrBridge(const std::map<std::string, std::string>& env, const fs::path& resource_dir) {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      const std::string r = resource_dir.string();
      execl(TOVALINE_EXE, TOVALINE_EXE, "--resource-dir", r.c_str(), "bridge", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~OcrBridge() {
    if (to_) std::fclose(to_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (from_) std::fclose(from_);
  }
  OcrBridge(const OcrBridge&) = delete;
  OcrBridge& operator=(const OcrBridge&) = delete;

  // Writes one request line without waiting for its reply.
  void write(const json::Value& request) {
    ASSERT_TRUE(to_);
    const std::string line = json::to_compact(request) + "\n";
    std::fputs(line.c_str(), to_);
    std::fflush(to_);
  }
  void write_call(int id, const std::string& cmd, const json::Value& args) {
    write(json::Value(json::Object{{"id", json::Value(id)}, {"cmd", json::Value(cmd)}, {"args", args}}));
  }
  // A raw-body call: the body as standard Base64 and the headers as given.
  void write_raw(int id, const std::string& cmd, const std::vector<std::uint8_t>& body,
                 const std::vector<std::pair<std::string, std::string>>& headers) {
    json::Object h;
    for (const auto& [k, v] : headers) h.set(k, json::Value(v));
    write(json::Value(json::Object{{"id", json::Value(id)},
                                   {"cmd", json::Value(cmd)},
                                   {"body", json::Value(base64::encode(body))},
                                   {"headers", json::Value(std::move(h))}}));
  }

  // The reply with `id`, reading (and keeping) other replies on the way; events are skipped.
  json::Value reply(int id) {
    for (;;) {
      if (auto it = replies_.find(id); it != replies_.end()) return it->second;
      std::string line;
      if (!read_line(line)) {
        ADD_FAILURE() << "bridge ended before reply " << id;
        return json::Value();
      }
      auto parsed = json::parse(line);
      if (!parsed || !parsed->is_object()) continue;
      const json::Value* rid = parsed->get("id");
      if (!rid || !rid->is_uint()) continue;
      replies_[static_cast<int>(rid->as_uint())] = *parsed;
    }
  }
  json::Value call(int id, const std::string& cmd, const json::Value& args) {
    write_call(id, cmd, args);
    return reply(id);
  }

 private:
  bool read_line(std::string& line) {
    if (!from_) return false;
    line.clear();
    for (int c; (c = std::fgetc(from_)) != EOF;) {
      if (c == '\n') return true;
      line.push_back(static_cast<char>(c));
    }
    return false;
  }

  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
  std::map<int, json::Value> replies_;
};

// The error text of a reply, or "<ok>" for a success.
inline std::string error_of(const json::Value& reply) {
  const json::Value* e = reply.get("error");
  if (!e) return "<ok>";
  return e->is_string() ? e->as_string() : json::to_compact(*e);
}

// The success value of a reply (null when the reply is an error).
inline json::Value ok_of(const json::Value& reply) {
  const json::Value* v = reply.get("ok");
  return v ? *v : json::Value();
}

inline json::Value obj(std::initializer_list<std::pair<const std::string, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.set(k, v);
  return json::Value(std::move(o));
}

}  // namespace tova::testing
