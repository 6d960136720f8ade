// Linked into every program that uses the board when it is built with
// AddressSanitizer (the sanitizer build and the fuzz harnesses).
//
// Unicorn 2.1.1 loses 32 bytes per engine on its first memory map, even
// after uc_close, so leaks inside Unicorn are not reported. That hides an
// engine that is never closed as well (its allocations come from the same
// calls); leaks of this project's objects, a board among them, are still
// reported.
extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libunicorn.so\n";
}
