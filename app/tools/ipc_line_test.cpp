#include "app/tools/ipc_line.h"

#include <gtest/gtest.h>

namespace app::tools {
namespace {

TEST(RefuseRawLine, NamesTheFileWhoseNameIsNotUtf8) {
  struct Case {
    std::string line;
    std::string cmd;
    std::string error;
  };
  const Case cases[] = {
      // A Latin-1 "é" in the file's name, the other path fine.
      {"{\"cmd\":\"set_files\",\"args\":{\"paths\":[\"/m/ok.wav\",\"/m/Caf\xe9.wav\"]}}", "set_files",
       "'Caf\uFFFD.wav' can't be opened: its name is not valid UTF-8. Rename the file and open it "
       "again."},
      // In a folder's name; an escaped quote before it does not end the string early.
      {"{\"cmd\":\"set_files\",\"args\":{\"paths\":[\"/m/\\\"Q\\\"\xe9/a.wav\"]}}", "set_files",
       "'/m/\"Q\"\uFFFD/a.wav' can't be opened: the name of a folder on its way is not valid "
       "UTF-8. Rename the folder and open it again."},
      // Any other command: the line itself is refused.
      {"{\"cmd\":\"find_release\",\"args\":{\"source\":{\"kind\":\"search\",\"text\":\"\xff\"}}}",
       "find_release", "each line must be UTF-8 text"},
      {"\xff\xfe", "", "each line must be UTF-8 text"},
  };
  for (const auto& c : cases) {
    auto r = refuse_raw_line(c.line);
    EXPECT_EQ(r.cmd, c.cmd) << c.line;
    EXPECT_EQ(r.error, c.error) << c.line;
  }
}

}  // namespace
}  // namespace app::tools
