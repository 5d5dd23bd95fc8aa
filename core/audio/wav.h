// The RIFF/WAVE chunk walk: integer PCM, IEEE float and the extensible format header.
#pragma once

#include <string>

#include "core/audio/audio.h"

namespace core::audio::wav {

// Walks the chunks from byte 12 (just after "RIFF" size "WAVE") up to the data chunk, validates
// the format and answers where the samples lie. Fails with the fmt/data refusals, the validation
// refusals, "missing fmt chunk", "missing audio data" or an I/O error.
Result<detail::PcmLayout, AudioError> walk(const std::string& path, detail::BufferedFile& file);

}  // namespace core::audio::wav
