#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/identify/identify.h"

namespace core::identify {
namespace {

using testing::ElementsAre;
using Words = std::vector<std::string>;

TEST(IdentifyCleanName, SearchWordsOfNames) {
  const std::pair<std::string, Words> cases[] = {
      {"Abbey Road LP2 (disc 1) rip", {"Abbey", "Road"}},
      {"Pink Floyd - The Wall - Side A", {"Pink", "Floyd", "The", "Wall"}},
      {"Side", {"Side"}},
      {"Side AB", {"Side", "AB"}},
      {"Track 07", {"Track"}},
      {"A Love Supreme", {"Love", "Supreme"}},
      {"SIDE b", {}},
      {"sideB Disc2 Part 3 disk 10 LP 1", {}},
      {"part x", {"part"}},  // only "side" takes a letter
      {"LP 1 Blue Disc", {"Blue", "Disc"}},  // a marker without its number is a word
      {"Side 1A", {"Side", "1A"}},
      {"lp 100", {"lp", "100"}},
      {"Abbey Road 1 2", {"Abbey", "Road", "1"}},  // one trailing number is dropped, once
      {"Rip RIPS rip", {"RIPS"}},
      {"Café_del-Mar", {"Café", "del", "Mar"}},
      // Other numbers are numeric; a letter number is alphabetic too, so alone it goes.
      {"Chapter Ⅻ ½ ⅫⅫ", {"Chapter", "½", "ⅫⅫ"}},
      {"Album １２", {"Album", "１２"}},  // not ASCII digits: no track number
      {"Live ᾼ Ω", {"Live"}},             // single alphabetic characters go
      // Kelvin sign: its full lower case is an ASCII k, so this is side k.
      {"SIDE\u212A Blue", {"Blue"}},
      {"ab\xff"
       "cd",
       {"ab", "cd"}},
      {"", {}},
      {" \t ", {}},
  };
  for (const auto& [name, words] : cases) EXPECT_EQ(clean_name(name), words) << name;
}

TEST(IdentifyGuess, FileNamesThenFolderName) {
  EXPECT_THAT(
      guess_queries({"/music/Pink Floyd/The Wall (1979)/Pink Floyd - The Wall - Side A.wav",
                     "/music/Pink Floyd/The Wall (1979)/Pink Floyd - The Wall - Side B.wav"}),
      ElementsAre(Guess{"Pink Floyd The Wall", GuessSource::FileNames},
                  Guess{"The Wall 1979", GuessSource::FolderName}));
}

TEST(IdentifyGuess, Cases) {
  const std::pair<std::vector<std::string>, std::vector<Guess>> cases[] = {
      {{}, {}},
      // No word in common: only the folder.
      {{"/m/Blue Train/one.wav", "/m/Blue Train/two.wav"},
       {{"Blue Train", GuessSource::FolderName}}},
      // The folder repeats the file names but for case.
      {{"/m/kind of blue/Kind Of Blue 1.wav", "/m/kind of blue/KIND OF BLUE 2.aiff"},
       {{"Kind Of Blue", GuessSource::FileNames}}},
      // One file: all its words.
      {{"/m/x/Solo Album side 1.wav"}, {{"Solo Album", GuessSource::FileNames}}},
      // A file without words keeps none.
      {{"/m/x/Solo Album.wav", "/m/x/01.wav"}, {}},
      // No folder name above the root.
      {{"/Solo.wav"}, {{"Solo", GuessSource::FileNames}}},
      // Invalid bytes in the folder's name become blanks.
      {{"/m/Caf\xe9 Noir/1.wav"}, {{"Caf Noir", GuessSource::FolderName}}},
      // Words match ignoring ASCII case only, and are kept as the first file has them.
      {{"/m/x/ÉTÉ Jazz.wav", "/m/x/été jazz.wav"}, {{"Jazz", GuessSource::FileNames}}},
      {{""}, {}},
  };
  for (const auto& [paths, guesses] : cases) {
    EXPECT_EQ(guess_queries(paths), guesses) << (paths.empty() ? "" : paths.front());
  }
}

TEST(IdentifyGuess, RelativePathsNameTheirFolder) {
  EXPECT_THAT(guess_queries({"Night Songs/01.wav"}),
              ElementsAre(Guess{"Night Songs", GuessSource::FolderName}));
}

}  // namespace
}  // namespace core::identify
