// The six notification sounds of the embedded front end: served as WAVE audio, each a well-formed
// PCM file that is audible and distinct, and exactly what the deterministic generator writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app_config/security.h"
#include "app_config/web_assets.h"
#include "support/scratch.h"

namespace tova {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Sound {
  const char* name;
  const char* path;
};
constexpr std::array<Sound, 6> kSounds{{
    {"pluck", "/sounds/clipboard-pluck.wav"},
    {"tap", "/sounds/clipboard-tap.wav"},
    {"tick", "/sounds/clipboard-tick.wav"},
    {"soft", "/sounds/receive-soft.wav"},
    {"chime", "/sounds/receive-chime.wav"},
    {"bright", "/sounds/receive-bright.wav"},
}};

std::uint32_t le16(const Bytes& b, std::size_t at) { return b[at] | b[at + 1] << 8; }
std::uint32_t le32(const Bytes& b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }
bool tag_at(const Bytes& b, std::size_t at, const char* tag) {
  return b.size() >= at + 4 && std::memcmp(&b[at], tag, 4) == 0;
}

std::nullopt_t fail(std::string& why, const char* text) {
  why = text;
  return std::nullopt;
}

struct Pcm {
  std::uint32_t rate = 0;
  std::vector<std::int16_t> samples;
};

// Reads a 16-bit mono PCM WAVE file chunk by chunk; every length must agree with the file's size.
std::optional<Pcm> parse_wave(const Bytes& b, std::string& why) {
  if (!tag_at(b, 0, "RIFF") || !tag_at(b, 8, "WAVE")) return fail(why, "no RIFF/WAVE header");
  if (le32(b, 4) != b.size() - 8) return fail(why, "RIFF length does not match the file");
  std::optional<Pcm> pcm;
  bool format_seen = false;
  for (std::size_t at = 12; at < b.size();) {
    if (b.size() - at < 8) return fail(why, "truncated chunk header");
    const std::uint32_t length = le32(b, at + 4);
    const std::size_t body = at + 8;
    if (length > b.size() - body) return fail(why, "chunk runs past the end");
    if (tag_at(b, at, "fmt ")) {
      if (length < 16) return fail(why, "short fmt chunk");
      if (le16(b, body) != 1 || le16(b, body + 2) != 1 || le16(b, body + 14) != 16)
        return fail(why, "not 16-bit mono PCM");
      const std::uint32_t rate = le32(b, body + 4);
      if (le16(b, body + 12) != 2 || le32(b, body + 8) != rate * 2)
        return fail(why, "block alignment or byte rate inconsistent");
      pcm.emplace().rate = rate;
      format_seen = true;
    } else if (tag_at(b, at, "data")) {
      if (!format_seen) return fail(why, "data before fmt");
      if (length % 2 != 0 || body + length != b.size()) return fail(why, "data length does not match the file");
      for (std::size_t i = body; i < body + length; i += 2)
        pcm->samples.push_back(static_cast<std::int16_t>(le16(b, i)));
      return pcm;
    }
    at = body + length + (length & 1);
  }
  return fail(why, "no data chunk");
}

TEST(EmbeddedSounds, AreServedAsWaveAudioAndAreAudibleDistinctPcm) {
  const WebAssetTable& table = embedded_web_assets();
  std::vector<Bytes> bodies;
  for (const Sound& sound : kSounds) {
    SCOPED_TRACE(std::string(sound.name) + " " + sound.path);
    const AssetResponse r = serve_asset(table, main_security_policy(), sound.path);
    ASSERT_EQ(r.status, 200);
    const auto type = std::find_if(r.headers.begin(), r.headers.end(), [](auto& h) { return h.first == "Content-Type"; });
    ASSERT_NE(type, r.headers.end());
    EXPECT_EQ(type->second, "audio/x-wav");
    EXPECT_EQ(r.body, table.lookup(sound.path)) << "served bytes differ from the table's file";

    std::string why;
    const auto pcm = parse_wave(r.body, why);
    ASSERT_TRUE(pcm) << why;
    EXPECT_EQ(pcm->rate, 44'100u);
    const double seconds = static_cast<double>(pcm->samples.size()) / pcm->rate;
    EXPECT_GE(seconds, 0.05);
    EXPECT_LE(seconds, 0.5);
    int peak = 0;
    double energy = 0;
    for (std::int16_t s : pcm->samples) {
      peak = std::max(peak, std::abs(static_cast<int>(s)));
      energy += static_cast<double>(s) * s;
    }
    // Clearly audible but never clipped.
    EXPECT_GT(peak, 8'000);
    EXPECT_LT(peak, 32'767);
    EXPECT_GT(energy / pcm->samples.size(), 100.0 * 100.0);
    // Ends in silence, so playback stops without a click.
    EXPECT_LT(std::abs(static_cast<int>(pcm->samples.back())), 64);
    bodies.push_back(r.body);
  }
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    for (std::size_t j = i + 1; j < bodies.size(); ++j)
      EXPECT_NE(bodies[i], bodies[j]) << kSounds[i].name << " and " << kSounds[j].name << " are the same file";
  }
}

TEST(EmbeddedSounds, GeneratorWritesTheSameBytesEveryRunAndTheTableHoldsThem) {
  const WebAssetTable& table = embedded_web_assets();
  testing::ScratchDir first, second;
  for (const auto* dir : {&first, &second}) {
    const auto run = testing::run_process(TOVALINE_MAKE_SOUNDS, {dir->path().string()}, {});
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }
  for (const Sound& sound : kSounds) {
    SCOPED_TRACE(sound.path);
    const std::string file = std::string(sound.path).substr(std::strlen("/sounds/"));
    const std::string a = testing::read_file(first.path() / file);
    const std::string b = testing::read_file(second.path() / file);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, b) << "the generator is not deterministic";
    const auto embedded = table.lookup(sound.path);
    ASSERT_TRUE(embedded);
    EXPECT_EQ(Bytes(a.begin(), a.end()), *embedded) << "the table holds other bytes than the generator writes";
  }
}

}  // namespace
}  // namespace tova
