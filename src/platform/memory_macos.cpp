#include "platform/memory.h"

namespace TessavinBundle::Platform {

// The system chooses its page sizes itself and takes no advice on them.
void AdviseLargeBuffer(void*, size_t) {}

} // namespace TessavinBundle::Platform
