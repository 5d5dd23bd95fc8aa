#include "app/tools/ipc_line.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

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

// What a reader of lines capped at `cap` bytes gives for `input` through a pipe, read to the end;
// a refused line shows as "<too long>".
std::vector<std::string> lines_of(const std::string& input,
                                  std::size_t cap = LineReader::kMaxLineBytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Written while the lines are read: more than a pipe holds may be sent.
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
  });
  LineReader reader(fds[0], cap);
  std::vector<std::string> out;
  for (;;) {
    auto next = reader.next();
    if (next.too_long) {
      EXPECT_FALSE(next.line);
      out.push_back("<too long>");
    } else if (next.line) {
      out.push_back(*next.line);
    } else {
      break;
    }
  }
  writer.join();
  ::close(fds[0]);
  return out;
}

TEST(LineReader, GivesEachLineAndALastOneWithoutItsLineEnd) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(lines_of(""), Lines{});
  EXPECT_EQ(lines_of("a\nb\n"), (Lines{"a", "b"}));
  EXPECT_EQ(lines_of("a\n\nb"), (Lines{"a", "", "b"}));
  EXPECT_EQ(lines_of("{\"cmd\":\"app_info\"}"), Lines{"{\"cmd\":\"app_info\"}"});
  EXPECT_EQ(lines_of(std::string(100000, 'x') + "\ny"), (Lines{std::string(100000, 'x'), "y"}));
}

TEST(LineReader, RefusesALineOverTheCapAndGoesOnAtTheNextLineEnd) {
  using Lines = std::vector<std::string>;
  const std::string at_cap(10, 'x'), over(11, 'x'), far_over(200000, 'x');
  EXPECT_EQ(lines_of(at_cap + "\nabc\n", 10), (Lines{at_cap, "abc"}));
  EXPECT_EQ(lines_of(at_cap, 10), Lines{at_cap});
  EXPECT_EQ(lines_of(over + "\nabc\n", 10), (Lines{"<too long>", "abc"}));
  EXPECT_EQ(lines_of("ab\n" + over + "\n\ncd", 10), (Lines{"ab", "<too long>", "", "cd"}));
  // Refused as soon as it passes the cap, however much more follows before its end, or none.
  EXPECT_EQ(lines_of(far_over + "\nabc\n" + far_over, 10),
            (Lines{"<too long>", "abc", "<too long>"}));
  EXPECT_EQ(lines_of(far_over + far_over + "\n", 70000), (Lines{"<too long>"}));
}

// Input that never ends a line: the reader refuses it once it passes the cap, having held no
// more than the cap and one read.
TEST(LineReader, InputWithoutLineEndsIsRefusedOnceItPassesTheCap) {
  const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(zero, 0);
  LineReader reader(zero, 1 << 20);
  auto next = reader.next();
  EXPECT_TRUE(next.too_long);
  EXPECT_FALSE(next.line);
  ::close(zero);
}

TEST(LineReader, AnswersWokenWhenTheOtherDescriptorIsReadable) {
  int input[2], wake[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(wake), 0);
  ASSERT_EQ(::write(wake[1], "!", 1), 1);
  LineReader reader(input[0]);
  auto next = reader.next(wake[0]);
  EXPECT_TRUE(next.woken);
  EXPECT_FALSE(next.line);
  for (int fd : {input[0], input[1], wake[0], wake[1]}) ::close(fd);
}

// A pipe whose reader has stopped reading: full to the last byte.
void fill(int write_end) {
  const int flags = ::fcntl(write_end, F_GETFL);
  ASSERT_EQ(::fcntl(write_end, F_SETFL, flags | O_NONBLOCK), 0);
  const std::string block(65536, 'x');
  while (::write(write_end, block.data(), block.size()) > 0) {
  }
  while (::write(write_end, "x", 1) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(::fcntl(write_end, F_SETFL, flags), 0);
}

TEST(WriteAll, NeverBlocksWhereTheOtherDescriptorCannotBeSeen) {
  int out[2], wake[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(wake), 0);
  // A reader that keeps up takes the whole line, whatever waits on the other descriptor.
  ASSERT_EQ(::write(wake[1], "!", 1), 1);
  const std::string line = std::string(3 * PIPE_BUF + 5, 'a') + "\n";
  std::thread reader([&] {
    std::string got;
    char buf[1000];
    while (got.size() < line.size()) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, line);
  });
  EXPECT_EQ(write_all(out[1], line, wake[0]), Written::All);
  reader.join();

  // A reader that stopped: the write gives up as soon as the other descriptor is readable (here
  // at once), where a plain write would wait for ever.
  fill(out[1]);
  EXPECT_EQ(write_all(out[1], "more\n", wake[0]), Written::Woken);

  // A reader that has gone.
  ::close(out[0]);
  auto old = ::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write_all(out[1], "more\n", -1), Written::Gone);
  ::signal(SIGPIPE, old);
  for (int fd : {out[1], wake[0], wake[1]}) ::close(fd);
}

// Every failure but a reader that has gone is a failure, its cause in errno.
TEST(WriteAll, AFailedWriteIsNeverTakenForAGoneReader) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  errno = 0;
  EXPECT_EQ(write_all(full, "line\n"), Written::Failed);
  EXPECT_EQ(errno, ENOSPC);
  ::close(full);
  // A closed descriptor.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[1]);
  errno = 0;
  EXPECT_EQ(write_all(p[1], "line\n"), Written::Failed);
  EXPECT_EQ(errno, EBADF);
  ::close(p[0]);
}

// A terminal nobody reads reports room to poll while a write of more than that room sleeps
// inside the terminal. The write still gives up once the other descriptor is readable.
TEST(WriteAll, NeverSleepsInATerminalNobodyReads) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  int wake[2];
  ASSERT_EQ(::pipe(wake), 0);

  std::atomic<bool> returned{false};
  Written how = Written::All;
  const auto began = std::chrono::steady_clock::now();
  std::thread writer([&] {
    // Lines of a few hundred bytes, far more than the terminal holds.
    std::string lines;
    while (lines.size() < (std::size_t{4} << 20)) lines += std::string(300, 'a') + "\n";
    how = write_all(terminal, lines, wake[0]);
    returned = true;
  });
  // Let the writer fill the terminal and come to wait in it, then make the other descriptor
  // readable, as an ending signal does.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(returned.load());
  ASSERT_EQ(::write(wake[1], "!", 1), 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!returned && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(returned.load()) << "the write still slept in the terminal 10 s on";
  // A writer asleep in the terminal wakes once the terminal's other side is closed.
  ::close(master);
  writer.join();
  if (returned) {
    EXPECT_EQ(how, Written::Woken);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  for (int fd : {terminal, wake[0], wake[1]}) ::close(fd);
}

TEST(ReadRequest, TakesOrRefusesEachLine) {
  EXPECT_FALSE(read_request(""));
  EXPECT_FALSE(read_request(" \t\r"));
  auto request = [](std::string_view line) {
    auto r = read_request(line);
    EXPECT_TRUE(r && std::holds_alternative<LineRequest>(*r)) << line;
    return r && std::holds_alternative<LineRequest>(*r) ? std::get<LineRequest>(*r) : LineRequest{};
  };
  auto refusal = [](std::string_view line) {
    auto r = read_request(line);
    EXPECT_TRUE(r && std::holds_alternative<LineRefusal>(*r)) << line;
    return r && std::holds_alternative<LineRefusal>(*r) ? std::get<LineRefusal>(*r) : LineRefusal{};
  };
  auto r = request("{\"cmd\":\"app_info\"}\r");
  EXPECT_EQ(r.cmd, "app_info");
  EXPECT_EQ(r.args, nlohmann::json::object());
  r = request("{\"args\":{\"columns\":3},\"cmd\":\"review_waveform\"}");
  EXPECT_EQ(r.cmd, "review_waveform");
  EXPECT_EQ(r.args, (nlohmann::json{{"columns", 3}}));
  const std::string object_needed = "each line must be a JSON object with a string \"cmd\"";
  for (std::string_view line : {"[1]", "{\"cmd\":1}", "{\"args\":{}}", "{\"cmd\":\"a\"", "nul"}) {
    auto f = refusal(line);
    EXPECT_EQ(f.cmd, "") << line;
    EXPECT_EQ(f.error, object_needed) << line;
  }
  auto f = refusal("{\"cmd\":\"analyze\",\"args\":{\"fresh\":true,\"fresh\":false}}");
  EXPECT_EQ(f.cmd, "analyze");
  EXPECT_EQ(f.error, "invalid argument 'fresh' for analyze: duplicate field `fresh`");
  f = refusal("{\"cmd\":\"app_info\",\"cmd\":\"app_info\"}");
  EXPECT_EQ(f.error, "duplicate field `cmd` in the request");
  f = refusal("{\"cmd\":\"find_release\",\"args\":{\"text\":\"\xff\"}}");
  EXPECT_EQ(f.cmd, "find_release");
  EXPECT_EQ(f.error, "each line must be UTF-8 text");
}

}  // namespace
}  // namespace app::tools
