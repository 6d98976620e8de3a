// The check that a native library we are about to load is a shared object for this machine:
// 64-bit, little-endian ELF of this build's architecture. It reads at most the 64-byte header.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tova::ocr {

// `label` names the file's role in the messages ("ONNX Runtime library", "PDFium library").
// Failures: "missing {label} {path}: {os}", "failed to read {path}: {os}", "ELF file is too small
// for a header", "file is not an ELF shared library", "{label} {path} is not a 64-bit ELF library
// for x86_64" (the architecture this build runs on).
Result<Unit, std::string> verify_elf_shared_library(const std::filesystem::path& path, std::string_view label);

}  // namespace tova::ocr
