// Part of every test program: the allocator's settings a program's main()
// makes first, made here before main() (QTEST_MAIN's) and any thread.
#include "lumivorexcore/util/ProcessMemory.h"

namespace {
const bool applied = (lumivorexcore::set_process_memory_options(), true);
} // namespace
