// The export's own verification of a track it has just written: the file is decoded and every
// sample compared, by digest, with the samples handed to its writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/audio/audio.h"
#include "core/base/result.h"
#include "core/export/export.h"
#include "core/export/flac_out.h"
#include "core/export/sample_digest.h"

namespace core::export_ {

// A FLAC track is verified in parts of this many frames (each of flac_out::kBlockSize samples
// per channel), side by side; the last part takes what is left.
inline constexpr std::uint32_t kVerifyFrames = 256;

// How many parts a FLAC track of `frames` samples per channel is verified in (at least one).
std::size_t flac_parts(std::uint64_t frames);

// What the verification of a track needs of its writing.
struct Written {
  std::vector<SampleDigest> handed;      // the samples handed to the writer, one digest per part
  std::vector<std::uint64_t> positions;  // FLAC: the file position of each part's first frame
  flac_out::Md5 md5{};                   // FLAC: the encoder's signature of all the samples
  std::optional<Content> content;        // what the writer wrote, when it could tell
};

// The export's own verification of part `part` of a FLAC track it has just written: decodes
// that part of the file with libFLAC (the first part with the whole head before it, the others
// behind the file's STREAMINFO alone) and compares the digest of every decoded sample, in order,
// with the part's digest of the samples handed to the encoder ("decoded audio differs from the
// source"; the source is not read and dithered a second time). The first part also checks the
// STREAMINFO against the job ("STREAMINFO doesn't match the source") and that the stream's MD5
// signature is the encoder's ("the MD5 signature doesn't match the decoded audio"); the last
// part reads to the end of the file. Decoder failures are given in its words.
Result<void, std::string> verify_written_flac(const Job& job, const std::string& path, const Written& written,
                                              std::size_t part);

// The same for a WAV track: reads the file back, checks that its format and length are the job's
// ("written format differs from the source") and compares the digest of every sample read (the
// bits of float samples) with `handed`, the digest of the samples handed to its writer ("decoded
// audio differs from the source").
Result<void, std::string> verify_written_wav(const Job& job, const std::string& path, const SampleDigest& handed);

// A block's samples into `d`: integers as they are, floats by their bits.
void add_block(SampleDigest& d, const audio::SampleBlock& block);

}  // namespace core::export_
