// ThreadSanitizer sees only instrumented code: libpulse, which the ALSA pulse plugin loads, syncs
// its own threads in ways it cannot follow, so its reports inside that library are noise.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:*libpulse*\n"
         "race:*libasound_module_pcm_pulse*\n";
}
#endif
