// Every fsync of a test program that uses this log passes through its wrapper on the way to the
// kernel, so a test can see which file was forced to the device and what it held at that moment.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testing_support {

struct Synced {
  std::string path;   // the descriptor's path as the kernel shows it (absolute, links resolved)
  std::string bytes;  // the file's whole content when it was synced (empty for a folder)
};

// The fsyncs so far, oldest first.
std::vector<Synced> synced_files();
void clear_synced_files();

// Called with the path of each fsync before it reaches the kernel, from the thread that syncs;
// it may hold that thread (an empty function removes it). A thread may still call a gate just
// removed: what it uses must outlive the test (held by a shared_ptr, say).
void set_fsync_gate(std::function<void(const std::string&)> gate);

}  // namespace testing_support
