#pragma once

// Writes the verified files of a remote offer into a folder the user chose.
// Names come from the peer: each is reduced to one safe name of its folder
// (no separators, no "." or "..", no drive or device names, no control
// characters), so an entry can only land below the chosen folder. Nothing
// that exists is replaced or followed: a taken name gets a " (2)"-style
// suffix, folders are walked by descriptor, and a file appears under its
// name only once all of its bytes are written. Every call blocks.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "desktop/session/data/status.h"
#include "desktop/session/filetransfer/download/stored_file.h"
#include "marquen/norla/filetransfer/v1/filetransfer.pb.h"

namespace desktop::session::filetransfer::download {

namespace pb = ::marquen::norla::filetransfer::v1;

// One component that is safe on every file system this client runs on.
std::string safe_local_name(std::string_view peer_name);

class FolderWriter {
 public:
  // {14, "the destination folder cannot be opened"} when `folder` is not a
  // folder this user can write to.
  static base::Result<FolderWriter, Status> open(const std::string& folder);
  FolderWriter(FolderWriter&& o) noexcept;
  FolderWriter& operator=(FolderWriter&&) = delete;
  ~FolderWriter();

  // The chosen folder, for temporary files that are to be named there.
  std::shared_ptr<const FolderHandle> home() const;

  // Entries in manifest order (every folder before what it holds). Each gives
  // the path it was written to, relative to the chosen folder.
  base::Result<std::string, Status> add_directory(const pb::FileEntry& entry);
  base::Result<std::string, Status> add_file(const pb::FileEntry& entry, const StoredContent& content);

 private:
  struct Place {
    int fd;
    std::string path;  // relative to the chosen folder; empty for the folder itself
  };
  explicit FolderWriter(int root) { places_.emplace("", Place{root, ""}); }
  base::Result<const Place*, Status> parent_of(const pb::FileEntry& entry) const;

  std::unordered_map<std::string, Place> places_;  // file id of a written folder ("" the chosen one)
};

}  // namespace desktop::session::filetransfer::download
