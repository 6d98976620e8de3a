// The frame the privacy reads share: one pooled read connection, BEGIN DEFERRED, the reads,
// COMMIT; a storage failure becomes its display text.
#pragma once

#include <string>
#include <utility>

#include "core/json.h"
#include "core/result.h"
#include "storage/errors.h"
#include "storage/store.h"

namespace tova::privacy::reading_detail {

template <typename F>
Result<json::Value, std::string> read_in_transaction(Storage& storage, F&& work) {
  auto outcome = run_read_transaction(storage, std::forward<F>(work));
  if (!outcome) return err(outcome.error().display());
  return std::move(outcome).value();
}

inline std::string coded_text(std::string_view code) { return coded_storage_error(code).display(); }

}  // namespace tova::privacy::reading_detail
