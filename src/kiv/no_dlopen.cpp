// The statically linked kiv resolves SQLite's dlopen here (see CMakeLists):
// loading extensions always fails, which SQLite reports as an ordinary error.

extern "C" void* __wrap_dlopen(const char* /*file*/, int /*mode*/) {
  return nullptr;
}
