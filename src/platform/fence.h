// The operating-system fence of the sandbox child: the boundary between the code that the
// server sends and the machine. Closed in two stages on one thread, before which the child
// must not have started any other thread:
//
//  - `close_fence`, before the interpreter exists: no descriptor beyond the standard three,
//    a bound on the address space, no new privileges, and a filter on system calls that
//    leaves only what an interpreter needs (files may still be opened for reading, narrowed
//    to `readable` where the kernel can do that); no writing of files, no programs, no
//    sockets, no threads or processes, no signals to others.
//  - `seal_fence`, after the trusted preparation and before the untrusted code: no file can
//    be opened, listed or looked up any more, and no memory can be made executable.
//
// Only Linux can do this; elsewhere `close_fence` fails with the refusal message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace quillon {

// `memoria_mb`: the allowance, in MiB, on top of what the program has mapped when the fence
// closes; 0 and small values give the floor that the interpreter needs to start.
// `readable`: folders (or files) that stay readable until the seal; empty: not narrowed.
Status close_fence(uint64_t memoria_mb, const std::vector<std::string>& readable);

// The second stage; only after a successful close_fence.
Status seal_fence();

}  // namespace quillon
