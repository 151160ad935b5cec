// The start of every program: its command line answered first (the programs take no arguments, so
// any argument gets the usage text and nothing else happens), core dumps switched off (the process
// holds the store's password), connection settings loaded from config/schema-base.json, logging set
// up, then the program's work; an error that nothing handled ends it with its message on stderr and a
// non-zero status. Holds no state.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "config/enginehub.hpp"
#include "config/log_config.hpp"
#include "pipelines/coreguard.hpp"

namespace pipelines::program {

// Exit status of a command line that a program refuses.
inline constexpr int USAGE_STATUS = 2;

// What a program tells about itself: its name, what it does, and what it reads and changes.
struct Usage {
    std::string name;
    std::string does;
    std::string reads;
    std::string changes;
};

// `text` after a heading of `indent` columns, its words wrapped below the heading at 100 columns.
inline std::string wrapped(const std::string& text, std::size_t indent) {
    constexpr std::size_t WIDTH = 100;
    std::string out;
    std::size_t column = indent;
    std::size_t at = 0;
    while ((at = text.find_first_not_of(' ', at)) != std::string::npos) {
        const std::size_t end = std::min(text.find(' ', at), text.size());
        const std::string word = text.substr(at, end - at);
        if (column > indent && column + 1 + word.size() > WIDTH) {
            out += '\n';
            out.append(indent, ' ');
            column = indent;
        } else if (column > indent) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        at = end;
    }
    return out + "\n";
}

// The usage text: the program's own lines, then how every program is started.
inline std::string usage_text(const Usage& usage) {
    return "usage: " + usage.name + "\n" + wrapped(usage.does, 0) + "Reads:   " + wrapped(usage.reads, 9) +
           "Changes: " + wrapped(usage.changes, 9) +
           wrapped(
               "Start it from the repository root (the folder that holds config/), without arguments; "
               "--help or -h prints this text.",
               0);
}

// The usage of a forecasting run: what it does, the label head of its rows ("Weekly"), its
// ignored-segment list and what its start-up cleaning (clear_old_run) deletes.
inline Usage forecasting_usage(const std::string& name, const std::string& does, const std::string& label_head,
                               const std::string& ignored_list, const std::string& cleaned) {
    return {name, does,
            "config/schema-base.json; " + ignored_list +
                ", Data/blacklist_segments.csv and Data/customers_whitelist.csv; the historical rows of the "
                "transactions table; model_parameters (the prophet model's tuned settings).",
            "the \"" + label_head +
                "_...\" rows of the transactions table (with clear_old_run set, the start first "
                "deletes " +
                cleaned + "); model_parameters (prophet); logs/quorvane.log."};
}

// The answer to the command line: nullopt when there is no argument, so the program goes on; for a
// lone --help or -h the usage text on stdout and 0; for anything else the arguments named and the
// usage text on stderr, and USAGE_STATUS.
inline std::optional<int> answer_arguments(int argc, const char* const* argv, const Usage& usage) {
    if (argc <= 1) return std::nullopt;
    const std::string_view first = argv[1];
    if (argc == 2 && (first == "--help" || first == "-h")) {
        std::cout << usage_text(usage);
        return 0;
    }
    std::string given;
    for (int i = 1; i < argc; ++i) {
        given += i > 1 ? " '" : "'";
        given += argv[i];
        given += '\'';
    }
    std::cerr << usage.name << ": takes no arguments, but was given " << given << "\n" << usage_text(usage);
    return USAGE_STATUS;
}

// A program that works on files alone: the command line answered, core dumps off, then `work`.
inline int run_job(int argc, const char* const* argv, const Usage& usage, const std::function<void()>& work) {
    if (const std::optional<int> answered = answer_arguments(argc, argv, usage)) return *answered;
    coreguard::forbid_core_dumps();
    try {
        work();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << usage.name << ": " << e.what() << "\n";
        return 1;
    }
}

// A program on the store: as run_job, with the connection settings loaded and logging set up before
// `work`.
inline int run_program(int argc, const char* const* argv, const Usage& usage, const std::function<void()>& work) {
    return run_job(argc, argv, usage, [&] {
        config::enginehub::SCHEMA();
        config::log_config::setup_logging();
        work();
    });
}

}  // namespace pipelines::program
