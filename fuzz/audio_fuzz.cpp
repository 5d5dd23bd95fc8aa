// Opens arbitrary bytes as a recording (through a memory file), then reads, seeks and measures
// it in an order the input chooses. Run with -malloc_limit_mb so a header promising more data
// than the file holds cannot pass by allocating for the promise. The seeds in
// fuzz/corpus/audio are small WAV, AIFF and AIFC files, each followed by a 16-byte operation
// script and that script's length byte; libFuzzer writes new inputs to the first folder it is
// given, so run it as `audio_fuzz NEW_DIR fuzz/corpus/audio -dict=fuzz/audio.dict`.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/audio/audio.h"
#include "core/audio/envelope.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Frame counts that matter: small, around a block, and absurd.
std::uint64_t pick_count(FuzzedDataProvider& in, std::uint64_t frames) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return in.ConsumeIntegralInRange<std::uint64_t>(0, 16);
    case 1:
      return in.ConsumeIntegralInRange<std::uint64_t>(0, 70000);
    case 2:
      return frames + in.ConsumeIntegralInRange<std::uint64_t>(0, 2) - 1;
    default:
      return in.ConsumeIntegral<std::uint64_t>();
  }
}

void exercise(const std::string& path, FuzzedDataProvider& in) {
  using namespace core::audio;
  auto opened = open(path);
  if (!opened) {
    // A refusal names the file, in the form its kind gives.
    const AudioError& e = opened.error();
    const std::string text = e.message();
    switch (e.kind()) {
      case AudioError::Kind::Io: check(text.starts_with("could not read " + path + ": ")); break;
      case AudioError::Kind::NotRegular: check(text == path + " is not a regular file"); break;
      case AudioError::Kind::Unsupported: check(text.starts_with(path + ": unsupported audio: ")); break;
      case AudioError::Kind::Corrupt: check(text.starts_with(path + ": damaged audio file: ")); break;
      default: check(false);
    }
    return;
  }
  AudioReader& reader = **opened;
  const AudioInfo info = reader.info();
  check(info.channels == 1 || info.channels == 2);
  check(info.sample_rate >= 44100 && info.sample_rate <= 192000);
  check(info.float_ ? info.bits == 32 : info.bits == 16 || info.bits == 24);
  check(reader.frames_present() <= info.frames);
  const float scale = info.float_ ? 1.0f : std::ldexp(1.0f, -(static_cast<int>(info.bits) - 1));

  // The frame the next read starts at: a read moves it by what it answers, a failed read not
  // at all, and End comes exactly when no frame is left (or none was asked for).
  std::uint64_t at = 0;
  const std::int64_t int_top = info.float_ ? 0 : std::int64_t{1} << (info.bits - 1);
  const int ops = in.ConsumeIntegralInRange<int>(0, 12);
  for (int i = 0; i < ops; ++i) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: {
        const std::uint64_t want = pick_count(in, info.frames);
        auto block = reader.read(want);
        if (!block) {
          check(block.error().kind() == AudioError::Kind::Corrupt ||
                block.error().kind() == AudioError::Kind::Io);
          break;
        }
        const std::uint64_t expected = std::min(want, info.frames - at);
        check(block->is_end() == (expected == 0));
        if (block->is_end()) break;
        check(block->size() == expected * info.channels);
        check((block->kind == SampleBlock::Kind::Float) == info.float_);
        for (std::int32_t s : block->ints) check(s >= -int_top && s < int_top);
        at += expected;
        break;
      }
      case 1: {
        const std::uint64_t frame = pick_count(in, info.frames);
        auto r = reader.seek(frame);
        check(r.has_value() == (frame <= info.frames));
        if (r) at = frame;
        break;
      }
      case 2: {
        const std::uint64_t first = pick_count(in, info.frames);
        const std::uint64_t end = pick_count(in, info.frames);
        auto r = read_f32(path, first, end);
        if (r) {
          check(r->info == info);
          const std::uint64_t stop = std::min(end, info.frames);
          check(r->samples.size() == (first < stop ? (stop - first) * info.channels : 0));
          if (!info.float_) {
            for (float s : r->samples) check(s >= -1.0f && s < 1.0f);
          }
          // The same frames through a reader of its own, scaled by a power of two: exactly equal.
          if (first < stop && stop - first <= 4096) {
            auto other = open(path);
            check(other.has_value());
            check((*other)->seek(first).has_value());
            auto block = (*other)->read(stop - first);
            check(block.has_value() && block->size() == r->samples.size());
            for (std::size_t k = 0; k < r->samples.size(); ++k) {
              const float want = info.float_ ? block->floats[k] : static_cast<float>(block->ints[k]) * scale;
              check(std::memcmp(&want, &r->samples[k], sizeof want) == 0);
            }
          }
        }
        break;
      }
      default: {
        // A fresh reader, measured for a few blocks at most.
        auto fresh = open(path);
        check(fresh.has_value());
        int blocks = 0;
        auto env = envelope::compute_with(**fresh, [&](std::uint64_t) { return ++blocks < 4; });
        if (env) {
          for (float db : env->db) check(db >= -120.0f);
        }
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The last byte sizes the operation script that precedes it; the file is everything before,
  // so mutations of the file's structure keep their offsets.
  if (size == 0) return 0;
  const std::size_t script = std::min<std::size_t>(data[size - 1] % 65, size - 1);
  const std::size_t file_size = size - 1 - script;
  std::string file(reinterpret_cast<const char*>(data), file_size);
  std::string ops(reinterpret_cast<const char*>(data) + file_size, script);

  int fd = memfd_create("audio", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t written = 0;
  while (written < file.size()) {
    ssize_t n = ::write(fd, file.data() + written, file.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  if (written == file.size()) {
    FuzzedDataProvider script_in(reinterpret_cast<const std::uint8_t*>(ops.data()), ops.size());
    exercise("/proc/self/fd/" + std::to_string(fd), script_in);
  }
  ::close(fd);
  return 0;
}
