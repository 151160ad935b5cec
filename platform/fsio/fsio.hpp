// Whole-file replacement on the local file system: the new content lands under a unique temporary
// name in the target's folder and is renamed over the target only once it is safely on disk, so a
// failed write leaves the previous file as it was. Knows nothing of what the files hold.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace fsio {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Replaces (or creates) the file at `path` with `content`. A symbolic link is followed to the file
// it names (also a link that names no file yet), which is the one replaced; the link stays. An
// existing file keeps its permission bits, and its owner and group as far as the process may set
// them (always when run as root; otherwise at least the group where the process belongs to it); a
// new one gets 0666 less the process umask (which is never changed). Raises Error naming the path
// and the failed step; the target is then untouched and no temporary file is left.
void replace_file(const std::string& path, std::string_view content);

}  // namespace fsio
