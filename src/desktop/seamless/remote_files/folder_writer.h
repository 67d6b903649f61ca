#pragma once

// Writes a session's files into a local folder: a fresh private folder of
// our own, or the folder a target chose. Names come from the peer (see
// local_names.h), so an entry can only land below the folder. Nothing that
// exists is replaced or followed: the folder's path is walked without
// following links, a taken name gets the next number, folders are walked by
// descriptor, and a file appears under its name only once all of its bytes
// are written (until then it has no name, so a failure leaves nothing).
// Descriptors are held only for the chosen folder and the one being written
// into: a folder written earlier is opened again, component by component
// from the chosen one, when an entry goes there, so a thousand folders cost
// no more descriptors than one. Every call blocks.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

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

  FolderWriter(FolderWriter&& o) noexcept = default;
  FolderWriter& operator=(FolderWriter&&) = delete;
  ~FolderWriter() = default;

  // The folder written into.
  const std::string& path() const { return path_; }

  // An open folder, closed with its last holder.
  struct Dir {
    explicit Dir(int descriptor) : fd(descriptor) {}
    ~Dir();
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    const int fd;
  };

  // A file being written: nameless until named.
  class PendingFile {
   public:
    PendingFile(PendingFile&& o) noexcept;
    PendingFile& operator=(PendingFile&&) = delete;
    ~PendingFile();
    base::Result<void, Status> write(std::span<const std::uint8_t> bytes);

   private:
    friend class FolderWriter;
    PendingFile(int fd, std::shared_ptr<const Dir> dir, std::string parent_id, std::string parent, std::string name,
                bool anonymous)
        : fd_(fd),
          dir_(std::move(dir)),
          parent_id_(std::move(parent_id)),
          parent_(std::move(parent)),
          name_(std::move(name)),
          anonymous_(anonymous) {}
    int fd_;
    std::shared_ptr<const Dir> dir_;
    std::string parent_id_;  // the folder's file id ("" the chosen one)
    std::string parent_;     // the folder's path, relative
    std::string name_;       // where a file that has a name already was made
    bool anonymous_;
  };

  // Entries in manifest order (every folder before what it holds). Each gives
  // the path it was written to, relative to the folder.
  base::Result<std::string, Status> add_directory(const fv1::FileEntry& entry);
  // A file's bytes are written only where its folder's disk keeps room for
  // them and a margin for everything else: {8, "there is not enough free
  // space to store the file"} otherwise.
  base::Result<PendingFile, Status> begin_file(const fv1::FileEntry& entry);
  base::Result<std::string, Status> name_file(PendingFile file);
  // The file at `stored` (verified, where the downloads keep it) given the
  // entry's name here as a second link to the same bytes; nothing when the
  // folder is on another disk (the caller then copies).
  base::Result<std::optional<std::string>, Status> link_file(const fv1::FileEntry& entry, const std::string& stored);
  // Everything this writer made goes again: its files, and its folders once
  // empty (what someone else put in them stays).
  void remove_written();

 private:
  struct Place {
    std::string parent;  // file id of the folder it is in ("" the chosen one)
    std::string name;    // its local name there
    std::string path;    // relative to the folder; empty for the folder itself
  };
  FolderWriter(std::string path, int root);
  // The written folder with file id `id` ("" the chosen one), open.
  base::Result<std::shared_ptr<const Dir>, Status> folder(const std::string& id);
  // The first free numbered form of `name` in the folder `id` that `attempt`
  // takes (0), or why not; numbers tried once are not tried again there.
  template <typename Attempt>
  base::Result<std::string, Status> claim_name(const std::string& id, const std::string& name, Attempt attempt);

  std::string path_;
  std::shared_ptr<const Dir> root_;
  std::string current_id_;
  std::shared_ptr<const Dir> current_;
  std::unordered_map<std::string, Place> places_;  // file id of a written folder
  std::unordered_map<std::string, int> next_number_;  // folder id, NUL, name: the next number to try
  struct Made {
    std::string parent;  // folder's file id
    std::string name;
    bool directory;
  };
  std::vector<Made> made_;  // in the order made
};

}  // namespace desktop::seamless
