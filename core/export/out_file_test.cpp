#include "core/export/out_file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fsync_log.h"
#include "testing/temp_dir.h"

namespace core::export_ {
namespace {

using testing_support::TempDir;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Files handed to a syncer are synced and closed by the time `wait` answers, and the failure
// reported is the one with the lowest tag, whatever order they were handed over in. (A socket
// can't be synced: fsync refuses it with EINVAL.)
TEST(Syncer, WaitAnswersWhenAllAreSyncedWithTheLowestFailure) {
  TempDir dir;
  testing_support::clear_synced_files();
  Syncer syncer;
  std::vector<int> fds;
  for (int k = 0; k < 6; ++k) {
    auto fd = create_exclusive(dir.file("f" + std::to_string(k)));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(*fd, "x", 1), 1);
    fds.push_back(*fd);
    syncer.add(*fd, static_cast<std::size_t>(10 + k));
  }
  int pair_a[2], pair_b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_a), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_b), 0);
  syncer.add(pair_a[0], 7);
  syncer.add(pair_b[0], 4);
  auto r = syncer.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().first, 4u);
  EXPECT_EQ(r.error().second.code, EINVAL);
  for (int fd : fds) EXPECT_FALSE(is_open(fd)) << fd;
  EXPECT_FALSE(is_open(pair_a[0]));
  EXPECT_FALSE(is_open(pair_b[0]));
  ::close(pair_a[1]);
  ::close(pair_b[1]);
  // Every regular file went through fsync.
  const std::string root = std::filesystem::canonical(dir.path()).string() + "/";
  std::size_t synced = 0;
  for (const auto& s : testing_support::synced_files())
    if (s.path.starts_with(root)) ++synced;
  EXPECT_EQ(synced, fds.size());

  // Nothing failing: success, and again after more files.
  Syncer calm;
  EXPECT_TRUE(calm.wait());
  auto fd = create_exclusive(dir.file("g"));
  ASSERT_TRUE(fd);
  calm.add(*fd, 0);
  EXPECT_TRUE(calm.wait());
  EXPECT_FALSE(is_open(*fd));
}

// A name something already holds is never taken: the creation fails and the file stays.
TEST(CreateExclusive, FailsOnAnExistingNameAndLeavesItAlone) {
  TempDir dir;
  const std::string path = dir.write("taken", "someone's");
  auto fd = create_exclusive(path);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().code, EEXIST);
  EXPECT_EQ(testing_support::read_all(path), "someone's");
  auto fresh = create_exclusive(dir.file("free"));
  ASSERT_TRUE(fresh);
  ::close(*fresh);
}

// The content a file's writer digests as it writes, its head patched at the end, is the one a
// reader of the finished file gets; a patch past the head leaves it to the reader.
TEST(OutFileContent, TheWritersDigestIsTheReaders) {
  TempDir dir;
  std::string bytes;
  for (std::size_t i = 0; i < ContentDigest::kHead * 3 + 3; ++i) bytes += static_cast<char>((i * 131 + i / 7) & 0xFF);
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{ContentDigest::kHead}, bytes.size()}) {
    for (bool past_head : {false, true}) {
      SCOPED_TRACE(testing::Message() << size << (past_head ? " patched past the head" : ""));
      const std::string path = dir.file("f" + std::to_string(size) + (past_head ? "p" : ""));
      auto file = OutFile::create(path);
      ASSERT_TRUE(file);
      file->keep_content();
      for (std::size_t at = 0; at < size; at += 7777) {
        ASSERT_TRUE(file->write(std::string_view(bytes).substr(at, std::min<std::size_t>(7777, size - at))));
      }
      ASSERT_TRUE(file->flush());
      if (size > 40) {
        ASSERT_TRUE(file->write_at(past_head ? size - 30 : 10, "patched patched patched patch!"));
      }
      ASSERT_TRUE(file->sync_and_close());
      if (past_head && size > ContentDigest::kHead) {
        EXPECT_FALSE(file->content());
        continue;
      }
      ASSERT_TRUE(file->content());
      EXPECT_EQ(file->content(), file_content(path));
      EXPECT_EQ(file->content()->size, size);
    }
  }
  // Files that differ in one byte, anywhere, differ.
  const std::string a = dir.write("a", bytes);
  std::string changed = bytes;
  for (std::size_t at : {std::size_t{1}, std::size_t{ContentDigest::kHead + 1}, bytes.size() - 1}) {
    changed[at] ^= 1;
    EXPECT_NE(file_content(dir.write("b", changed)), file_content(a)) << at;
    changed[at] ^= 1;
  }
  // The second format's digest: the bytes in one run as little-endian words, the last padded.
  SampleDigest whole;
  const std::int32_t words[] = {0x04030201, 0x00000005};
  whole.add(std::span<const std::int32_t>(words, 2));
  EXPECT_EQ(file_content_in_one_run(dir.write("c", "\x01\x02\x03\x04\x05")), (Content{5, whole.value()}));
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.exists() ? 1 : 0;
  return n;
}

// A syncer given up on (its export failed) closes what it still holds, the copies it keeps for
// starting the disk included, and joins its threads; so does one that has waited.
TEST(Syncer, GivingUpClosesEveryFile) {
  TempDir dir;
  const std::string block(1 << 16, 'x');
  for (bool waited : {false, true}) {
    const std::size_t before = open_descriptors();
    std::vector<int> fds;
    {
      Syncer syncer(1);
      for (int k = 0; k < 20; ++k) {
        auto fd = create_exclusive(dir.file("f" + std::to_string(waited) + std::to_string(k)));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::write(*fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        syncer.start_writeback(*fd, 0, block.size());
        fds.push_back(*fd);
        syncer.add(*fd, static_cast<std::size_t>(k));
      }
      if (waited) {
        EXPECT_TRUE(syncer.wait());
      }
    }
    for (int fd : fds) EXPECT_FALSE(is_open(fd)) << fd;
    EXPECT_EQ(open_descriptors(), before);
  }
}

// Through a file: with a syncer, `sync_and_close` hands the file over and answers at once, and
// the stretches written on the way are started on the disk; the syncer's wait then has it synced.
TEST(Syncer, AnOutFileGoesToItsSyncer) {
  TempDir dir;
  testing_support::clear_synced_files();
  const std::size_t before = open_descriptors();
  Syncer syncer;
  auto file = OutFile::create(dir.file("big"), SyncLater{&syncer, 3});
  ASSERT_TRUE(file);
  const std::string chunk(std::size_t{1} << 20, 'y');
  for (int k = 0; k < 20; ++k) ASSERT_TRUE(file->write(chunk));
  ASSERT_TRUE(file->flush());
  ASSERT_TRUE(file->sync_and_close());
  EXPECT_TRUE(syncer.wait());
  EXPECT_EQ(open_descriptors(), before);
  const std::string root = std::filesystem::canonical(dir.path()).string() + "/";
  std::size_t synced = 0;
  for (const auto& s : testing_support::synced_files())
    if (s.path == root + "big" && s.bytes.size() == 20 * chunk.size()) ++synced;
  EXPECT_EQ(synced, 1u);
}

}  // namespace
}  // namespace core::export_
