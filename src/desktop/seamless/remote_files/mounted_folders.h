#pragma once

// The file system of the session files' mount: one folder per paste or
// drag, each a PastedTree whose files are read through the paste's (or
// drag's) data source. Names and listings come from memory; a read is
// answered on the mount's thread from the local file when its bytes are
// stored already, else on the runtime once they are there (early ranges as
// they arrive, the last ones once the file was verified): the mount's thread
// never waits for the peer. A read ahead of the transfer waits as long as
// the file's bytes keep arriving, and fails only when its transfer fails or
// nothing arrives for a minute. A folder taken off fails every read at
// once. Once every file of a folder was read to its end, the source hears
// that the files were delivered; a folder taken off before that delivers
// what was read whole and skips the rest (or cancels when nothing was).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <unordered_map>

#include "base/async.h"
#include "desktop/seamless/remote_files/pasted_tree.h"
#include "desktop/session/data/lease/data_lease.h"
#include "desktop/session/data/source/data_source.h"
#include "platform/fuse/file_mount.h"

namespace desktop::seamless {

class MountedFolders final : public platform::fuse::MountedTree, public std::enable_shared_from_this<MountedFolders> {
 public:
  explicit MountedFolders(base::Executor runtime) : runtime_(std::move(runtime)) {}

  // Where folders that are taken off are told to the kernel; none before the
  // mount is up.
  void set_mount(std::weak_ptr<platform::fuse::FileMount> mount);
  // A new folder of `tree`; gives its name in the mount. `settled` runs
  // once, outside every lock here, when every file of the folder was read to
  // its end and none is open any more: a program copying the folder is done.
  std::string add(std::shared_ptr<const PastedTree> tree, std::shared_ptr<desktop::session::data::DataSource> source,
                  std::function<void()> settled = {});
  void remove(const std::string& folder);
  // Whether a file of the folder was ever opened (false for a folder gone).
  bool touched(const std::string& folder) const;
  // Every folder, as at exit.
  void remove_all();

  std::optional<platform::fuse::NodeInfo> lookup(std::uint64_t parent, std::string_view name) override;
  std::optional<platform::fuse::NodeInfo> attributes(std::uint64_t node) override;
  std::optional<std::vector<platform::fuse::DirectoryEntry>> list(std::uint64_t node) override;
  base::Result<std::uint64_t, int> open(std::uint64_t node) override;
  void read(std::uint64_t handle, std::uint64_t offset, std::size_t size, platform::fuse::ReadReply reply) override;
  void release(std::uint64_t handle) override;
  bool final_bytes(std::uint64_t handle) override;

 private:
  struct Folder {
    std::string name;
    std::uint64_t base = 0;  // node number of the folder; its tree's node i is base + i
    std::shared_ptr<const PastedTree> tree;
    std::shared_ptr<desktop::session::data::DataSource> source;
    desktop::session::data::DataLease present;  // ends when the folder is taken off
    std::mutex mu;
    std::vector<bool> whole;  // per node: read to its end
    std::size_t whole_files = 0;
    bool answered = false;
    bool touched = false;
    std::size_t open_files = 0;
    std::size_t opened_up_to = 0;  // the last node opened
    std::size_t fetch_from = 1;    // the next node to fetch ahead
    std::size_t fetching = 0;      // files fetched ahead now
    bool settled = false;
    std::function<void()> on_settled;
  };
  struct Open {
    std::shared_ptr<Folder> folder;
    std::size_t index = 0;
    std::shared_ptr<desktop::session::data::PastedFileReader> reader;
  };

  // Storage of reads answered off the mount's thread, kept for the next ones.
  class SpareBuffers {
   public:
    std::vector<std::uint8_t> take();
    void give(std::vector<std::uint8_t> buffer);

   private:
    std::mutex mu_;
    std::vector<std::vector<std::uint8_t>> spare_;
  };

  // The folder and tree index of a node; under mu_.
  std::optional<std::pair<std::shared_ptr<Folder>, std::size_t>> find(std::uint64_t node) const;
  platform::fuse::NodeInfo info_of(const Folder& folder, std::size_t index) const;
  // Answers the read when its bytes are there already; false when it must
  // wait for them (or fails), leaving `reply` unanswered.
  // On the mount's thread only: it uses read_buffer_.
  bool serve_ready(const Open& open, std::uint64_t offset, std::size_t size, platform::fuse::ReadReply& reply);
  // The same from any thread into `buffer`, which it sizes.
  static bool serve_ready_into(const Open& open, std::uint64_t offset, std::size_t size,
                               std::vector<std::uint8_t>& buffer, platform::fuse::ReadReply& reply);
  // A read whose bytes are not there yet: it waits for all of them at once,
  // then reads them on the blocking pool; whatever fails goes piece by piece
  // through the source, which tells why.
  static base::Task<void> serve_read(Open open, std::shared_ptr<SpareBuffers> spares, std::uint64_t offset,
                                     std::size_t size, platform::fuse::ReadReply reply);
  // A file read to its end: the folder's delivery once all are.
  static void read_to_end(Folder& folder, std::size_t index);
  // Starts the downloads of the small files after the last one opened.
  static void fetch_ahead(const base::Executor& runtime, const std::shared_ptr<Folder>& folder);
  // Under the folder's lock: whether it settles now (once).
  static bool settles(Folder& folder);
  static void answer_removed(Folder& folder);

  const base::Executor runtime_;
  std::vector<std::uint8_t> read_buffer_;  // the mount's thread's alone
  const std::shared_ptr<SpareBuffers> spares_ = std::make_shared<SpareBuffers>();
  mutable std::mutex mu_;
  std::weak_ptr<platform::fuse::FileMount> mount_;
  std::uint64_t next_node_ = platform::fuse::kRootNode + 1;
  std::uint64_t next_folder_ = 1;
  std::uint64_t next_handle_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Folder>> by_base_;
  std::map<std::string, std::shared_ptr<Folder>> by_name_;
  std::unordered_map<std::uint64_t, Open> opens_;
};

}  // namespace desktop::seamless
