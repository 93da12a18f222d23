#pragma once
// How many processors this process may run on: the CPUs of its affinity mask (as `taskset` or a
// container's cpuset leaves them), not the machine's. Thread pools are sized by it so that a
// process held to two CPUs does not start a worker per core of the machine.

namespace cvl {

// At least 1. Read afresh on every call (the mask can change while the process runs).
unsigned usableCpus();

}  // namespace cvl
