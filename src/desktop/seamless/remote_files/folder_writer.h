#pragma once

// Writes a session's files into a local folder: a fresh private folder of
// our own, or the folder a target chose. Names come from the peer (see
// local_names.h), so an entry can only land below the folder. Nothing that
// exists is replaced or followed: the folder's path is walked without
// following links, a taken name gets the next number, folders are walked by
// descriptor, and a file appears under its name only once all of its bytes
// are written (until then it has no name, so a failure leaves nothing).
// Every call blocks.

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

#include "base/result.h"
#include "desktop/session/data/status.h"
#include "marquen/norla/filetransfer/v1/filetransfer.pb.h"

namespace desktop::seamless {

namespace fv1 = ::marquen::norla::filetransfer::v1;
using desktop::session::data::Status;

class FolderWriter {
 public:
  // {14, "the destination folder cannot be opened"} when `folder` is not an
  // absolute path of a folder this user can write to, reached without links.
  static base::Result<FolderWriter, Status> open(const std::string& folder);
  // A new 0700 folder below `root`, which is made 0700 when missing and must
  // be this user's and private.
  static base::Result<FolderWriter, Status> fresh_below(const std::string& root);

  FolderWriter(FolderWriter&& o) noexcept;
  FolderWriter& operator=(FolderWriter&&) = delete;
  ~FolderWriter();

  // The folder written into.
  const std::string& path() const { return path_; }

  // A file being written: nameless until named.
  class PendingFile {
   public:
    PendingFile(PendingFile&& o) noexcept;
    PendingFile& operator=(PendingFile&&) = delete;
    ~PendingFile();
    base::Result<void, Status> write(std::span<const std::uint8_t> bytes);

   private:
    friend class FolderWriter;
    PendingFile(int fd, int dir, std::string parent, std::string name, bool anonymous)
        : fd_(fd), dir_(dir), parent_(std::move(parent)), name_(std::move(name)), anonymous_(anonymous) {}
    int fd_;
    int dir_;
    std::string parent_;  // the folder's path, relative
    std::string name_;    // where a file that has a name already was made
    bool anonymous_;
  };

  // Entries in manifest order (every folder before what it holds). Each gives
  // the path it was written to, relative to the folder.
  base::Result<std::string, Status> add_directory(const fv1::FileEntry& entry);
  base::Result<PendingFile, Status> begin_file(const fv1::FileEntry& entry);
  base::Result<std::string, Status> name_file(PendingFile file);

 private:
  struct Place {
    int fd;
    std::string path;  // relative to the folder; empty for the folder itself
  };
  FolderWriter(std::string path, int root) : path_(std::move(path)) { places_.emplace("", Place{root, ""}); }
  base::Result<const Place*, Status> parent_of(const fv1::FileEntry& entry) const;

  std::string path_;
  std::unordered_map<std::string, Place> places_;  // file id of a written folder ("" the chosen one)
};

}  // namespace desktop::seamless
