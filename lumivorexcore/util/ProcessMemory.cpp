#include "lumivorexcore/util/ProcessMemory.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace lumivorexcore {

void set_process_memory_options()
{
#ifdef __GLIBC__
    // Column copies and the reads' buffers are large and short-lived: blocks
    // of 1 MiB or more are mapped apart and given back when freed (by
    // default the threshold grows with each such block freed, and the
    // freed ones then stay with the process until trimmed).
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    // Each arena reserves its own heaps of address space, and by default a
    // thread that meets a busy one makes another, up to eight for each core:
    // with the engine's and the pools' threads that reserved several times
    // what the process holds (a limit on address space then failed reads
    // far within it). Small blocks come from each thread's cache anyway.
    ::mallopt(M_ARENA_MAX, MAX_MALLOC_ARENAS);
#endif
}

} // namespace lumivorexcore
