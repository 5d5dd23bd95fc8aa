// The AIFF/AIFC chunk walk: uncompressed samples, big-endian (AIFF, AIFC NONE/twos) or
// little-endian (AIFC sowt).
#pragma once

#include <cstdint>
#include <string>

#include "core/audio/audio.h"

namespace core::audio::aiff {

// Walks every chunk from byte 12 to the end of the file, validates the format and answers where
// the samples lie. `aifc` is the form type. Fails with the COMM refusals, the validation
// refusals, "missing COMM chunk", "missing sound data" or an I/O error.
Result<detail::PcmLayout, AudioError> walk(const std::string& path, detail::BufferedFile& file,
                                           bool aifc);

// An 80-bit IEEE extended value as a double, m * 2^(e - 16383 - 63); the sign bit is dropped.
double extended_to_double(const std::uint8_t bytes[10]);

}  // namespace core::audio::aiff
