// Synthesises the six notification sounds: three short clipboard sounds (pluck, tap, tick) and
// three receive sounds (soft, chime, bright). Each is a few tones or a plucked string shaped by
// envelopes, computed sample by sample; the only noise comes from a fixed-seed generator, so the
// same program always writes the same bytes.
//
//   tova_make_sounds OUT_DIR
// writes OUT_DIR/clipboard-pluck.wav, clipboard-tap.wav, clipboard-tick.wav, receive-soft.wav,
// receive-chime.wav and receive-bright.wav (PCM WAVE, 16-bit mono, 44,100 Hz). A file whose bytes
// would not change is left untouched, so the steps that depend on it do not run again.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "tool_output.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRate = 44'100;
constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Every sound peaks at the same level, below full scale; the page scales them further on playback.
constexpr double kPeak = 0.72;

using Samples = std::vector<double>;

std::size_t samples_for(double seconds) { return static_cast<std::size_t>(std::lround(seconds * kRate)); }

// A fixed-seed linear congruential generator (Knuth's MMIX constants): uniform values in [-1, 1).
class Noise {
 public:
  explicit Noise(std::uint64_t seed) : state_(seed) {}
  double next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state_ >> 11) / static_cast<double>(1ULL << 52) - 1.0;
  }

 private:
  std::uint64_t state_;
};

// Rises linearly over `attack` seconds, then decays exponentially with time constant `tau`.
double envelope(double t, double attack, double tau) {
  const double rise = attack > 0 ? std::min(1.0, t / attack) : 1.0;
  return rise * std::exp(-t / tau);
}

// A partial: frequency ratio to the note, level, decay time constant.
struct Partial {
  double ratio;
  double level;
  double tau;
};

// Adds a note of `partials` over `base` Hz, starting at `start` seconds and lasting `length`.
void add_note(Samples& out, double start, double length, double base, double attack,
              const std::vector<Partial>& partials) {
  const std::size_t first = samples_for(start);
  const std::size_t count = std::min(samples_for(length), out.size() - std::min(out.size(), first));
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / kRate;
    double v = 0;
    for (const Partial& p : partials) v += p.level * envelope(t, attack, p.tau) * std::sin(kTwoPi * base * p.ratio * t);
    out[first + i] += v;
  }
}

// A plucked string (Karplus-Strong): a burst of fixed-seed noise circulating in a delay line of one
// period, averaged on every pass so the upper harmonics die first.
Samples pluck() {
  Samples out(samples_for(0.26), 0.0);
  constexpr double kNote = 659.25;  // E5
  const std::size_t period = static_cast<std::size_t>(std::lround(kRate / kNote));
  Noise noise(0x7075636BULL);
  std::vector<double> line(period);
  for (double& v : line) v = noise.next();
  // Smooth the burst once so the attack is round rather than scratchy.
  for (std::size_t i = line.size() - 1; i > 0; --i) line[i] = 0.5 * (line[i] + line[i - 1]);
  constexpr double kLoss = 0.985;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t at = i % period;
    const double next = line[(at + 1) % period];
    out[i] = line[at];
    line[at] = kLoss * 0.5 * (line[at] + next);
  }
  return out;
}

// A short percussive knock: a low-passed noise click over a quickly fading mid tone.
Samples tap() {
  Samples out(samples_for(0.09), 0.0);
  add_note(out, 0, 0.09, 1180, 0.0008, {{1.0, 1.0, 0.012}, {1.52, 0.35, 0.007}});
  Noise noise(0x746170ULL);
  double low = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    low += 0.35 * (noise.next() - low);
    out[i] += 0.8 * low * envelope(t, 0.0004, 0.004);
  }
  return out;
}

// A tiny high tick: a high tone that is gone within a few milliseconds.
Samples tick() {
  Samples out(samples_for(0.08), 0.0);
  add_note(out, 0, 0.08, 3520, 0.0005, {{1.0, 1.0, 0.006}, {2.0, 0.25, 0.003}});
  return out;
}

// Two soft low notes a fourth apart, with slow attacks and almost no overtones.
Samples soft() {
  Samples out(samples_for(0.38), 0.0);
  const std::vector<Partial> mellow{{1.0, 1.0, 0.16}, {2.0, 0.12, 0.08}};
  add_note(out, 0.0, 0.2, 329.63, 0.025, mellow);   // E4
  add_note(out, 0.14, 0.24, 440.0, 0.025, mellow);  // A4
  return out;
}

// A small bell: inharmonic partials, the higher ones fading first.
Samples chime() {
  Samples out(samples_for(0.4), 0.0);
  add_note(out, 0, 0.4, 880, 0.002,
           {{1.0, 1.0, 0.22}, {2.76, 0.45, 0.12}, {5.40, 0.22, 0.06}, {8.93, 0.1, 0.035}});
  return out;
}

// Two bright notes rising a fifth, rich in harmonics.
Samples bright() {
  Samples out(samples_for(0.3), 0.0);
  const std::vector<Partial> brassy{{1.0, 1.0, 0.12}, {2.0, 0.5, 0.08}, {3.0, 0.3, 0.05}, {4.0, 0.15, 0.03}};
  add_note(out, 0.0, 0.12, 783.99, 0.004, brassy);   // G5
  add_note(out, 0.1, 0.2, 1174.66, 0.004, brassy);   // D6
  return out;
}

// Scales to the common peak, fades the last 5 ms out (no click at the end) and writes 16-bit PCM.
std::vector<std::int16_t> to_pcm(Samples samples) {
  const std::size_t fade = std::min(samples.size(), samples_for(0.005));
  for (std::size_t i = 0; i < fade; ++i) samples[samples.size() - 1 - i] *= static_cast<double>(i) / fade;
  double peak = 0;
  for (double v : samples) peak = std::max(peak, std::abs(v));
  const double gain = peak > 0 ? kPeak / peak : 0;
  std::vector<std::int16_t> pcm;
  pcm.reserve(samples.size());
  for (double v : samples) pcm.push_back(static_cast<std::int16_t>(std::lround(std::clamp(v * gain, -1.0, 1.0) * 32767)));
  return pcm;
}

using tools::put16;
using tools::put32;
void put_tag(std::vector<std::uint8_t>& v, const char (&tag)[5]) { v.insert(v.end(), tag, tag + 4); }

// A canonical 44-byte-header WAVE file: "RIFF", "fmt " (PCM, mono, 16 bits), "data".
std::vector<std::uint8_t> wave_file(const std::vector<std::int16_t>& pcm) {
  const auto data_bytes = static_cast<std::uint32_t>(pcm.size() * 2);
  std::vector<std::uint8_t> out;
  out.reserve(44 + data_bytes);
  put_tag(out, "RIFF");
  put32(out, 36 + data_bytes);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, 1);  // mono
  put32(out, kRate);
  put32(out, kRate * 2);  // bytes per second
  put16(out, 2);          // bytes per frame
  put16(out, 16);         // bits per sample
  put_tag(out, "data");
  put32(out, data_bytes);
  for (std::int16_t s : pcm) put16(out, static_cast<std::uint16_t>(s));
  return out;
}

using tools::write_if_changed;

}  // namespace

int main(int argc, char** argv) {
  const auto out_dir = tools::output_folder(argc, argv, "make_sounds");
  if (!out_dir) return argc != 2 ? 2 : 1;
  const fs::path dir = *out_dir;
  const std::pair<const char*, std::function<Samples()>> sounds[] = {
      {"clipboard-pluck.wav", pluck}, {"clipboard-tap.wav", tap},     {"clipboard-tick.wav", tick},
      {"receive-soft.wav", soft},     {"receive-chime.wav", chime}, {"receive-bright.wav", bright}};
  for (const auto& [name, make] : sounds) {
    if (!write_if_changed(dir / name, wave_file(to_pcm(make())))) {
      std::fprintf(stderr, "make_sounds: cannot write %s\n", (dir / name).c_str());
      return 1;
    }
  }
  return 0;
}
