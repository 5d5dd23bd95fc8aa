/*
 * Sets up ALSA test cards made by a plugin library. test_card_rc writes an asoundrc that registers
 * the plugin as a pcm type and defines one PCM per CardSpec. TestCardHome puts that file in a
 * temporary HOME and points HOME there for its lifetime. Every PCM is given a control folder, in
 * which set() turns a named switch on or off by creating or removing a file. pattern_value and
 * count_pattern make and check a counting sample pattern that shows lost frames.
 */
#include "testing/test_card.h"

#include <alsa/asoundlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace testing_support {

std::string test_card_plugin() { return PLATTERHAND_TEST_CARD; }

std::string test_card_rc(const std::vector<CardSpec>& cards, const std::string& control_dir) {
  std::string rc = "pcm_type.platterhand_card { lib \"" + test_card_plugin() + "\" }\n";
  for (const auto& c : cards) {
    rc += "pcm." + c.name + " {\n  type platterhand_card\n  rates [";
    for (unsigned r : c.rates) rc += " " + std::to_string(r);
    rc += " ]\n  format " + c.format + "\n  channels " + std::to_string(c.channels) + "\n";
    rc += "  control \"" + control_dir + "\"\n";
    // A hold is written only when both its length and its interval are positive.
    if (c.hold_ms > 0 && c.hold_every_ms > 0)
      rc += "  hold_ms " + std::to_string(c.hold_ms) + " hold_every_ms " + std::to_string(c.hold_every_ms) + "\n";
    rc += "  hint { show on description \"" + c.description + "\" }\n}\n";
  }
  return rc;
}

TestCardHome::TestCardHome(std::vector<CardSpec> cards, const std::string& extra) {
  if (const char* h = std::getenv("HOME")) old_home_ = h;
  std::filesystem::create_directories(dir_.file("control"));
  dir_.write(".asoundrc", test_card_rc(cards, dir_.file("control")) + extra);
  setenv("HOME", dir_.path().c_str(), 1);
  // Freeing ALSA's cached global config makes the next open read the new .asoundrc.
  snd_config_update_free_global();
}

TestCardHome::~TestCardHome() {
  if (old_home_) setenv("HOME", old_home_->c_str(), 1);
  else unsetenv("HOME");
  snd_config_update_free_global();
}

void TestCardHome::set(const std::string& what, bool on) const {
  const std::string path = dir_.file("control/" + what);
  if (on) std::ofstream(path).put('1');
  else std::remove(path.c_str());
}

std::int32_t pattern_value(std::uint64_t frame, unsigned channel) {
  // The frame's low 24 bits, shifted into signed 24-bit range: frame 0 gives -8388608 and frame
  // 0x800000 gives 0; odd channels carry -(p+1), so channel 1 of frame 0 holds 8388607.
  const std::int32_t p = static_cast<std::int32_t>(frame & 0xFFFFFF) - 0x800000;
  return (channel & 1) ? -(p + 1) : p;
}

void count_pattern(PatternCount& count, std::span<const std::int32_t> samples, unsigned channels) {
  if (channels == 0) return;
  // Trailing samples short of a whole frame are ignored.
  for (std::size_t i = 0; i + channels <= samples.size(); i += channels) {
    const std::int32_t p = samples[i];
    // A frame whose second channel doesn't mirror the first counts as wrong and leaves the counter
    // untouched.
    if (channels > 1 && samples[i + 1] != -(p + 1)) {
      ++count.wrong;
      continue;
    }
    const std::uint32_t counter = static_cast<std::uint32_t>(p + 0x800000) & 0xFFFFFF;
    if (!count.first) count.first = counter;
    if (count.last) {
      // Steps are taken mod 2^24, so a wrap from 0xFFFFFF to 0 is a step of 1, while a jump from 5
      // to 8 is one gap that loses 2 frames.
      const std::uint32_t step = (counter - *count.last) & 0xFFFFFF;
      if (step != 1) {
        ++count.gaps;
        count.lost += (step - 1) & 0xFFFFFF;
      }
    }
    count.last = counter;
    ++count.frames;
  }
}

}  // namespace testing_support
