// Files of tests that run programs in folders of their own: the exact bytes of a file, to compare
// what a program wrote or left alone, and a fresh scratch folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace filebytes {

// The whole content of `path`; empty when it cannot be opened.
inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// An empty folder under the system's temporary folder, named after `tag` and this process (an
// earlier folder of that name is removed first), holding the given subfolders.
inline std::filesystem::path fresh_folder(const std::string& tag, const std::string& subfolder) {
    const auto root = std::filesystem::temp_directory_path() / (tag + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / subfolder);
    return root;
}

}  // namespace filebytes
