#include "temp_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace qarntest {

TempDir::TempDir(const std::string& tag, const std::string& base) {
    std::string folder = base;
    if (folder.empty()) {
        const char* env = std::getenv("TMPDIR");
        folder = env != nullptr && *env != '\0' ? env : "/tmp";
    }
    std::string pattern = folder + "/" + tag + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary folder under " + folder);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may leave a folder read-only; make it removable again first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_directory(ec)) {
            chmod(it->path().c_str(), 0755);
        }
    }
    std::filesystem::remove_all(path_, ec);
}

}  // namespace qarntest
