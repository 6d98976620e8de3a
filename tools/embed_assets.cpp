// Embeds the front-end build and the application icon into the program.
//
//   tova_embed_assets --dist DIR --icon-dir DIR --out-cpp FILE --out-blob FILE [--quality Q]
//
// Every file under --dist (recursively; key "/" + its relative path) is compressed on its own into a
// brotli stream (22-bit window, quality 11 unless --quality says otherwise). The keys get a
// hash-and-displace perfect hash over SipHash-1-3 (app_config/siphash.h, shared with the run-time
// lookup); should no hash key in the fixed sequence give one, the table is sorted by path instead
// and searched by bisection. The paths and streams go into one blob file, which the generated
// source pulls in with the assembler's .incbin together with --icon-dir's icon.rgba and icon.png;
// the generated source defines embedded_web_assets() and the icon's byte spans over that data.
// Both outputs depend only on the inputs and are left untouched when their bytes would not change.
#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_config/siphash.h"

namespace fs = std::filesystem;
namespace siphash = tova::siphash;

namespace {

constexpr int kWindowBits = 22;
constexpr std::size_t kIconPixelBytes = 512 * 512 * 4;
// Keys per displacement pair.
constexpr std::size_t kBucketLoad = 5;
// Hash keys tried before falling back to the sorted table.
constexpr int kHashKeyAttempts = 64;

struct Asset {
  std::string key;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> stream;
};

std::optional<std::vector<std::uint8_t>> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

bool write_if_changed(const fs::path& path, std::string_view bytes) {
  if (auto old = read_file(path);
      old && old->size() == bytes.size() && std::equal(old->begin(), old->end(), bytes.begin(), [](auto a, auto b) {
        return a == static_cast<std::uint8_t>(b);
      }))
    return true;
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

bool compress(Asset& asset, int quality) {
  asset.stream.resize(BrotliEncoderMaxCompressedSize(asset.bytes.size()));
  std::size_t size = asset.stream.size();
  if (asset.stream.empty() ||
      !BrotliEncoderCompress(quality, kWindowBits, BROTLI_MODE_GENERIC, asset.bytes.size(), asset.bytes.data(),
                             &size, asset.stream.data()))
    return false;
  asset.stream.resize(size);
  return true;
}

// Compresses every asset, spread over the machine's cores; the result does not depend on the split.
bool compress_all(std::vector<Asset>& assets, int quality) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (std::size_t i = next++; i < assets.size(); i = next++) {
      if (!compress(assets[i], quality)) failed = true;
    }
  };
  const unsigned workers = std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(), 8));
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  return !failed;
}

// --- The perfect hash ---

struct Layout {
  std::uint64_t hash_key = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements;
  std::vector<std::size_t> slot_to_asset;  // asset index in each slot
  bool sorted = false;
};

// The hash keys tried, in order: a fixed splitmix64 sequence.
std::uint64_t nth_hash_key(int n) {
  std::uint64_t x = 0x5EED0F7AB1E5ULL + static_cast<std::uint64_t>(n) * 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Hash-and-displace: keys are grouped into buckets by g; the largest buckets are placed first, each
// with the first pair (d1, d2) that puts all its keys into free, distinct slots.
std::optional<Layout> try_hash_key(const std::vector<Asset>& assets, std::uint64_t hash_key) {
  const std::size_t n = assets.size();
  const std::size_t bucket_count = (n + kBucketLoad - 1) / kBucketLoad;
  std::vector<siphash::SlotHashes> hashes;
  std::vector<std::vector<std::size_t>> buckets(bucket_count);
  for (std::size_t i = 0; i < n; ++i) {
    hashes.push_back(siphash::slot_hashes(siphash::siphash13_128(0, hash_key, assets[i].key)));
    buckets[hashes.back().g % bucket_count].push_back(i);
  }
  std::vector<std::size_t> order(bucket_count);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  constexpr std::size_t kFree = static_cast<std::size_t>(-1);
  Layout layout{hash_key, std::vector<std::pair<std::uint32_t, std::uint32_t>>(bucket_count, {0, 0}),
                std::vector<std::size_t>(n, kFree), false};
  // Slots taken by the bucket being tried, marked with the attempt number so nothing is cleared.
  std::vector<std::uint64_t> tried(n, 0);
  std::uint64_t attempt = 0;
  std::vector<std::size_t> slots;
  for (std::size_t b : order) {
    if (buckets[b].empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        ++attempt;
        slots.clear();
        bool fits = true;
        for (std::size_t i : buckets[b]) {
          const std::size_t slot = siphash::displace(hashes[i].f1, hashes[i].f2, d1, d2) % n;
          if (layout.slot_to_asset[slot] != kFree || tried[slot] == attempt) {
            fits = false;
            break;
          }
          tried[slot] = attempt;
          slots.push_back(slot);
        }
        if (!fits) continue;
        for (std::size_t k = 0; k < slots.size(); ++k) layout.slot_to_asset[slots[k]] = buckets[b][k];
        layout.displacements[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return layout;
}

Layout make_layout(const std::vector<Asset>& assets) {
  if (!assets.empty()) {
    for (int n = 0; n < kHashKeyAttempts; ++n) {
      if (auto layout = try_hash_key(assets, nth_hash_key(n))) return *layout;
    }
  }
  // Sorted by path (the assets arrive sorted), searched by bisection.
  Layout layout;
  layout.sorted = true;
  layout.slot_to_asset.resize(assets.size());
  std::iota(layout.slot_to_asset.begin(), layout.slot_to_asset.end(), 0);
  return layout;
}

// --- The generated source ---

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016llxULL", static_cast<unsigned long long>(v));
  return buf;
}

// A C string literal holding `text` (for the assembler text inside asm()).
std::string c_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The path as an assembler string (inside the C literal above).
std::string asm_string(const fs::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One read-only symbol holding `size` bytes of `file` from `offset`. An empty one still gets a byte,
// so every symbol has an address and a C++ array type.
void emit_symbol(std::string& assembly, const std::string& name, const fs::path& file, std::size_t offset,
                 std::size_t size) {
  assembly += ".balign 64\n.globl " + name + "\n.hidden " + name + "\n.type " + name + ",@object\n" + name + ":\n";
  if (size > 0) {
    assembly += ".incbin " + asm_string(file) + "," + std::to_string(offset) + "," + std::to_string(size) + "\n";
  } else {
    assembly += ".byte 0\n";
  }
  assembly += ".size " + name + "," + std::to_string(std::max<std::size_t>(size, 1)) + "\n";
}

// A digest of the bytes the object embeds: compiler caches hash the source but not .incbin files,
// so the source must change whenever they do.
std::string digest(const std::vector<std::string_view>& parts) {
  std::uint64_t a = 0, b = 0;
  for (std::string_view part : parts) {
    const auto h = siphash::hash128<2, 4>(a, b ^ part.size(), reinterpret_cast<const unsigned char*>(part.data()),
                                          part.size());
    a = h.h1, b = h.h2;
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  return buf;
}

struct Args {
  fs::path dist, icon_dir, out_cpp, out_blob;
  int quality = 11;
};

std::optional<Args> parse_args(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[++i];
    if (flag == "--dist") {
      args.dist = value;
    } else if (flag == "--icon-dir") {
      args.icon_dir = value;
    } else if (flag == "--out-cpp") {
      args.out_cpp = value;
    } else if (flag == "--out-blob") {
      args.out_blob = value;
    } else if (flag == "--quality") {
      char* end = nullptr;
      const long q = std::strtol(value, &end, 10);
      if (*end != '\0' || q < BROTLI_MIN_QUALITY || q > BROTLI_MAX_QUALITY) return std::nullopt;
      args.quality = static_cast<int>(q);
    } else {
      return std::nullopt;
    }
  }
  if (args.dist.empty() || args.icon_dir.empty() || args.out_cpp.empty() || args.out_blob.empty()) return std::nullopt;
  return args;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "embed_assets: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = parse_args(argc, argv);
  if (!args) {
    std::fprintf(stderr,
                 "usage: %s --dist DIR --icon-dir DIR --out-cpp FILE --out-blob FILE [--quality 0-11]\n", argv[0]);
    return 2;
  }

  // The front-end files, in byte order of their keys.
  std::vector<Asset> assets;
  std::error_code ec;
  if (!fs::is_directory(args->dist, ec)) return fail("no front-end build folder at " + args->dist.string());
  for (fs::recursive_directory_iterator it(args->dist, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    Asset asset;
    asset.key = "/" + it->path().lexically_relative(args->dist).generic_string();
    auto bytes = read_file(it->path());
    if (!bytes) return fail("cannot read " + it->path().string());
    asset.bytes = std::move(*bytes);
    assets.push_back(std::move(asset));
  }
  if (ec) return fail("cannot list " + args->dist.string() + ": " + ec.message());
  std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.key < b.key; });
  // Every request that names no file is answered with the page: a build without it serves nothing.
  if (std::none_of(assets.begin(), assets.end(), [](const Asset& a) { return a.key == "/index.html"; }))
    return fail("no index.html in " + args->dist.string());

  const fs::path icon_rgba = fs::absolute(args->icon_dir / "icon.rgba");
  const fs::path icon_png = fs::absolute(args->icon_dir / "icon.png");
  const auto pixels = read_file(icon_rgba);
  const auto png = read_file(icon_png);
  if (!pixels || pixels->size() != kIconPixelBytes)
    return fail(icon_rgba.string() + " is missing or not 512 x 512 RGBA pixels");
  if (!png || png->empty()) return fail(icon_png.string() + " is missing");

  if (!compress_all(assets, args->quality)) return fail("brotli compression failed");
  const Layout layout = make_layout(assets);

  // The blob: every path, then every stream, both in slot order.
  std::string blob;
  std::vector<std::pair<std::size_t, std::size_t>> path_at, stream_at;
  for (std::size_t index : layout.slot_to_asset) {
    path_at.emplace_back(blob.size(), assets[index].key.size());
    blob += assets[index].key;
  }
  const std::size_t paths_size = blob.size();
  for (std::size_t index : layout.slot_to_asset) {
    const auto& s = assets[index].stream;
    stream_at.emplace_back(blob.size() - paths_size, s.size());
    blob.append(reinterpret_cast<const char*>(s.data()), s.size());
  }
  const std::size_t streams_size = blob.size() - paths_size;

  const fs::path blob_path = fs::absolute(args->out_blob);
  std::string assembly = ".pushsection .rodata.tova_embedded,\"a\",@progbits\n";
  emit_symbol(assembly, "tova_embedded_asset_paths", blob_path, 0, paths_size);
  emit_symbol(assembly, "tova_embedded_asset_streams", blob_path, paths_size, streams_size);
  emit_symbol(assembly, "tova_embedded_icon_pixels", icon_rgba, 0, pixels->size());
  emit_symbol(assembly, "tova_embedded_icon_png", icon_png, 0, png->size());
  assembly += ".popsection\n";

  const std::string_view pixels_view(reinterpret_cast<const char*>(pixels->data()), pixels->size());
  const std::string_view png_view(reinterpret_cast<const char*>(png->data()), png->size());
  std::string cpp;
  cpp += "// Generated by tova_embed_assets: the embedded front end and the application icon. Do not edit.\n";
  cpp += "// Embedded bytes digest " + digest({blob, pixels_view, png_view}) + "\n";
  cpp += "// (.incbin data is invisible to compiler caches; this line changes whenever it does.)\n";
  cpp += "#include <cstdint>\n#include <span>\n\n";
  cpp += "#include \"app_config/embedded_icon.h\"\n#include \"app_config/web_assets.h\"\n\n";
  cpp += "asm(";
  for (std::size_t start = 0; start < assembly.size();) {
    const std::size_t end = assembly.find('\n', start) + 1;
    cpp += "\n    " + c_literal(std::string_view(assembly).substr(start, end - start));
    start = end;
  }
  cpp += ");\n\n";
  auto declare = [&](const char* type, const char* name, std::size_t size) {
    cpp += std::string("extern \"C\" __attribute__((visibility(\"hidden\"))) const ") + type + " " + name + "[" +
           std::to_string(std::max<std::size_t>(size, 1)) + "];\n";
  };
  declare("char", "tova_embedded_asset_paths", paths_size);
  declare("std::uint8_t", "tova_embedded_asset_streams", streams_size);
  declare("std::uint8_t", "tova_embedded_icon_pixels", pixels->size());
  declare("std::uint8_t", "tova_embedded_icon_png", png->size());
  cpp += "\nnamespace tova {\nnamespace {\n\n";
  if (!assets.empty()) {
    cpp += "constinit const WebAssetEntry kEntries[] = {\n";
    for (std::size_t slot = 0; slot < assets.size(); ++slot) {
      cpp += "    {tova_embedded_asset_paths + " + std::to_string(path_at[slot].first) + ", " +
             std::to_string(path_at[slot].second) + ", tova_embedded_asset_streams + " +
             std::to_string(stream_at[slot].first) + ", " + std::to_string(stream_at[slot].second) + "},\n";
    }
    cpp += "};\n";
  }
  if (!layout.displacements.empty()) {
    cpp += "constinit const WebAssetDisplacement kDisplacements[] = {\n";
    for (const auto& [d1, d2] : layout.displacements) {
      cpp += "    {" + std::to_string(d1) + "u, " + std::to_string(d2) + "u},\n";
    }
    cpp += "};\n";
  }
  cpp += "constinit const WebAssetTable kTable{";
  cpp += assets.empty() ? "{}, " : "kEntries, ";
  cpp += layout.displacements.empty() ? "{}, " : "kDisplacements, ";
  cpp += hex(layout.hash_key) + ", " + (layout.sorted ? "true" : "false") + "};\n\n";
  cpp += "}  // namespace\n\n";
  cpp += "const WebAssetTable& embedded_web_assets() { return kTable; }\n\n";
  cpp += "namespace embedded {\n";
  cpp += "std::span<const std::uint8_t> icon_pixels() { return {tova_embedded_icon_pixels, " +
         std::to_string(pixels->size()) + "}; }\n";
  cpp += "std::span<const std::uint8_t> icon_png() { return {tova_embedded_icon_png, " + std::to_string(png->size()) +
         "}; }\n";
  cpp += "}  // namespace embedded\n\n}  // namespace tova\n";

  if (!write_if_changed(args->out_blob, blob)) return fail("cannot write " + args->out_blob.string());
  if (!write_if_changed(args->out_cpp, cpp)) return fail("cannot write " + args->out_cpp.string());

  std::size_t total_in = 0;
  for (const auto& a : assets) total_in += a.bytes.size();
  std::printf("embed_assets: %zu files, %zu bytes as %zu bytes of brotli streams (quality %d); %s\n", assets.size(),
              total_in, streams_size, args->quality,
              layout.sorted ? "sorted table (no perfect hash found)"
                            : ("perfect hash, " + std::to_string(layout.displacements.size()) +
                               " displacement pairs, key " + hex(layout.hash_key))
                                  .c_str());
  return 0;
}
