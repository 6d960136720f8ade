// Linked into every program that uses the board when it is built with
// AddressSanitizer (the sanitizer build and the fuzz harnesses).
//
// Unicorn 2.1.1 keeps a 32-byte block of each uc_mem_map_ptr mapping past
// uc_close: nothing the board can free. Only that call's blocks are
// suppressed, so an engine that is never closed (its allocations come from
// uc_open and the translator) is still reported. Matching a function inside
// the library needs whole stacks at malloc, not the frame-pointer walk.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __asan_default_options();

extern "C" const char* __lsan_default_suppressions() {
  return "leak:uc_mem_map_ptr\n";
}

extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
