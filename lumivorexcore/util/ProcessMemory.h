#pragma once
// How the process's allocator hands out memory. Each program calls
// set_process_memory_options() first thing in main(), before any thread
// starts: an arena a thread made before it stays for the process's life.

namespace lumivorexcore {

// Blocks of 1 MiB or more are mapped apart and given back when freed, and at
// most MAX_MALLOC_ARENAS arenas are made (glibc; elsewhere nothing changes).
void set_process_memory_options();

constexpr int MAX_MALLOC_ARENAS = 4;

} // namespace lumivorexcore
