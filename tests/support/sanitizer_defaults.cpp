// Run-time defaults of the sanitized builds, linked into every executable
// there (the agent, the tests, the fuzz targets), so that a program run by
// hand reports as it does under CTest. UBSAN_OPTIONS still overrides them.
// Leak detection keeps its defaults: on, with no suppressions.

extern "C" __attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1";
}
