// What the benchmarks of the real window share: the page-side helpers of their scripts, reading a
// bridge reply and a JSON number, percentiles over a run, and filling a script's constants.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "core/json.h"

namespace tova::bench {

// Put in front of a script's body: `frame()` (the next animation frame's time), `found(test)` (a
// promise settled once `test()` holds after a change of the page) and `within(promise, ms, what)`.
inline constexpr const char* kPageHelpers = R"JS(
const frame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
const found = (test) => new Promise((resolve) => {
  if (test()) return resolve();
  const o = new MutationObserver(() => { if (test()) { o.disconnect(); resolve(); } });
  o.observe(document.body, { childList: true, subtree: true, attributes: true });
});
const within = (promise, ms, what) => Promise.race([promise,
  new Promise((_, reject) => setTimeout(() => reject(new Error(what)), ms))]);
)JS";

// The reply's "ok" value into `out` and "", or what went wrong.
inline std::string bridge_answer(const std::vector<std::string>& lines, json::Value* out) {
  if (lines.empty()) return "no reply";
  auto v = json::parse(lines.back());
  if (!v) return "unreadable reply";
  if (const json::Value* ok = v->get("ok")) {
    *out = *ok;
    return "";
  }
  if (const json::Value* e = v->get("error")) return json::to_compact(*e);
  return "no answer";
}

// A JSON number as a double; -1 for anything else.
inline double as_number(const json::Value& v) {
  if (v.is_uint()) return static_cast<double>(v.as_uint());
  if (v.is_neg_int()) return static_cast<double>(v.as_neg_int());
  return v.is_float() ? v.as_float() : -1;
}

// The nearest-rank percentile `p` (0 to 1) of `v`; -1 when empty.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// `text` with every `name` replaced by `value`.
inline std::string replaced(std::string text, const std::string& name, int value) {
  for (auto at = text.find(name); at != std::string::npos; at = text.find(name))
    text.replace(at, name.size(), std::to_string(value));
  return text;
}

}  // namespace tova::bench
