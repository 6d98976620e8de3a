// A small reader of a document's page tree, of this layer's own: the engine counts a tree whose
// /Kids repeat a page (or list an ancestor) as it pleases, down to a document of no pages at all,
// and does not say so. The reader follows the cross-reference sections (tables and streams, with
// incremental updates), objects in object streams, and walks the tree from the catalog's /Pages,
// noting each node it meets. What it cannot read it gives no verdict on, so a file only the
// engine's repairs can open is left to the engine.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"

namespace tova::pdf {

// Bounds of the walk: nodes visited in all, and nesting below the root. A walk that reaches one
// gives no verdict.
inline constexpr std::uint64_t kMaxPageTreeNodes = 2'000'000;
inline constexpr std::uint32_t kMaxPageTreeDepth = 256;

enum class PageTreeFault {
  None,
  RepeatedNode,  // a page or a subtree is listed more than once
  Loop,          // a node lists one of its ancestors (or itself)
};

struct PageTreeReading {
  bool read = false;  // false: the structure could not be read (no verdict)
  std::uint64_t pages = 0;
  PageTreeFault fault = PageTreeFault::None;
};

// Reads the page tree of the document behind `fd` (read by position; the offset is untouched).
PageTreeReading read_page_tree(int fd);

// The refusal of a tree the reader found faulty: "打开 PDF 失败：页面树已损坏：" and why; nothing
// for a sound tree or one it could not read.
Result<Unit, std::string> check_page_tree(int fd);

}  // namespace tova::pdf
