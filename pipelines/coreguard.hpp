// Core dumps of a program that reads the configuration: switched off before the file is read, since a
// dump would hold the database passwords in the clear. Touches nothing else of the process.
#pragma once

#include <sys/prctl.h>
#include <sys/resource.h>

namespace pipelines::coreguard {

// No core file, and no ptrace attach by other processes of the same user.
inline void forbid_core_dumps() {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace pipelines::coreguard
