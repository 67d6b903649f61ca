#pragma once

// A read-only file system of the process's own, mounted at a folder of the
// user: the kernel turns every access of a local program below that folder
// into a call of a MountedTree. Names, sizes and listings are answered at
// once from memory; a read is answered at once when its bytes are stored
// locally, else later, from any thread, so a reader waits only for its bytes
// and the mount's own thread never waits for a peer.
// The real mount runs the kernel's requests on a thread of its own; tests
// drive a tree through the fake in testing/.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform::fuse {

inline constexpr std::uint64_t kRootNode = 1;

enum class NodeKind { directory, file };

struct NodeInfo {
  std::uint64_t node = 0;
  NodeKind kind = NodeKind::file;
  std::uint64_t size = 0;
};

struct DirectoryEntry {
  std::string name;
  NodeInfo info;
};

// The bytes of one read, or the errno it fails with. Answered exactly once.
using ReadReply = std::function<void(base::Result<std::span<const std::uint8_t>, int>)>;

// What the mount serves. Every call comes from the mount's thread and must
// not wait for anything but a read of local storage; node numbers are the
// tree's own (the root is kRootNode).
class MountedTree {
 public:
  virtual ~MountedTree() = default;
  virtual std::optional<NodeInfo> lookup(std::uint64_t parent, std::string_view name) = 0;
  virtual std::optional<NodeInfo> attributes(std::uint64_t node) = 0;
  virtual std::optional<std::vector<DirectoryEntry>> list(std::uint64_t node) = 0;
  // A handle for reads of a file, or the errno the open fails with.
  virtual base::Result<std::uint64_t, int> open(std::uint64_t node) = 0;
  // Whether the file open under `handle` holds its final bytes already:
  // the kernel may then keep what it reads in its cache.
  virtual bool final_bytes(std::uint64_t /*handle*/) { return false; }
  // At most `size` bytes at `offset`; fewer only at the end of the file.
  virtual void read(std::uint64_t handle, std::uint64_t offset, std::size_t size, ReadReply reply) = 0;
  virtual void release(std::uint64_t handle) = 0;
};

class FileMount {
 public:
  // Unmounts: reads still unanswered fail with EIO, later answers are dropped.
  virtual ~FileMount() = default;
  virtual const std::string& path() const = 0;
  // Tells the kernel that `name` left the folder `parent`, so that nothing it
  // cached shows it again. Any thread but the mount's own.
  virtual void forget_entry(std::uint64_t parent, const std::string& name) = 0;
};

using MountResult = base::Result<std::unique_ptr<FileMount>, std::string>;
// Mounts `tree` on the existing, empty folder `mount_point`.
using Mounter = std::function<MountResult(const std::string& mount_point, std::shared_ptr<MountedTree> tree)>;

// The kernel's file system in user space: /dev/fuse directly as root,
// through the setuid fusermount3 otherwise.
MountResult mount_files(const std::string& mount_point, std::shared_ptr<MountedTree> tree);

// Whether something is mounted at exactly `path`.
bool is_mounted(const std::string& path);

// Takes off whatever is mounted at `mount_point` (a mount whose process
// died shows as a folder that cannot be entered); nothing when nothing is.
base::Result<void, std::string> unmount_stale(const std::string& mount_point);

}  // namespace platform::fuse
