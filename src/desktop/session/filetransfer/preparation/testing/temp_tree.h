/*
 * Builds real files, directories, links and pipes for tests under one root owned by the object;
 * its helpers take relative paths and return full ones, and a separate count of descriptors shows
 * leaks.
 */
#pragma once

// A temporary directory for tests that walk real files, removed with
// everything in it at the end.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace desktop::session::filetransfer::testing {

class TempTree {
 public:
  TempTree() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the X's in place, so the
    // string is the real path only after the call.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/norla-walk-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  std::string file(const std::string& rel, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(path(rel), std::ios::binary) << content;
    return path(rel);
  }
  std::string dir(const std::string& rel) const {
    std::filesystem::create_directories(path(rel));
    return path(rel);
  }
  // The target is stored as given and may be relative or missing; unlike file and dir, this
  // creates no parents.
  std::string link(const std::string& target, const std::string& rel) const {
    std::filesystem::create_symlink(target, path(rel));
    return path(rel);
  }
  std::string fifo(const std::string& rel) const {
    if (::mkfifo(path(rel).c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    return path(rel);
  }

 private:
  std::string root_;
};

// Open descriptors of this process, to see that files are closed.
inline std::size_t open_descriptors() {
  std::size_t n = 0;
  // The iterator's own descriptor is counted too, so compare two counts instead of relying on one.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace desktop::session::filetransfer::testing
