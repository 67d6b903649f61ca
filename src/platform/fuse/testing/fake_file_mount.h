#pragma once

// Test-only: a mount without a kernel. The mounter hands out mounts that
// keep their tree, and the test walks the tree by path as a local program
// would through the real mount; a switch makes mounting fail.

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fuse/file_mount.h"

namespace platform::fuse::testing {

class FakeMounts {
 public:
  struct State {
    std::mutex mu;
    bool refuse = false;
    std::vector<std::string> mounted;  // mount points, in order
    std::vector<std::string> unmounted;
    std::vector<std::pair<std::uint64_t, std::string>> forgotten;
    std::shared_ptr<MountedTree> tree;
    // When set, unmounting waits for it, as an unmount that waits on the
    // kernel or on fusermount3 does.
    std::shared_future<void> unmount_gate;
  };

  class Mount final : public FileMount {
   public:
    Mount(std::string path, std::shared_ptr<State> st) : path_(std::move(path)), st_(std::move(st)) {}
    ~Mount() override {
      std::shared_future<void> gate;
      {
        std::lock_guard lock(st_->mu);
        gate = st_->unmount_gate;
      }
      if (gate.valid()) gate.wait();
      std::lock_guard lock(st_->mu);
      st_->unmounted.push_back(path_);
      st_->tree.reset();
    }
    const std::string& path() const override { return path_; }
    void forget_entry(std::uint64_t parent, const std::string& name) override {
      std::lock_guard lock(st_->mu);
      st_->forgotten.emplace_back(parent, name);
    }

   private:
    std::string path_;
    std::shared_ptr<State> st_;
  };

  Mounter mounter() const {
    return [st = st_](const std::string& point, std::shared_ptr<MountedTree> tree) -> MountResult {
      std::lock_guard lock(st->mu);
      if (st->refuse) return base::make_unexpected(std::string("/dev/fuse cannot be opened"));
      st->mounted.push_back(point);
      st->tree = std::move(tree);
      return std::unique_ptr<FileMount>(std::make_unique<Mount>(point, st));
    };
  }
  void refuse(bool on) {
    std::lock_guard lock(st_->mu);
    st_->refuse = on;
  }
  void hold_unmounts(std::shared_future<void> gate) {
    std::lock_guard lock(st_->mu);
    st_->unmount_gate = std::move(gate);
  }
  std::shared_ptr<State> state() const { return st_; }
  std::shared_ptr<MountedTree> tree() const {
    std::lock_guard lock(st_->mu);
    return st_->tree;
  }

  // The node at `path` ("folder/name/…", relative to the mount), or nothing.
  std::optional<NodeInfo> find(const std::string& path) const {
    auto t = tree();
    if (!t) return std::nullopt;
    std::optional<NodeInfo> at = t->attributes(kRootNode);
    std::size_t start = 0;
    while (at && start < path.size()) {
      auto end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      at = t->lookup(at->node, std::string_view(path).substr(start, end - start));
      start = end + 1;
    }
    return at;
  }
  std::vector<std::string> names(const std::string& path) const {
    std::vector<std::string> out;
    auto node = path.empty() ? tree()->attributes(kRootNode) : find(path);
    if (!node) return out;
    auto entries = tree()->list(node->node);
    if (!entries) return out;
    for (auto& e : *entries) out.push_back(e.name);
    return out;
  }

 private:
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace platform::fuse::testing
