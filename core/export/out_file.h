// The export's output files: created exclusively and never through a symbolic link, written
// through an 8192-byte buffer, patched in place at the end and forced to disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/file.h"
#include "core/base/result.h"
#include "core/export/sample_digest.h"

namespace core::export_ {

// A failure of a track writer: the operating system's error, or a text of our own (the FLAC
// encoder's message, the WAV size limit) in its place.
struct WriteError {
  base::OsError os;
  std::string text;
  static WriteError from_os(base::OsError e) { return WriteError{e, {}}; }
  static WriteError from_text(std::string t) { return WriteError{base::OsError{0}, std::move(t)}; }
  std::string message() const { return text.empty() ? os.message() : text; }
};

// What a file holds: its size and a digest of its bytes as little-endian 32-bit words (the last
// padded with zeros; the size tells the padding apart), the first kHead bytes digested apart from
// the rest. A writer digests the rest as it writes it and its head, which it patches at the end,
// once finished; a reader of the file gets the same figure.
struct Content {
  std::uint64_t size = 0;
  std::uint64_t digest = 0;
  bool operator==(const Content&) const = default;
};

class ContentDigest {
 public:
  static constexpr std::uint64_t kHead = std::uint64_t{64} << 10;
  // The bytes of the file from `offset` on; each call takes up where the last ended. Bytes of
  // the head are left for `finish`.
  void add(std::uint64_t offset, std::string_view bytes);
  // The content of a file of `size` bytes whose first min(size, kHead) bytes are `head`.
  Content finish(std::string_view head, std::uint64_t size) const;

 private:
  SampleDigest body_;
  unsigned char carry_[4] = {};
  std::size_t carried_ = 0;
};

// The content of the regular file at `path` (not followed through a link).
std::optional<Content> file_content(const std::string& path);
// The same file's bytes digested in one run, head included: how the second format of the commit
// record knew a file.
std::optional<Content> file_content_in_one_run(const std::string& path);

// Creates `path` for writing (mode 0666 before the umask). Anything already at that name (a file,
// a symbolic link, a folder) makes the creation fail with EEXIST and stays as it is: a name is
// never taken from whoever holds it, and a planted link can never redirect the write. Callers
// choose a free name first. Fails with the OS error.
Result<int, base::OsError> create_exclusive(const std::string& path);

// Forces finished files to disk on threads of its own, so that whoever finished them goes on
// with other work while the disk catches up.
class Syncer {
 public:
  explicit Syncer(std::size_t threads = 2);
  // Closes the files still waiting without syncing them (the work they belong to has failed)
  // and joins the threads.
  ~Syncer();
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // Takes the open file `fd`, to be synced and closed; `tag` names it in a failure.
  void add(int fd, std::size_t tag);
  // Starts the disk on `length` bytes of `fd` from `offset` (a copy of the descriptor is kept
  // until then), without waiting for it; the caller goes on writing.
  void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);
  // Waits until every file added so far is synced and closed; answers the failure with the
  // lowest tag, if any.
  Result<void, std::pair<std::size_t, base::OsError>> wait();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Where a writer leaves its file: synced before `finish` answers, or, with a syncer, started on
// the disk as it grows and handed to the syncer when finished.
struct SyncLater {
  Syncer* syncer = nullptr;
  std::size_t tag = 0;
};

class OutFile {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // See create_exclusive.
  static Result<OutFile, base::OsError> create(const std::string& path, SyncLater later = {});
  OutFile(OutFile&& other) noexcept;
  OutFile& operator=(OutFile&& other) noexcept;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  ~OutFile();

  Result<void, base::OsError> write(std::string_view bytes);
  Result<void, base::OsError> flush();
  // Writes `bytes` at `offset` directly (call flush first when the range is still buffered).
  Result<void, base::OsError> write_at(std::uint64_t offset, std::string_view bytes);
  // fsync, then close; the file stays closed whatever the answer. With a syncer, the file goes
  // to it instead and this answers at once.
  Result<void, base::OsError> sync_and_close();
  // Bytes written so far through `write` (the file's length once flushed).
  std::uint64_t length() const { return length_; }
  // Digests the bytes as they are written from now on, so that the file's content is known once
  // it is closed without reading it again; only while no byte past the head has been written.
  void keep_content() {
    if (length_ <= ContentDigest::kHead) digest_.emplace();
  }
  // After sync_and_close: the content of the file as closed; absent unless kept, or when a patch
  // reached past the head.
  const std::optional<Content>& content() const { return content_; }

 private:
  OutFile(int fd, SyncLater later);
  int fd_ = -1;
  SyncLater later_;
  std::string buf_;
  std::uint64_t length_ = 0;
  std::uint64_t handed_ = 0;  // bytes the disk has been started on
  std::optional<ContentDigest> digest_;
  std::optional<Content> content_;
};

}  // namespace core::export_
