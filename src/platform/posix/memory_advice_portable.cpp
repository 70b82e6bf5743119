#include "platform/posix/memory_advice.h"

namespace platform {

// Huge-page advice is a Linux extension of madvise; elsewhere the buffer
// stays on the system's pages, which costs speed only.
void advise_huge_pages(char*, std::size_t) {}

}  // namespace platform
