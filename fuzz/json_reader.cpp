// The JSON reader under both repeated-key rules, and the writers' round trip for what it accepts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/json.h"
#include "check.h"

namespace {

using namespace tova;
using tova_fuzz::shown;

// Every key some object of the tree gave more than once.
void collect_repeats(const json::Value& v, std::set<std::string>& out) {
  if (v.is_array()) {
    for (const auto& e : v.as_array()) collect_repeats(e, out);
  } else if (v.is_object()) {
    for (const auto& r : v.as_object().repeats()) out.insert(r.key);
    for (const auto& [k, e] : v.as_object()) collect_repeats(e, out);
  }
}

std::string error_text(const json::ParseError& e) { return e.to_string(); }

void check_written_form(const json::Value& v, const std::string& text, bool pretty, std::string_view input) {
  const char* form = pretty ? "pretty" : "compact";
  auto again = json::parse(text, {json::DuplicateKeys::Refuse});
  FUZZ_CHECK(again.ok(), std::string(form) + " form does not parse: " + shown(text) + "\n  " +
                             error_text(again.error()) + "\n  input: " + shown(input));
  FUZZ_CHECK(again.value() == v, std::string(form) + " form reads back different: " + shown(text) +
                                     "\n  input: " + shown(input));
  const std::string rewritten = pretty ? json::to_pretty(again.value()) : json::to_compact(again.value());
  FUZZ_CHECK(rewritten == text, std::string(form) + " form is not stable: " + shown(text) + " -> " +
                                    shown(rewritten) + "\n  input: " + shown(input));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto later = json::parse(input, {json::DuplicateKeys::LaterWins});
  auto refuse = json::parse(input, {json::DuplicateKeys::Refuse});

  if (!later) {
    // Refusing repeats never makes a text acceptable.
    FUZZ_CHECK(!refuse, "accepted only when refusing repeats: " + shown(input));
    const auto& e = later.error();
    if (e.line > 0) {
      const auto lines = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) + 1;
      FUZZ_CHECK(e.line <= lines, "error position past the text: " + error_text(e) + "\n  input: " + shown(input));
    }
    return 0;
  }

  const json::Value& v = later.value();
  std::set<std::string> repeated;
  collect_repeats(v, repeated);
  if (repeated.empty()) {
    FUZZ_CHECK(refuse.ok(), "refused without a repeated key: " + error_text(refuse.error()) + "\n  input: " + shown(input));
    FUZZ_CHECK(refuse.value() == v, "the two rules read different values: " + shown(input));
  } else {
    FUZZ_CHECK(!refuse.ok(), "a repeated key was not refused: " + shown(input));
    const auto& e = refuse.error();
    FUZZ_CHECK(e.is_value_error(), "a repeat refused as a syntax error: " + error_text(e) + "\n  input: " + shown(input));
    // The refusal names the first repeat in the text. That may sit inside a value a later repeat
    // replaced, where the value read under the other rule no longer shows it, so only its wording
    // is checked here.
    const std::string_view prefix = "duplicate field `";
    const bool worded = e.message.size() > prefix.size() && e.message.starts_with(prefix) && e.message.ends_with('`') &&
                        e.message == json::duplicate_field(e.message.substr(prefix.size(), e.message.size() - prefix.size() - 1));
    FUZZ_CHECK(worded, "refusal is not worded as a repeated key: " + error_text(e) + "\n  input: " + shown(input));
  }

  const std::string compact = json::to_compact(v);
  std::string appended = "x";
  json::append_compact(appended, v);
  FUZZ_CHECK(appended == "x" + compact, "append_compact differs from to_compact: " + shown(input));
  FUZZ_CHECK(compact.find('\n') == std::string::npos, "compact form holds a line feed: " + shown(compact));
  check_written_form(v, compact, false, input);
  check_written_form(v, json::to_pretty(v), true, input);
  return 0;
}
