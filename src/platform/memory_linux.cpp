#include "platform/memory.h"

#include <cstdint>

#include <sys/mman.h>

namespace TessavinBundle::Platform {

void AdviseLargeBuffer(void* data, size_t size) {
    // The size of a transparent huge page on the usual 4 KiB-page systems; the advice covers
    // only the whole ones inside the buffer.
    constexpr std::uintptr_t Huge = std::uintptr_t(2) << 20;
    if (size < 4 * Huge)
        return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + Huge - 1) & ~(Huge - 1);
    const std::uintptr_t end = (start + size) & ~(Huge - 1);
    // A system without transparent huge pages refuses the advice; the buffer works all the same.
    if (end > first)
        ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

} // namespace TessavinBundle::Platform
