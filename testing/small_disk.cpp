/*
 * Mounts a tmpfs of the given size over a fresh TempDir and detaches it on destruction, keeping
 * any mount failure in error_ instead.
 */
#include "testing/small_disk.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace testing_support {

SmallDisk::SmallDisk(const std::string& size) {
  if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
    error_ = std::string("couldn't mount a small tmpfs (needs root): ") + std::strerror(errno);
}

SmallDisk::~SmallDisk() {
  if (error_.empty()) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

}  // namespace testing_support
