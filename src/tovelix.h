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
// Makes every neuron's call from now on as its chain (nonzero) or as one
// node where that is exact (0, as release builds always do), and returns the
// setting before: the differential tests compare the two.
TOVELIX_EXPORT int tovelix_chain_calls(int chain);
#endif
}
