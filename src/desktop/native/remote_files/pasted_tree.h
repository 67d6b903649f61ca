#pragma once

// The folder one paste or drag of a session's files shows: the offer's
// verified manifest laid out below one folder under local names (each made
// safe and unique in its folder, see local_names.h), with the sizes the
// manifest declares. Immutable once made.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "desktop/session/data/status.h"
#include "virtualdesktop/filetransfer/manifest.h"

namespace desktop::native {

class PastedTree {
 public:
  struct Node {
    std::string file_id;  // empty for the folder itself
    std::string name;     // the local name; empty for the folder itself
    bool directory = false;
    std::uint64_t size = 0;
    std::size_t parent = 0;
    std::vector<std::size_t> children;
  };

  // {3, "the copied files do not fit local files"} for a manifest without
  // entries or with paths longer than local programs take.
  static base::Result<PastedTree, desktop::session::data::Status> of(
      const virtualdesktop::filetransfer::FileManifest& manifest);

  // Node 0 is the folder; every other node is one manifest entry.
  const std::vector<Node>& nodes() const { return nodes_; }
  const Node& node(std::size_t i) const { return nodes_[i]; }
  std::optional<std::size_t> child(std::size_t parent, std::string_view name) const;
  // The path of node `i` below the folder.
  std::string path(std::size_t i) const;
  std::size_t regular_files() const { return regular_files_; }

 private:
  std::vector<Node> nodes_;
  std::vector<std::unordered_map<std::string, std::size_t>> by_name_;  // per node: children by name
  std::size_t regular_files_ = 0;
};

}  // namespace desktop::native
