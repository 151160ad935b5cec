// The start of every program: core dumps switched off (the process holds the store's password),
// connection settings loaded from config/schema-base.json, logging set up, then the program's work;
// an error that nothing handled ends it with its message on stderr and a non-zero status. Holds no
// state.
#pragma once

#include <exception>
#include <functional>
#include <iostream>

#include "config/enginehub.hpp"
#include "config/log_config.hpp"
#include "pipelines/coreguard.hpp"

namespace pipelines::program {

inline int run_program(const char* name, const std::function<void()>& work) {
    coreguard::forbid_core_dumps();
    try {
        config::enginehub::SCHEMA();
        config::log_config::setup_logging();
        work();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << name << ": " << e.what() << "\n";
        return 1;
    }
}

}  // namespace pipelines::program
