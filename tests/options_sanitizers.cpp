// The sanitizers' defaults of every test executable, read when the process starts (the
// environment's ASAN_OPTIONS comes after them). Undefined behaviour traps (CMakeLists.txt says
// why): with handle_sigill, AddressSanitizer reports the trap with its stack, file and line.

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() {
    return "handle_sigill=1";
}
#endif
