#pragma once
// Advice to the kernel about memory the process is about to fill.

#include <cstddef>

namespace platform {

/// Asks for huge pages behind the page-aligned interior of a fresh,
/// untouched buffer, where the system offers them; elsewhere does nothing.
/// Never fails: refused advice leaves the buffer on small pages.
void advise_huge_pages(char* data, std::size_t size);

}  // namespace platform
