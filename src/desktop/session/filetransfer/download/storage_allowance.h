#pragma once

// How many bytes the downloads of one session may keep in stored files. A
// peer declares every file's size before sending it; that size is charged
// here before anything is written, against a per-file limit, the session's
// sum and the free space of the store folder's disk (see store_folder.h), so
// an offer cannot fill the disk.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/result.h"
#include "desktop/session/data/status.h"

namespace desktop::session::filetransfer::download {

inline constexpr const char* kFileTooLarge = "the file is too large to be stored";
inline constexpr const char* kDownloadsTooLarge = "the session's downloads are too large to be stored";
inline constexpr const char* kNoFreeSpace = "there is not enough free space to store the file";

// Free bytes of the disk that holds the store folder, or nothing when it
// cannot be asked.
std::optional<std::uint64_t> store_folder_free_space();

class StorageAllowance {
 public:
  static constexpr std::uint64_t kDefaultFileLimit = 64ull << 30;
  static constexpr std::uint64_t kDefaultSessionLimit = 256ull << 30;
  // Left free on the store folder's file system for everything else.
  static constexpr std::uint64_t kFreeSpaceMargin = 256ull << 20;

  struct Limits {
    std::uint64_t file = kDefaultFileLimit;
    std::uint64_t session = kDefaultSessionLimit;
    std::uint64_t margin = kFreeSpaceMargin;
    // Test seam: the free space to check against.
    std::function<std::optional<std::uint64_t>()> free_space = store_folder_free_space;
  };

  StorageAllowance() : StorageAllowance(Limits{}) {}
  explicit StorageAllowance(Limits limits);

  // A charge, given back when its holder lets go.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : st_(std::move(o.st_)), bytes_(std::exchange(o.bytes_, 0)) {}
    Hold& operator=(Hold&& o) noexcept;
    ~Hold() { release(); }
    std::uint64_t bytes() const { return bytes_; }

   private:
    friend class StorageAllowance;
    struct State;
    void release();
    std::shared_ptr<State> st_;
    std::uint64_t bytes_ = 0;
  };

  // Code 8 with kFileTooLarge, kDownloadsTooLarge or kNoFreeSpace.
  base::Result<Hold, data::Status> reserve(std::uint64_t bytes) const;
  std::uint64_t held() const;

 private:
  std::shared_ptr<Hold::State> st_;
};

struct StorageAllowance::Hold::State {
  std::mutex mu;
  Limits limits;
  std::uint64_t held = 0;
};

}  // namespace desktop::session::filetransfer::download
