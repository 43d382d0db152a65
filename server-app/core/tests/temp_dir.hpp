// A fresh folder under the system's temporary folder, removed with everything in it at the end.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace norvik::app::testing {

class TempDir {
  public:
    TempDir() {
        // The process id separates test programs that run at the same time, the counter the
        // folders within one program.
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("norvik-app-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // Process ids are reused, so an ended run may have left a folder of this name.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    // A copy's destructor would delete the folder under the other owner.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        // A test may have taken away its own access to the folder. The error_code overloads keep
        // failures from throwing out of the destructor.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return path_ / name;
    }

  private:
    std::filesystem::path path_;
};

}  // namespace norvik::app::testing
