#include "core/release/layout.h"

#include <algorithm>
#include <unordered_map>

#include "core/base/text.h"

namespace core::layout {

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_separator(char c) { return c == ' ' || c == '-' || c == '.'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

void set_suffix(Position& p, std::string_view suffix) {
  while (!suffix.empty() && is_separator(suffix.front())) suffix.remove_prefix(1);
  while (!suffix.empty() && is_separator(suffix.back())) suffix.remove_suffix(1);
  if (!suffix.empty()) p.suffix = std::string(suffix);
}

}  // namespace

Position parse_position(std::string_view position) {
  std::string_view s = base::trim(position);
  Position p;
  std::size_t i = 0;
  while (i < s.size() && is_ascii_letter(s[i])) ++i;
  // Parts of a suite carry a lower-case sub-letter after the side ("Ba", "Bc1"): the capitals
  // alone name the side, and everything from the sub-letter on is the suffix.
  const bool sub_letter = i >= 2 && is_lower(s[i - 1]) &&
                          std::all_of(s.begin(), s.begin() + (i - 1), is_upper);
  if (sub_letter) {
    p.side = std::string(s.substr(0, i - 1));
    set_suffix(p, s.substr(i - 1));
    return p;
  }
  if (i > 0) p.side = base::ascii_upper(s.substr(0, i));
  while (i < s.size() && is_separator(s[i])) ++i;
  std::uint64_t number = 0;
  bool digits = false, too_large = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    digits = true;
    number = number * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (number > UINT32_MAX) {
      too_large = true;
      number = UINT32_MAX;  // keeps the running value from wrapping; the result is absent anyway
    }
    ++i;
  }
  if (digits && !too_large) p.number = static_cast<std::uint32_t>(number);
  set_suffix(p, s.substr(i));
  return p;
}

AlbumLayout AlbumLayout::from_release(const release::Release& release) {
  AlbumLayout layout;
  std::vector<Position> positions;
  positions.reserve(release.tracks.size());
  for (const auto& t : release.tracks) positions.push_back(parse_position(t.position));

  std::string current;
  for (const auto& p : positions) {
    if (p.side) {
      current = *p.side;
      layout.lettered = true;
      break;
    }
  }

  // Groups stand in the order their names first occur; a name met again adds to its group.
  std::vector<std::pair<std::string, std::vector<std::size_t>>> groups;
  std::unordered_map<std::string, std::size_t> group_of;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (positions[i].side) current = *positions[i].side;
    auto [it, added] = group_of.try_emplace(current, groups.size());
    if (added) groups.emplace_back(current, std::vector<std::size_t>{});
    groups[it->second].second.push_back(i);
  }

  std::uint32_t on_disc = 0;  // tracks on the sides already placed on the current disc
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const auto disc_number = static_cast<std::uint32_t>(k / 2 + 1);
    if (layout.discs.empty() || layout.discs.back().number != disc_number) {
      layout.discs.push_back(Disc{disc_number, {}});
      on_disc = 0;
    }
    Side side;
    side.name = std::move(groups[k].first);
    // Catalogue durations have no upper bound on hours, so the sum is checked: a side whose
    // total does not fit has no length rather than a wrapped one.
    std::optional<std::uint64_t> total = 0;
    for (std::size_t track : groups[k].second) {
      side.tracks.push_back(LaidTrack{track, disc_number, ++on_disc});
      const auto& d = release.tracks[track].duration;
      if (!total || !d || *total > UINT64_MAX - *d) {
        total.reset();
      } else {
        *total += *d;
      }
    }
    side.duration = total;
    layout.discs.back().sides.push_back(std::move(side));
  }
  return layout;
}

std::vector<const Side*> AlbumLayout::sides() const {
  std::vector<const Side*> out;
  for (const auto& disc : discs) {
    for (const auto& side : disc.sides) out.push_back(&side);
  }
  return out;
}

}  // namespace core::layout
