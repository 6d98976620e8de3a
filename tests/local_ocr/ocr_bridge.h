// A `tovaline bridge` process for the local OCR tests, with a scratch home and a scratch resource
// folder. Unlike a request-then-reply session, requests can be written ahead of the replies, so a
// cancel can reach a recognition that is still running; replies are collected by their id.
#pragma once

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
#include "support/bridge_session.h"

namespace tova::testing {

namespace fs = std::filesystem;

// The file's bytes, read in blocks: the models are megabytes, and a character at a time through
// a stream iterator costs seconds in these unoptimised test sources.
inline std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::uint8_t> out;
  constexpr std::size_t kBlock = 1 << 16;
  while (in) {
    const std::size_t had = out.size();
    out.resize(had + kBlock);
    in.read(reinterpret_cast<char*>(out.data() + had), static_cast<std::streamsize>(kBlock));
    out.resize(had + static_cast<std::size_t>(in.gcount()));
  }
  return out;
}

inline fs::path fixture(const std::string& name) {
  return fs::path(TOVALINE_SOURCE_DIR) / "tests" / "local_ocr" / "fixtures" / name;
}

inline fs::path real_model(const std::string& name) {
  return fs::path(TOVALINE_RESOURCE_DIR) / "ocr" / "ppocrv6-small" / name;
}

class OcrBridge {
 public:
  OcrBridge(const std::map<std::string, std::string>& env, const fs::path& resource_dir)
      : session_(env, {"--resource-dir", resource_dir.string(), "bridge"}) {}

  void write_call(int id, const std::string& cmd, const json::Value& args) {
    session_.write(json::Value(json::Object{{"id", json::Value(id)}, {"cmd", json::Value(cmd)}, {"args", args}}));
  }
  // A raw-body call: the body as standard Base64 and the headers as given.
  void write_raw(int id, const std::string& cmd, const std::vector<std::uint8_t>& body,
                 const std::vector<std::pair<std::string, std::string>>& headers) {
    json::Object h;
    for (const auto& [k, v] : headers) h.set(k, json::Value(v));
    session_.write(json::Value(json::Object{{"id", json::Value(id)},
                                            {"cmd", json::Value(cmd)},
                                            {"body", json::Value(base64::encode(body))},
                                            {"headers", json::Value(std::move(h))}}));
  }
  json::Value reply(int id) {
    json::Value r = session_.reply(id);
    if (r.is_null()) ADD_FAILURE() << "bridge ended before reply " << id;
    return r;
  }
  json::Value call(int id, const std::string& cmd, const json::Value& args) {
    write_call(id, cmd, args);
    return reply(id);
  }

 private:
  BridgeSession session_;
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
