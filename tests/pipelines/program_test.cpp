// The shared start of the programs: the process is made undumpable before the configuration, with
// its passwords, is read.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pipelines/program.hpp"

namespace {

// Runs run_program in a child process (the switch is for the whole process) and returns what the
// work saw: bit 1 not dumpable, bit 2 no core size allowed; 100 when the start failed.
int seen_by_work() {
    const pid_t child = ::fork();
    if (child == 0) {
        int seen = 0;
        const char* const argv[] = {"program_test"};
        const int status = pipelines::program::run_program(1, argv, {"program_test", "", "", ""}, [&] {
            rlimit core{};
            ::getrlimit(RLIMIT_CORE, &core);
            seen = (::prctl(PR_GET_DUMPABLE) == 0 ? 1 : 0) | (core.rlim_cur == 0 && core.rlim_max == 0 ? 2 : 0);
        });
        ::_exit(status == 0 ? seen : 100);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProgramStart, CoreDumpsAreOffWhileTheProgramWorks) { EXPECT_EQ(seen_by_work(), 3); }

}  // namespace
