// A tmpfs of a few KiB for one test: a real full disk (mounting needs root). Unmounted when the
// test ends.
#pragma once

#include <string>

#include "testing/temp_dir.h"

namespace testing_support {

class SmallDisk {
 public:
  explicit SmallDisk(const std::string& size = "64k");
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  // Empty when the disk is mounted; else why not.
  const std::string& error() const { return error_; }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  TempDir dir_;
  std::string error_;
};

}  // namespace testing_support
