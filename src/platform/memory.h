#pragma once
// Hints to the system about how a process uses its memory. One .cpp per OS.

#include <cstddef>

namespace TessavinBundle::Platform {

// Asks the system to back a large buffer that is about to be filled (a whole file's text or
// bytes) with large pages where it offers them: in pages of 4 KiB a hundred megabytes take some
// 25,000 page faults, a third of the time it takes to fill them. Only a hint, and none for
// small buffers; where the system takes no such hint nothing changes.
void AdviseLargeBuffer(void* data, size_t size);

} // namespace TessavinBundle::Platform
