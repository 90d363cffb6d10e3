#pragma once
// What this process may use (open files, memory, CPUs) and the server's bounds that follow from
// it, so that a flood of clients meets the server's own limits before the system's.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick::http {

// Descriptors kept back from the connection cap for everything else the service opens: each
// serving thread's reactor (three), the listener, standard input, output and error, GLPI
// connections, name lookups and TLS files.
std::size_t reservedDescriptors(unsigned servingThreads);
// The cap for an open-file limit: the limit less the reserve, and never below 16.
std::size_t connectionCap(std::uint64_t openFileLimit, unsigned servingThreads);
// The bound for the memory a process may use: a sixteenth of it, between 4 and 64 MiB.
std::size_t bodyMemoryBound(std::uint64_t usableMemory);

// Raises the soft open-file limit to the hard one; returns the limit in force afterwards, and
// the error of a raise that was refused (a sandbox may forbid it) next to it.
struct openFileLimit {
  std::uint64_t inForce = 0;
  std::string refusal;  // empty when raised or already at the hard limit
};
openFileLimit raiseOpenFileLimit();

// How many threads the process may run on (its CPU affinity), at least 1.
unsigned usableCpus();

}  // namespace tarnwick::http
