// The module entry of _tovelix and its binding table.
#pragma once

// The module needs POSIX (node storage maps memory with mmap).
#define TOVELIX_EXPORT __attribute__((visibility("default")))

extern "C" {

// Nonzero when `version` (an interpreter's full version string, such as
// "3.13.1 (main, ...)") belongs to the Python release this module was compiled
// for: it begins with "3.13" and no further digit follows. Exported so that
// tests can try it on version strings other than the running interpreter's.
TOVELIX_EXPORT int tovelix_interpreter_supported(const char* version);

#ifdef TOVELIX_DEBUG_COUNTERS
// The number of nodes alive in the process. Only checking builds export it:
// leak tests read it through ctypes, and release builds keep it private.
TOVELIX_EXPORT int tovelix_live_nodes(void);
#endif
}
