// A piece of SQL text with the values of its anonymous placeholders, in text order: statements
// built from pieces keep their values in step with the text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/db.h"

namespace tova {

struct SqlPiece {
  std::string text;
  std::vector<db::SqlValue> params;

  SqlPiece& add(std::string_view more) {
    text += more;
    return *this;
  }
  SqlPiece& add(const SqlPiece& more) {
    text += more.text;
    params.insert(params.end(), more.params.begin(), more.params.end());
    return *this;
  }
  // Text that carries its values apart (as the query's conditions do).
  SqlPiece& add(std::string_view more, const std::vector<db::SqlValue>& values) {
    text += more;
    params.insert(params.end(), values.begin(), values.end());
    return *this;
  }
  template <typename T>
  SqlPiece& bind(T&& value) {
    params.emplace_back(std::forward<T>(value));
    return *this;
  }
};

}  // namespace tova
