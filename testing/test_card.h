// The test card (testing/alsa_card/): an ALSA capture PCM that behaves like a sound card and
// delivers a frame counter in real time. `TestCardHome` gives the process a HOME of its own whose
// ~/.asoundrc defines the cards a test asks for, and lets the test make a card busy, disconnect it
// or stall it; `count_pattern` checks a recording of the counter for lost frames.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace testing_support {

struct CardSpec {
  std::string name = "card";  // the ALSA PCM name
  std::string description = "Platterhand test card";
  std::vector<unsigned> rates = {44100, 48000, 96000, 192000};
  std::string format = "S32_LE";  // or S16_LE
  unsigned channels = 2;
  // The reader is held up inside the read for `hold_ms` every `hold_every_ms` of audio (0: never).
  unsigned hold_ms = 0;
  unsigned hold_every_ms = 0;
};

// The path of the test card's plugin.
std::string test_card_plugin();

// The ~/.asoundrc text that defines `cards`, controlled through files in `control_dir`.
std::string test_card_rc(const std::vector<CardSpec>& cards, const std::string& control_dir);

// Points HOME at a folder of its own with an ~/.asoundrc that defines `cards` (plus `extra`
// configuration text) and makes alsa-lib read it afresh; the destructor restores HOME and drops
// alsa-lib's copy again.
class TestCardHome {
 public:
  explicit TestCardHome(std::vector<CardSpec> cards = {CardSpec{}}, const std::string& extra = "");
  ~TestCardHome();
  TestCardHome(const TestCardHome&) = delete;
  TestCardHome& operator=(const TestCardHome&) = delete;

  const TempDir& dir() const { return dir_; }
  // "busy": opening answers busy; "gone": a running stream is disconnected; "stall": the cards
  // stop delivering. Every card of this home obeys the same switches.
  void set(const std::string& what, bool on) const;

 private:
  TempDir dir_;
  std::optional<std::string> old_home_;
};

// What a recording of the counter holds.
struct PatternCount {
  std::uint64_t frames = 0;   // frames read
  std::uint64_t lost = 0;     // frames missing between the first and the last
  std::uint64_t gaps = 0;     // places where frames are missing
  std::uint64_t wrong = 0;    // frames that are not the pattern at all (channels disagree)
  std::optional<std::uint32_t> first;  // the counter (mod 2^24) of the first and the last frame
  std::optional<std::uint32_t> last;
};

// Adds interleaved frames of 24-bit values (as the recorder writes them, one value per sample) of
// `channels` channels to `count`.
void count_pattern(PatternCount& count, std::span<const std::int32_t> samples, unsigned channels);

// The 24-bit value of the pattern for frame `frame` on channel `channel`.
std::int32_t pattern_value(std::uint64_t frame, unsigned channel);

}  // namespace testing_support
