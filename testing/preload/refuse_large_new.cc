// Preloaded (LD_PRELOAD) into the built tool by tests of allocation
// failures: the global operator new refuses every request of at least
// FERROBAKE_REFUSE_NEW_BYTES bytes with std::bad_alloc, as an exhausted
// address space would, and serves smaller ones from malloc as the library's
// own does.  Unset or 0, it refuses nothing.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

size_t RefusedFrom() {
  static const size_t bytes = [] {
    const char* v = std::getenv("FERROBAKE_REFUSE_NEW_BYTES");
    return v != nullptr ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : size_t{0};
  }();
  return bytes;
}

}  // namespace

void* operator new(size_t n) {
  if (RefusedFrom() != 0 && n >= RefusedFrom()) throw std::bad_alloc();
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
