#pragma once
// A process and every process below it, from a snapshot of (process, parent) pairs. Shared by
// the per-OS listener proofs, which read the pairs each in their own way.

#include <set>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace TessavinBundle::Platform {

inline std::set<pid_t> WithDescendants(std::set<pid_t> family,
                                       const std::vector<std::pair<pid_t, pid_t>>& parents) {
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, parent] : parents)
            if (family.count(parent) && family.insert(pid).second)
                grew = true;
    }
    return family;
}

} // namespace TessavinBundle::Platform
