// A temporary folder for one test, removed with everything in it when the test ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string file(std::string_view name) const;
  // Writes `bytes` to `name` inside the folder and returns its path.
  std::string write(std::string_view name, std::string_view bytes) const;
  // Makes `name` a file of `size` bytes that holds no data (a hole reads as zeros), so a huge
  // file costs no disk; returns its path.
  std::string sparse(std::string_view name, std::uint64_t size) const;

 private:
  std::string path_;
};

// The whole content of a file; fails the test when it cannot be read.
std::string read_all(const std::string& path);

// How many bytes the calling thread has read through read() and its kin so far (the kernel's
// count), so a test can tell a reader that looked at a file's size from one that read it.
std::uint64_t bytes_read_by_this_thread();

}  // namespace testing_support
