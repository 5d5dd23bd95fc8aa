// Writing the planned tracks: the per-track worker, verification by decoding what was written,
// and the seam through which tests make the file system fail. `export_with` (export.h) drives it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/export/export.h"
#include "core/export/flac_out.h"
#include "core/export/sample_digest.h"

namespace core::export_ {

// The export's own verification of a FLAC track it has just written: decodes the file with
// libFLAC, checks its STREAMINFO against the job ("STREAMINFO doesn't match the source"),
// compares the digest of every decoded sample, in order, with `handed`, the digest of exactly
// the samples handed to its encoder ("decoded audio differs from the source"; the source is not
// read and dithered a second time), and checks that the stream's MD5 signature is `md5`, the one
// the encoder made of those samples ("the MD5 signature doesn't match the decoded audio").
// Decoder failures are given in its words.
Result<void, std::string> verify_written_flac(const Job& job, const std::string& path, const SampleDigest& handed,
                                              const flac_out::Md5& md5);

// The same for a WAV track: reads the file back, checks that its format and length are the job's
// ("written format differs from the source") and compares the digest of every sample read (the
// bits of float samples) with `handed`, the digest of the samples handed to its writer ("decoded
// audio differs from the source").
Result<void, std::string> verify_written_wav(const Job& job, const std::string& path, const SampleDigest& handed);

namespace detail {

// Failure injection for tests; production code never installs it.
struct WriteHooks {
  // After a track's temporary file is finished, before it is verified (job index, path).
  std::function<void(std::size_t, const std::string&)> after_write;
  // Before each folder the export creates; an errno makes that creation fail with it.
  std::function<std::optional<int>(const std::string&)> before_mkdir;
  // Before each file-system step of the commit: "create record", "write record",
  // "rename record", "sync folder", "link", "rename", "remove backup", "remove record", with the
  // path it works on. An errno makes that step fail with it (the removals ignore it).
  std::function<std::optional<int>(std::string_view, const std::string&)> commit_step;
  // Seconds spent in a phase: "measure", "prepare" (plan, cover, folders), "write"
  // and "commit" once from the driver, "encode"
  // and "verify" once per track from its worker (for the benchmark).
  std::function<void(std::string_view, double)> phase;
};
// Installs `hooks` for the exports that start afterwards (nullptr removes them). The hooks must
// outlive those exports and may be called from several threads at once.
void set_write_hooks(const WriteHooks* hooks);
// The hooks installed, or nullptr.
const WriteHooks* write_hooks();

}  // namespace detail
}  // namespace core::export_
