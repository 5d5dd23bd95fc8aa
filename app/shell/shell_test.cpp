// The window's logic that needs no display: window fitting, the refusals of the extras, the app
// scheme's file table, the envelopes, the outbox's ordering, and the autosave thread.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib.h>
#include <gtk/gtk.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/names.h"
#include "app/shell/autosave.h"
#include "app/shell/bridge.h"
#include "app/shell/extras.h"
#include "app/shell/fit.h"
#include "app/shell/instance.h"
#include "app/shell/scheme.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace app::shell {
namespace {

using ::testing::ElementsAre;
using testing_support::TempDir;

// Each case gives a monitor's scale and pixel size and the physical window size expected; the
// cases follow the rule in the table's own comments: the design size 1280x800 times the scale,
// capped at 0.95 of the monitor's width and at 0.95 of its height less 48 pixels times the scale,
// and never below one pixel. For 1280x720 at scale 1: 0.95 * 1280 = 1216 and 0.95 * 720 - 48 =
// 636.
TEST(FitWindow, SizesForMonitors) {
  struct Case {
    double scale;
    std::uint32_t w, h;
    PhysicalSize want;
  };
  const Case cases[] = {
      {1, 1920, 1080, {1280, 800}},
      {2, 1920, 1080, {1824, 930}},           // min(2560, 1824) x min(1600, 1026 - 96)
      {1, 1366, 768, {1280, 682}},            // 681.6 rounds up
      {1, 1280, 720, {1216, 636}},            // 684 - 48
      {1, 0, 0, {1, 1}},                      // degenerate monitor
      {1, 3840, 2160, {1280, 800}},           // never larger than the design size
      {1.5, 2560, 1440, {1920, 1200}},        // fractional scale
      {1, 4294967295u, 4294967295u, {1280, 800}},
      {1, 1, 1, {1, 1}},
  };
  // The streamed size and scale name the failing case, since the table's entries carry no names of
  // their own.
  for (const auto& c : cases) {
    EXPECT_EQ(fit_window(c.scale, c.w, c.h), c.want) << c.w << "x" << c.h << " @" << c.scale;
  }
}

TEST(FitWindow, HalfPixelsRoundAwayFromZero) {
  // 0.95 * 1330 = 1263.5 and 0.95 * 770 - 48 = 683.5
  EXPECT_EQ(fit_window(1, 1330, 770), (PhysicalSize{1264, 684}));
}

// A NaN scale makes every comparison false, so this checks only the lower bound of one pixel per
// side and not any particular size.
TEST(FitWindow, NanScaleKeepsAtLeastOnePixel) {
  PhysicalSize s = fit_window(std::nan(""), 1920, 1080);
  EXPECT_GE(s.width, 1u);
  EXPECT_GE(s.height, 1u);
}

// Accepted are an upper-case scheme, a port, a query and fragment, a user part, a bracketed IPv6
// host and percent-escapes, as long as the scheme is https and a non-empty host follows "//".
TEST(RefuseAddress, OnlyHttpsWithAHost) {
  const char* allowed[] = {
      "https://www.discogs.com/release/249504",
      "HTTPS://www.discogs.com/",
      "https://api.discogs.com:443/x?y=1#z",
      "https://user@example.com/",
      "https://[::1]/",
      "https://example.com",
      "https://www.discogs.com/artist/Caf%C3%A9",
  };
  for (const char* a : allowed) EXPECT_EQ(refuse_address(a), std::nullopt) << a;
  // Refused are other schemes, an empty or missing host (a port, a user or empty brackets alone),
  // a missing "//", a space, a newline, a backslash before "@", leading blanks and the empty
  // string.
  const char* refused[] = {
      "file:///etc/passwd",
      "http://example.com/",
      "javascript:alert(1)",
      "https://",
      "https:///etc/passwd",
      "https://:443/",
      "https://user@/",
      "https://[]/",
      "https:example.com",
      "https://exa mple.com/",
      "https://example.com/\n--new-window",
      "https://example.com\\@evil.com/",
      "  https://example.com/",
      "mailto:someone@example.com",
      "",
  };
  // Each refusal carries the same text, so the caller cannot tell which rule an address broke.
  for (const char* r : refused) {
    EXPECT_EQ(refuse_address(r), "only https addresses with a host can be opened") << r;
  }
}

TEST(Dialog, FilterPatternsMatchAnyCase) {
  // Each letter of the extension becomes a bracket of its lower and upper case, so one glob
  // pattern matches any mix of cases.
  EXPECT_EQ(any_case_pattern("wav"), "*.[wW][aA][vV]");
  EXPECT_EQ(any_case_pattern("aifc"), "*.[aA][iI][fF][cC]");
  // The sink takes over the filter's floating reference, so the unref at the end of the test frees
  // it.
  GtkFileFilter* filter = g_object_ref_sink(recordings_filter());
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "Recordings");
  // Only the display name is filled in and flagged as present, so the filter decides on the name
  // alone.
  auto shown = [filter](const char* name) {
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = name;
    return gtk_file_filter_filter(filter, &info) == TRUE;
  };
  // Mixed case and the three extensions wav, aif, aiff and aifc's forms all pass.
  for (const char* name : {"side a.wav", "SIDE B.WAV", "x.Wav", "b.aif", "c.AIFF", "d.AiFc"}) {
    EXPECT_TRUE(shown(name)) << name;
  }
  // The extension must end the name: "a.wav.txt" fails, and a bare "wav" without a dot does not
  // match "*.".
  for (const char* name : {"notes.txt", "a.wav.txt", "a.mp3", "wav", "a.flac"}) {
    EXPECT_FALSE(shown(name)) << name;
  }
  g_object_unref(filter);
}

// Comment lines, a non-file address and blank lines are dropped, a last line without CRLF still
// counts, and percent-escapes are decoded into the path's bytes, including a two-byte UTF-8
// character.
TEST(Drop, LocalPathsOfAUriList) {
  EXPECT_THAT(paths_of_uri_list("# comment\r\nfile:///music/Side%20A.wav\r\n"
                                "https://example.com/x.wav\r\nfile:///music/B%C3%A9.aiff\r\n"
                                "\r\nfile:///music/last.wav"),
              ElementsAre("/music/Side A.wav", "/music/Bé.aiff", "/music/last.wav"));
  EXPECT_THAT(paths_of_uri_list(""), ElementsAre());
}

TEST(Names, OnlyUtf8PathsAreTakenAndTheRestNamedAsShown) {
  struct Case {
    const char* path;
    const char* refusal;  // nullptr: taken
  };
  // A name that is not valid UTF-8 is shown with each bad sequence replaced by the replacement
  // character; a bad file name shows only the base name, a bad folder on the way shows the whole
  // path, and a sequence cut short counts as bad.
  const Case cases[] = {
      {"/music/Side A.wav", nullptr},
      {"/music/B\xc3\xa9 side.aiff", nullptr},
      {"/music/caf\xe9.wav",
       "'caf\xef\xbf\xbd.wav' can't be opened: its name is not valid UTF-8. Rename the file and "
       "open it again."},
      {"/music/\xe9t\xe9/side.wav",
       "'/music/\xef\xbf\xbdt\xef\xbf\xbd/side.wav' can't be opened: the name of a folder on its way "
       "is not valid UTF-8. Rename the folder and open it again."},
      {"/music/a\xc3.wav",  // cut in the middle of a character
       "'a\xef\xbf\xbd.wav' can't be opened: its name is not valid UTF-8. Rename the file and open it "
       "again."},
  };
  for (const auto& c : cases) {
    auto got = name_refusal(c.path);
    if (c.refusal) {
      EXPECT_EQ(got, std::optional<std::string>(c.refusal)) << c.path;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.path;
    }
  }
  // Only the first path with a bad name in the list's order is reported; the later one is ignored.
  EXPECT_EQ(first_name_refusal({"/a.wav", "/caf\xe9.wav", "/\xff.wav"}),
            name_refusal("/caf\xe9.wav"));
  EXPECT_EQ(first_name_refusal({"/a.wav", "/b.wav"}), std::nullopt);
}

// Runs the default main context until `done` is ready (the answering side of the socket).
template <typename T>
T serve_until(std::future<T>& done) {
  // Polling with a zero wait keeps this thread free to run the default main context, which is the
  // side that answers the socket; without the iterations the other thread's request would never be
  // read. The 1 ms sleep keeps the loop from spinning.
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done.get();
}

TEST(OneWindow, ALaterStartHandsItsFilesToTheFirst) {
  TempDir dir;
  const std::string folder = dir.file("runtime/platterhand");
  // The claim is default-constructed and then move-assigned, which checks that a Claim can be
  // moved into.
  auto first = Instance::Claim{};
  first = Instance::claim(folder);
  ASSERT_TRUE(first.first) << first.error;
  // a second start, here from the same process, finds the lock taken
  auto second = Instance::claim(folder);
  EXPECT_FALSE(second.first);
  EXPECT_TRUE(second.running) << second.error;

  std::vector<std::vector<std::string>> got;
  first.first->serve([&got](std::vector<std::string> paths) { got.push_back(std::move(paths)); });
  // any bytes a path may hold arrive unchanged, and a start without files asks for nothing
  const std::vector<std::string> paths = {"/music/Side A.wav", "/music/caf\xe9.wav",
                                          "/music/two\nlines.wav"};
  // Two rounds: paths carrying a non-UTF-8 byte and a newline, which must arrive unchanged, then
  // an empty list, which must still reach the callback as one empty request.
  for (const auto& sent : {paths, std::vector<std::string>{}}) {
    // The hand-over runs on another thread because this thread must run the loop that serves the
    // socket.
    auto handed = std::async(std::launch::async, [&] {
      return hand_over(folder, sent, std::chrono::seconds(2), std::chrono::seconds(10));
    });
    HandOver result = serve_until(handed);
    EXPECT_EQ(result.kind, HandOver::Kind::Taken) << result.error;
  }
  // The callback ran exactly twice, in the order the requests were sent, the empty one included.
  EXPECT_THAT(got, ElementsAre(paths, std::vector<std::string>{}));

  // once the first has stopped serving, nothing answers; once it is gone, the next start is first
  first.first->stop_serving();
  auto unreachable = hand_over(folder, paths, std::chrono::milliseconds(100), std::chrono::seconds(1));
  EXPECT_EQ(unreachable.kind, HandOver::Kind::Unreachable);
  EXPECT_FALSE(Instance::claim(folder).first);
  first.first.reset();
  EXPECT_TRUE(Instance::claim(folder).first);
}

TEST(OneWindow, ASocketLeftByAnAbnormalEndIsReplaced) {
  TempDir dir;
  const std::string folder = dir.file("platterhand");
  {
    // This claim ends with the block, leaving the folder behind for the stale socket made next.
    auto claim = Instance::claim(folder);
    ASSERT_TRUE(claim.first);
  }
  // what a killed program leaves: a bound socket file nobody listens on
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = folder + "/window.sock";
  // snprintf truncates to the size of sun_path and always ends the string, so a long path cannot
  // overrun the address.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  // Connecting to the stale file fails, which counts as no program running rather than as an
  // error.
  EXPECT_EQ(hand_over(folder, {}, std::chrono::milliseconds(50), std::chrono::seconds(1)).kind,
            HandOver::Kind::Unreachable);
  // The claim must replace the stale socket file and listen in its place, as the hand-over that
  // follows proves.
  auto claim = Instance::claim(folder);
  ASSERT_TRUE(claim.first) << claim.error;
  std::vector<std::string> got;
  claim.first->serve([&got](std::vector<std::string> paths) { got = std::move(paths); });
  auto handed = std::async(std::launch::async, [&] {
    return hand_over(folder, {"/a.wav"}, std::chrono::seconds(2), std::chrono::seconds(10));
  });
  EXPECT_EQ(serve_until(handed).kind, HandOver::Kind::Taken);
  EXPECT_THAT(got, ElementsAre("/a.wav"));
}

TEST(OneWindow, FilesSentToAProgramThatNeverTakesThemAreNotTaken) {
  TempDir dir;
  const std::string folder = dir.file("platterhand");
  // The claim listens, but this thread never runs the main context, so the connection is accepted
  // by the system yet never read.
  auto claim = Instance::claim(folder);
  ASSERT_TRUE(claim.first);
  // listening, but its loop never runs
  auto started = std::chrono::steady_clock::now();
  // The 300 ms answer wait ends the attempt; the check below that it ends well under 5 s shows the
  // wait is bounded.
  auto result = hand_over(folder, {"/a.wav"}, std::chrono::seconds(1), std::chrono::milliseconds(300));
  EXPECT_EQ(result.kind, HandOver::Kind::Unanswered);
  EXPECT_EQ(result.error, "it did not take the files in time");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(OneWindow, TheFolderIsTheUsersWhateverTheEnvironment) {
  TempDir dir;
  // The cases below call instance_dir_of with the runtime variable's value, the user id, the
  // system's per-user base and the temporary folder.
  const unsigned uid = getuid();
  const std::string run_user = dir.file("run/user");
  const std::string own = run_user + "/" + std::to_string(uid);
  const std::string tmp = dir.file("tmp");
  ASSERT_EQ(g_mkdir_with_parents(own.c_str(), 0700), 0);
  // a desktop session and a launcher or `env -i` shell beside it meet in the session's folder
  EXPECT_EQ(instance_dir_of(own.c_str(), uid, run_user, tmp), own + "/platterhand");
  EXPECT_EQ(instance_dir_of(nullptr, uid, run_user, tmp), own + "/platterhand");
  EXPECT_EQ(instance_dir_of("", uid, run_user, tmp), own + "/platterhand");
  EXPECT_EQ(instance_dir_of("relative/run", uid, run_user, tmp), own + "/platterhand");
  // a runtime folder of the session's own choosing is kept
  EXPECT_EQ(instance_dir_of("/somewhere", uid, run_user, tmp), "/somewhere/platterhand");
  // the system's folder is taken only when it is this user's and private
  ASSERT_EQ(::chmod(own.c_str(), 0755), 0);
  EXPECT_EQ(instance_dir_of(nullptr, uid, run_user, tmp), tmp + "/platterhand-" + std::to_string(uid));
  ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
  // Another user id finds a folder it does not own, and falls back the same way.
  EXPECT_EQ(instance_dir_of(nullptr, uid + 1, run_user, tmp),
            tmp + "/platterhand-" + std::to_string(uid + 1));
  // without it, one private folder per user in the temporary folder
  EXPECT_EQ(instance_dir_of(nullptr, uid, dir.file("none"), tmp), tmp + "/platterhand-" + std::to_string(uid));
}

TEST(OneWindow, AFolderOthersCanEnterOrALinkIsNotUsed) {
  TempDir dir;
  const std::string open_to_all = dir.file("platterhand-open");
  // The folder is made 0700 and then widened with chmod, since the process umask could strip bits
  // given to mkdir.
  ASSERT_EQ(::mkdir(open_to_all.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open_to_all.c_str(), 0777), 0);
  // A folder others can enter is refused outright, with running false, so no hand-over is tried.
  auto claim = Instance::claim(open_to_all);
  EXPECT_FALSE(claim.first);
  EXPECT_FALSE(claim.running);
  EXPECT_EQ(claim.error, "the folder " + open_to_all + " is not a private folder of this user's");
  const std::string real = dir.file("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  const std::string link = dir.file("platterhand-link");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  // A symbolic link to a private folder is refused as well, while the real folder it points to is
  // accepted.
  EXPECT_FALSE(Instance::claim(link).first);
  EXPECT_TRUE(Instance::claim(real).first);
}

// Binds a socket file at `path`, as a program that ended abnormally leaves one.
void socket_at(const std::string& path) {
  // The socket is only bound, never listened on, and closed at once, leaving a file that refuses
  // connections.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// Something in the way of the lock, its socket or its folder: the text names what is in the way
// and where, not only the folder or an odd system error ("No such device or address").
TEST(OneWindow, WhatStandsInTheWayIsNamed) {
  // Each step puts one kind of object at the lock's or the socket's name, and the error must name
  // that kind and that path.
  TempDir dir;
  const std::string folder = dir.file("platterhand");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((folder + "/window.lock").c_str(), 0700), 0);
  EXPECT_EQ(Instance::claim(folder).error,
            "can't open " + folder + "/window.lock: a folder is in its place");
  ASSERT_EQ(::rmdir((folder + "/window.lock").c_str()), 0);
  socket_at(folder + "/window.lock");
  EXPECT_EQ(Instance::claim(folder).error,
            "can't open " + folder + "/window.lock: a socket is in its place");
  ASSERT_EQ(::unlink((folder + "/window.lock").c_str()), 0);
  ASSERT_EQ(::mkdir((folder + "/window.sock").c_str(), 0700), 0);
  EXPECT_EQ(Instance::claim(folder).error,
            "can't listen on " + folder + "/window.sock: a folder is in its place");

  // A file where the folder, or a folder on its way, should be.
  const std::string file = dir.write("plain", "x");
  // When the folder itself is a file, or a socket lies on its path, the text names the blocking
  // path and its kind, not just the folder asked for.
  EXPECT_EQ(Instance::claim(file).error, "can't make the folder " + file + ": " + file +
                                             " is a file, not a folder");
  socket_at(dir.file("sock"));
  EXPECT_EQ(Instance::claim(dir.file("sock/platterhand")).error,
            "can't make the folder " + dir.file("sock/platterhand") + ": " + dir.file("sock") +
                " is a socket, not a folder");
}

// A link at the lock's name is never followed: a dangling one would have the lock made wherever
// it points, outside the folder, and one to a file would lock (and keep open) another's file.
TEST(OneWindow, ALinkAtTheLockIsNeverFollowed) {
  TempDir dir;
  const std::string folder = dir.file("platterhand");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string lock = folder + "/window.lock";
  const std::string existing = dir.write("elsewhere.txt", "the user's");
  // One dangling link and one to an existing file; each claim must fail without following the
  // link.
  for (const std::string& target : {dir.file("nowhere"), existing}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(::symlink(target.c_str(), lock.c_str()), 0);
    auto claim = Instance::claim(folder);
    EXPECT_FALSE(claim.first);
    EXPECT_EQ(claim.error, "can't open " + lock + ": a symbolic link is in its place");
    ASSERT_EQ(::unlink(lock.c_str()), 0);
  }
  // The dangling target was never created and the existing file's contents are unchanged.
  EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));
  EXPECT_EQ(testing_support::read_all(existing), "the user's");
}

// A second start run on its own thread, as start_or_hand_over from another process would.
struct SecondStart {
  // Counts calls of the notice callback that start_or_hand_over is given.
  std::atomic<int> notices{0};
  // Declared after notices, so it is destroyed first; the destructor of a future from std::async
  // waits for the task, so the task never outlives the counter it increments.
  std::future<Start> done;
  SecondStart(const std::string& folder, std::vector<std::string> paths,
              std::chrono::milliseconds give_up = std::chrono::seconds(120)) {
    // The task captures this, so the SecondStart must stay in place until done is ready.
    done = std::async(std::launch::async, [this, folder, paths, give_up] {
      return start_or_hand_over(folder, paths, std::chrono::milliseconds(200), [this] { ++notices; },
                                give_up);
    });
  }
};

// A program that holds the lock but never answers (its window hung while coming up, running or
// closing): a start from a desktop menu would wait silently for ever. It gives up after its wait,
// saying the holder is not responding, and opens no window of its own.
TEST(OneWindow, ASecondStartBehindAHungProgramGivesUp) {
  TempDir dir;
  const std::string folder = dir.file("platterhand");
  auto first = Instance::claim(folder);
  ASSERT_TRUE(first.first);
  // First the claim listens but its loop never runs; then it stops serving while keeping the lock.
  // Both must end the same way.
  for (bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "listening, its loop stuck" : "no longer listening, the lock kept");
    if (!listening) first.first->stop_serving();
    // An 800 ms wait instead of the 120 s default, so the test gives up quickly; 60 s below is
    // only an outer bound.
    SecondStart second(folder, {"/music/a.wav"}, std::chrono::milliseconds(800));
    ASSERT_EQ(second.done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    Start start = second.done.get();
    // Only the unresponsive flag is set, an error text is given, and the notice ran exactly once,
    // not once per retry.
    EXPECT_TRUE(start.unresponsive);
    EXPECT_FALSE(start.first);
    EXPECT_FALSE(start.handed);
    EXPECT_FALSE(start.refused);
    EXPECT_FALSE(start.error.empty());
    EXPECT_EQ(second.notices, 1);
  }
}

TEST(OneWindow, ASecondStartWaitsForAFirstStartStillComingUp) {
  TempDir dir;
  const std::string folder = dir.file("platterhand");
  auto first = Instance::claim(folder);
  ASSERT_TRUE(first.first);
  // the first holds the lock and listens, but its window is not up for a while
  SecondStart second(folder, {"/music/a.wav"});
  // After 1.5 s the second start must still be waiting rather than have given up or taken over.
  EXPECT_EQ(second.done.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
  std::vector<std::vector<std::string>> got;
  first.first->serve([&got](std::vector<std::string> paths) { got.push_back(std::move(paths)); });
  // Once the callback is set, running the loop lets the waiting start hand its file over; the
  // notice still ran only once.
  Start start = serve_until(second.done);
  EXPECT_TRUE(start.handed) << start.error;
  EXPECT_FALSE(start.first);
  EXPECT_THAT(got, ElementsAre(std::vector<std::string>{"/music/a.wav"}));
  EXPECT_EQ(second.notices, 1);
}

TEST(OneWindow, ASecondStartTakesOverFromAProgramThatCloses) {
  TempDir dir;
  const std::string folder = dir.file("platterhand");
  {
    // closing while the request waits to be read: the connection ends unanswered
    auto first = Instance::claim(folder);
    ASSERT_TRUE(first.first);
    SecondStart second(folder, {"/music/a.wav"});
    EXPECT_EQ(second.done.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    // Destroying the first releases the lock while the request waits unread, so the waiting start
    // becomes the first itself.
    first.first.reset();
    Start start = second.done.get();
    EXPECT_TRUE(start.first) << start.error;
    EXPECT_FALSE(start.handed);
  }
  {
    // closed: no longer serving, but still writing out the review with the lock held
    auto first = Instance::claim(folder);
    ASSERT_TRUE(first.first);
    // The callback fails the test if reached, which proves a program that has stopped serving
    // takes no files while still holding the lock.
    first.first->serve([](std::vector<std::string>) { ADD_FAILURE() << "a closing program took files"; });
    first.first->stop_serving();
    SecondStart second(folder, {"/music/a.wav"});
    EXPECT_EQ(second.done.wait_for(std::chrono::milliseconds(1000)), std::future_status::timeout);
    // Releasing the lock after a second of waiting turns the second start into the first, with no
    // hand-over.
    first.first.reset();
    Start start = second.done.get();
    EXPECT_TRUE(start.first) << start.error;
    EXPECT_FALSE(start.handed);
    EXPECT_EQ(second.notices, 1);
  }
}

TEST(OneWindow, ARequestWithAnEmptyPathIsRefusedAndOpensNothing) {
  TempDir dir;
  const std::string folder = dir.file("platterhand");
  auto first = Instance::claim(folder);
  ASSERT_TRUE(first.first);
  std::vector<std::vector<std::string>> got;
  first.first->serve([&got](std::vector<std::string> paths) { got.push_back(std::move(paths)); });
  // An empty path anywhere in the list, or as the only one, refuses the whole request, and none of
  // its paths reach the callback.
  for (const std::vector<std::string>& paths :
       {std::vector<std::string>{"/music/a.wav", "", "/music/b.wav"}, std::vector<std::string>{""}}) {
    auto handed = std::async(std::launch::async, [&] {
      return hand_over(folder, paths, std::chrono::seconds(2), std::chrono::seconds(10));
    });
    HandOver result = serve_until(handed);
    EXPECT_EQ(result.kind, HandOver::Kind::Refused) << result.error;
    EXPECT_EQ(result.error, "it refused the request");
  }
  EXPECT_TRUE(got.empty());
  // a start with such a request ends, and does not ask again and again
  SecondStart second(folder, {"/music/a.wav", ""});
  Start start = serve_until(second.done);
  EXPECT_TRUE(start.refused);
  EXPECT_FALSE(start.handed);
  EXPECT_TRUE(got.empty());
}

TEST(AppScheme, ServesTheFourFilesByExactName) {
  struct Case {
    const char* host;
    const char* path;
    const char* content_type;  // nullptr: not found
  };
  // Only the four names on host localhost are found; case changes, dot segments, doubled or
  // trailing slashes, other paths and any other host are not found.
  const Case cases[] = {
      {"localhost", "/index.html", "text/html; charset=utf-8"},
      {"localhost", "/main.js", "text/javascript; charset=utf-8"},
      {"localhost", "/styles.css", "text/css; charset=utf-8"},
      {"localhost", "/licenses.txt", "text/plain; charset=utf-8"},
      {"localhost", "/nope", nullptr},
      {"localhost", "/", nullptr},
      {"localhost", "/INDEX.HTML", nullptr},
      {"localhost", "/./index.html", nullptr},
      {"localhost", "/../index.html", nullptr},
      {"localhost", "//index.html", nullptr},
      {"localhost", "/index.html/", nullptr},
      {"localhost", "/etc/passwd", nullptr},
      {"main", "/index.html", nullptr},
      {"", "/index.html", nullptr},
  };
  for (const auto& c : cases) {
    auto f = page_file(c.host, c.path);
    if (c.content_type) {
      ASSERT_TRUE(f) << c.host << c.path;
      EXPECT_EQ(f->content_type, c.content_type);
      // The resource's name ends with the asked path, tying each entry to its own file.
      EXPECT_TRUE(f->resource.ends_with(std::string_view(c.path)));
    } else {
      EXPECT_FALSE(f) << c.host << c.path;
    }
  }
  // The policy must start from self only and never allow eval.
  EXPECT_TRUE(kContentSecurityPolicy.starts_with("default-src 'self'"));
  EXPECT_EQ(kContentSecurityPolicy.find("unsafe-eval"), std::string_view::npos);
}

TEST(Envelope, ValueBytesAndError) {
  Reply json;
  // The envelope keeps the value's key order, "b" before "a", and writes null as null.
  json.value = {{"b", 1}, {"a", nullptr}};
  EXPECT_EQ(envelope(json), R"({"ok":true,"value":{"b":1,"a":null}})");

  Reply bytes;
  bytes.kind = Reply::Kind::Bytes;
  // All 256 byte values, high to low, must survive base64 in the envelope and decode back to the
  // same bytes.
  for (int i = 0; i < 256; ++i) bytes.bytes.push_back(static_cast<std::uint8_t>(255 - i));
  auto e = nlohmann::json::parse(envelope(bytes));
  ASSERT_TRUE(e["bytes"].is_string());
  gsize n = 0;
  guchar* back = g_base64_decode(e["bytes"].get<std::string>().c_str(), &n);
  ASSERT_EQ(n, 256u);
  EXPECT_TRUE(std::equal(bytes.bytes.begin(), bytes.bytes.end(), back));
  g_free(back);
  Reply empty;
  empty.kind = Reply::Kind::Bytes;
  // An empty byte reply gives an empty string, not a missing key.
  EXPECT_EQ(envelope(empty), R"({"ok":true,"bytes":""})");

  Reply err;
  err.kind = Reply::Kind::Error;
  err.error = "no review is open";
  EXPECT_EQ(envelope(err), R"({"ok":false,"error":"no review is open"})");
}

TEST(Envelope, InvalidUtf8AndNonFiniteNumbersNeverThrow) {
  Reply r;
  // Invalid UTF-8 in a string and non-finite numbers would make a plain JSON dump throw; here the
  // bad byte becomes the replacement character and NaN and infinity become null.
  r.value = {{"path", std::string("/music/\xff.wav")}, {"x", std::nan("")},
             {"y", INFINITY}};
  EXPECT_EQ(envelope(r), "{\"ok\":true,\"value\":{\"path\":\"/music/\xEF\xBF\xBD.wav\","
                         "\"x\":null,\"y\":null}}");
  Reply e;
  e.kind = Reply::Kind::Error;
  // A sequence cut short at the end of an error text is replaced the same way.
  e.error = "bad \xc3";
  EXPECT_EQ(envelope(e), "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD\"}");
}

// An outbox whose page is a list, and whose deliveries finish when the test says so.
struct FakePage {
  // "batch:" is followed by a JSON array of [channel, value] pairs; the tests parse it after
  // stripping those six characters.
  std::vector<std::string> seen;  // "batch:<json>" and "answer:<n>" in arrival order
  std::vector<std::function<void()>> pending;
  int wakes = 0;
  // When false, each delivery's done callback is kept in pending, so the test decides when the
  // page has taken a batch.
  bool auto_done = true;
  // Declared after the fields its callbacks touch, so they exist before the box can call back; the
  // second callback counts wakes.
  std::shared_ptr<Outbox> box = std::make_shared<Outbox>(
      [this](std::string batch, std::function<void()> done) {
        seen.push_back("batch:" + batch);
        if (auto_done) {
          done();
        } else {
          pending.push_back(std::move(done));
        }
      },
      [this] { ++wakes; });
  void answer(int n) {
    // The answer's callback records its number, so the order of answers against batches shows in
    // seen.
    box->answer([this, n] { seen.push_back("answer:" + std::to_string(n)); });
  }
};

TEST(Outbox, ProgressIsDeliveredBeforeTheAnswerInOneBatch) {
  FakePage page;
  page.box->send(7, R"({"i":0})");
  page.box->send(7, R"({"i":1})");
  page.answer(1);
  page.box->send(8, R"({"i":2})");
  // Four events but one wake: the box asks to be drained once and waits for that drain before
  // asking again.
  EXPECT_EQ(page.wakes, 1);  // one wake until drained
  // Messages queued before the answer go out in one batch ahead of it; the message after the
  // answer waits for a later batch.
  page.box->drain();
  EXPECT_THAT(page.seen, ElementsAre(R"(batch:[[7,{"i":0}],[7,{"i":1}]])", "answer:1",
                                     R"(batch:[[8,{"i":2}]])"));
}

TEST(Outbox, AnAnswerWaitsUntilThePageHasTakenTheBatch) {
  FakePage page;
  page.auto_done = false;
  page.box->send(1, "0");
  page.answer(1);
  page.answer(2);
  // The batch is handed over, but both answers wait for its done callback.
  page.box->drain();
  EXPECT_THAT(page.seen, ElementsAre("batch:[[1,0]]"));
  page.box->drain();  // a wake while the batch is under way changes nothing
  EXPECT_THAT(page.seen, ElementsAre("batch:[[1,0]]"));
  ASSERT_EQ(page.pending.size(), 1u);
  // Calling done lets the held answers through, in the order they were given.
  page.pending[0]();
  EXPECT_THAT(page.seen, ElementsAre("batch:[[1,0]]", "answer:1", "answer:2"));
}

TEST(Outbox, LargeRunsAreSplitIntoBatchesInOrder) {
  FakePage page;
  // Two full batches and three left over, so the run must split into three batches followed by the
  // answer, four entries in all.
  const std::size_t total = Outbox::kMaxBatch * 2 + 3;
  for (std::size_t i = 0; i < total; ++i) page.box->send(3, std::to_string(i));
  page.answer(9);
  page.box->drain();
  ASSERT_EQ(page.seen.size(), 4u);
  std::size_t next = 0;
  for (std::size_t b = 0; b < 3; ++b) {
    // The counter across batches checks that values stay in send order over the batch boundaries.
    auto batch = nlohmann::json::parse(page.seen[b].substr(6));
    for (const auto& pair : batch) {
      ASSERT_EQ(pair[0], 3);
      ASSERT_EQ(pair[1], next++);
    }
  }
  EXPECT_EQ(next, total);
  EXPECT_EQ(page.seen[3], "answer:9");
}

TEST(Outbox, PostedWorkRunsInOrderAndItsMessagesFollowEarlierOnes) {
  FakePage page;
  // Posted work runs during the drain, so its message comes after the one sent directly even
  // though it was posted first, and the answer posted last follows the batch.
  page.box->post([&] { page.box->send(1, "\"from work\""); });
  page.box->send(1, "\"direct\"");
  page.box->post([&] { page.answer(5); });
  page.box->drain();
  EXPECT_THAT(page.seen, ElementsAre(R"(batch:[[1,"direct"],[1,"from work"]])", "answer:5"));
}

TEST(Outbox, MessagesFromManyThreadsKeepEachThreadsOrder) {
  FakePage page;
  // Batches may interleave the threads, but each channel's values must arrive in its own order,
  // and the count shows nothing was lost.
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) page.box->send(t, std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  page.box->drain();
  std::vector<int> next(kThreads, 0);
  int count = 0;
  for (const auto& s : page.seen) {
    for (const auto& pair : nlohmann::json::parse(s.substr(6))) {
      int t = pair[0];
      ASSERT_EQ(pair[1], next[t]++);
      ++count;
    }
  }
  EXPECT_EQ(count, kThreads * kEach);
}

TEST(Outbox, CloseDropsWhatIsQueuedAndWhatComesLater) {
  FakePage page;
  int ran = 0;
  page.box->post([&] { ++ran; });
  // After close, the queued task, a later post and an answer are all dropped, and nothing reaches
  // the page.
  page.box->close();
  page.box->post([&] { ++ran; });
  page.answer(1);
  page.box->drain();
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(page.seen.empty());
}

TEST(Outbox, AThrowingTaskDoesNotStopTheQueue) {
  FakePage page;
  // The exception stays inside the box; the answer queued after the task is still delivered.
  page.box->post([] { throw std::runtime_error("boom"); });
  page.answer(1);
  page.box->drain();
  EXPECT_THAT(page.seen, ElementsAre("answer:1"));
}

TEST(Autosave, PassesEvery100msUntilStopped) {
  // The fake clock sets the times the passes see, so the spacing checked below is exact rather
  // than measured.
  testing_support::FakeClock clock;
  auto start = clock.now();
  std::atomic<int> passes{0};
  std::vector<std::chrono::steady_clock::time_point> times;
  std::mutex mu;
  std::string error;
  auto autosave = Autosave::start(
      [&](std::chrono::steady_clock::time_point now) {
        std::lock_guard lock(mu);
        times.push_back(now);
        ++passes;
      },
      clock, &error);
  ASSERT_TRUE(autosave) << error;
  while (passes.load() < 5) std::this_thread::yield();
  // Destroying the autosave joins its thread; the count taken after must not grow during the 20 ms
  // sleep.
  autosave.reset();  // joins: no pass runs after this
  int after = passes.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(passes.load(), after);
  std::lock_guard lock(mu);
  for (std::size_t i = 0; i < 5; ++i) {
    // Pass i sees the start time plus (i + 1) times 100 ms: the first at 100 ms, the fifth at 500
    // ms.
    EXPECT_EQ(times[i] - start, std::chrono::milliseconds(100) * (i + 1));
  }
}

}  // namespace
}  // namespace app::shell
