// A fresh folder for one test or benchmark, removed with everything in it
// when the object goes.
#ifndef QARN_TESTS_SUPPORT_TEMP_DIR_H
#define QARN_TESTS_SUPPORT_TEMP_DIR_H

#include <string>

namespace qarntest {

class TempDir {
public:
    // A folder named `tag`-XXXXXX under `base`, or when that is empty under
    // $TMPDIR, else /tmp. Throws std::runtime_error when it cannot be made.
    explicit TempDir(const std::string& tag = "qarn-test", const std::string& base = "");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace qarntest

#endif
