// The exact bytes of a file, for tests that compare what a program wrote or left alone.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace filebytes {

// The whole content of `path`; empty when it cannot be opened.
inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace filebytes
