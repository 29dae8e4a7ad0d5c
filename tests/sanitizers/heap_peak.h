#pragma once

// What the program holds on the heap, for memory bounds in a build with AddressSanitizer.
//
// There the process's resident memory says little about what the code keeps: freed blocks
// wait in the sanitizer's quarantine (256 MiB by default) before they are reused, and every
// block carries redzones, so a peak of resident memory grows by hundreds of MiB that no code
// holds. The heap's own count does not: the bytes asked for and not yet freed, counted by the
// sanitizer's allocation hooks, and their highest level since the last restart. Without
// AddressSanitizer nothing here is used and the tests read /proc as before.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define TESSAVINBUNDLE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSAVINBUNDLE_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef TESSAVINBUNDLE_ADDRESS_SANITIZER
// The sanitizer run-time's allocator interface (GCC ships no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
int __sanitizer_get_ownership(const volatile void* p);
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace TessavinBundle::Testing::HeapPeak {

#ifdef TESSAVINBUNDLE_ADDRESS_SANITIZER
namespace Detail {
// Counted from the hooks' installation: blocks made before it and freed after it take the
// count below zero, which a difference of two readings does not mind.
inline std::atomic<std::int64_t> Live{0};
inline std::atomic<std::int64_t> Peak{0};

inline void onMalloc(const volatile void*, size_t size) {
    const std::int64_t now =
        Live.fetch_add(std::int64_t(size), std::memory_order_relaxed) + std::int64_t(size);
    std::int64_t peak = Peak.load(std::memory_order_relaxed);
    while (now > peak && !Peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}
// Called before the block is released, while its size can still be asked.
inline void onFree(const volatile void* block) {
    if (block && __sanitizer_get_ownership(block))
        Live.fetch_sub(std::int64_t(__sanitizer_get_allocated_size(block)), std::memory_order_relaxed);
}

// Installs the hooks once and checks that they count: a block held shows, a block freed goes.
inline bool installed() {
    static const bool counting = [] {
        if (!__sanitizer_install_malloc_and_free_hooks(onMalloc, onFree))
            return false;
        constexpr size_t Probe = size_t(1) << 20;
        const std::int64_t before = Live.load();
        void* volatile block = std::malloc(Probe);
        const std::int64_t holding = Live.load();
        std::free(block);
        const std::int64_t after = Live.load();
        // Other threads allocate meanwhile; a MiB stands well clear of what they do in a moment.
        return holding - before >= std::int64_t(Probe) / 2 && holding - after >= std::int64_t(Probe) / 2;
    }();
    return counting;
}
} // namespace Detail

// Starts the peak over from what is held now; false when the hooks cannot count.
inline bool Restart() {
    if (!Detail::installed())
        return false;
    Detail::Peak.store(Detail::Live.load());
    return true;
}
// What is held now and the most held since Restart(), in KiB (relative: compare two readings).
inline std::int64_t LiveKiB() {
    return Detail::Live.load() >> 10;
}
inline std::int64_t PeakKiB() {
    return Detail::Peak.load() >> 10;
}
#endif

} // namespace TessavinBundle::Testing::HeapPeak
