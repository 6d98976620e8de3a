/*
 * Gives the builders of the tokenizer parts one way to read JSON members, plus the two Model
 * methods that do not depend on the kind of model. Each reader returns its value or an error
 * through Result, so a builder can pass a failure on and stop at the first bad member. Only the
 * plain string, bool and integer readers have a default; the object, type and pattern readers
 * treat an absent member as an error.
 */
#include "tokenizer/components.h"

namespace tova::tokenizer::detail {

Result<std::string> string_member(const json::Object& o, std::string_view key, std::string_view fallback) {
  const json::Value* v = o.find(key);
  if (v == nullptr || v->is_null()) return std::string(fallback);
  if (!v->is_string()) return err("`" + std::string(key) + "` must be a string");
  return v->as_string();
}

Result<bool> bool_member(const json::Object& o, std::string_view key, bool fallback) {
  const json::Value* v = o.find(key);
  if (v == nullptr || v->is_null()) return fallback;
  if (!v->is_bool()) return err("`" + std::string(key) + "` must be true or false");
  return v->as_bool();
}

Result<std::optional<std::uint64_t>> uint_member(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>{};
  if (!v->is_uint()) return err("`" + std::string(key) + "` must be a non-negative integer");
  return std::optional<std::uint64_t>{v->as_uint()};
}

// The pointer refers into `v` and copies nothing, so `v` must outlive its use.
Result<const json::Object*> object_of(const json::Value& v, std::string_view what) {
  if (!v.is_object()) return err(std::string(what) + " must be an object");
  return &v.as_object();
}

Result<std::string> type_of(const json::Object& o, std::string_view what) {
  const json::Value* t = o.find("type");
  if (t == nullptr || !t->is_string()) return err(std::string(what) + " has no `type`");
  return t->as_string();
}

Result<Pattern> pattern_member(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  // Exactly one key is required, so an object holding both "String" and "Regex" is refused rather
  // than one silently winning.
  if (v == nullptr || !v->is_object() || v->as_object().size() != 1)
    return err("`" + std::string(key) + "` must be {\"String\": ...} or {\"Regex\": ...}");
  const auto& p = v->as_object();
  if (const json::Value* s = p.find("String"); s != nullptr && s->is_string()) return Pattern::literal(s->as_string());
  if (const json::Value* r = p.find("Regex"); r != nullptr && r->is_string()) return Pattern::compile_regex(r->as_string());
  return err("`" + std::string(key) + "` must be {\"String\": ...} or {\"Regex\": ...}");
}

// The default goes through a list of its own and appends only on success, so a failed piece leaves
// `out` as it was. A model whose tokenize calls this method must override it, or the two would
// call each other without end.
Status<> Model::tokenize_into(std::string_view piece, std::vector<Token>& out) const {
  TOVA_TRY(auto tokens, tokenize(piece));
  out.insert(out.end(), tokens.begin(), tokens.end());
  return ok_status();
}

std::optional<std::uint32_t> Model::token_to_id(std::string_view token) const {
  auto it = vocab_.find(token);
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tova::tokenizer::detail
