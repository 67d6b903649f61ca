/*
 * Turns a manifest into a flat array of nodes linked by index, each with a local name unique in
 * its folder. of() makes a single pass, so a directory must come before the entries that name it
 * as their parent. The maps in by_name_ run parallel to nodes_: of() uses them to spot taken
 * names, and child() later searches them to go down the tree, while path() climbs the parent
 * links.
 */
#include "desktop/native/remote_files/pasted_tree.h"

#include <climits>

#include "desktop/native/remote_files/local_names.h"

namespace desktop::native {

namespace {

namespace data = desktop::session::data;
namespace fv1 = ::marquen::norla::filetransfer::v1;

// Leaves room below the folder's own path for what local programs join.
constexpr std::size_t kMaxRelativePath = PATH_MAX / 2;

base::unexpected<data::Status> unfit() {
  return base::make_unexpected(data::new_status(data::Code::invalid_argument, "the copied files do not fit local files"));
}

}  // namespace

base::Result<PastedTree, data::Status> PastedTree::of(const virtualdesktop::filetransfer::FileManifest& manifest) {
  PastedTree t;
  const auto entries = manifest.entries();
  if (entries.empty()) return unfit();
  t.nodes_.reserve(entries.size() + 1);
  t.by_name_.reserve(entries.size() + 1);
  // The folder is its own parent at index 0, so manifest entry i becomes node i + 1 and path()
  // stops at 0.
  t.nodes_.push_back(Node{"", "", true, 0, 0, {}});
  t.by_name_.emplace_back();
  std::unordered_map<std::string_view, std::size_t> index;  // file id (in the manifest) → node
  std::vector<std::size_t> path_length{0};
  std::unordered_map<std::string, int> next_number;  // folder, NUL, name: the next number to try
  for (const auto e : entries) {
    std::size_t parent = 0;
    if (!e.parent_id().empty()) {
      auto it = index.find(e.parent_id());
      if (it == index.end() || !t.nodes_[it->second].directory) return unfit();
      parent = it->second;
    }
    const bool directory = e.is_directory();
    if (!directory && !e.is_file()) return unfit();
    const std::string base = safe_local_name(e.name());
    // Numbers tried once for a name in a folder are not tried again: a
    // folder of colliding names costs time in proportion to its entries.
    int& k = next_number.try_emplace(std::to_string(parent) + '\0' + base, 1).first->second;
    std::string name;
    // The increment also runs after a hit, leaving k at the next untried number: once "x" is used,
    // the next "x" starts at "x (2)". The lookup is still needed, as an entry may itself be called
    // "x (2)".
    for (; k <= kMaxNameNumber && name.empty(); ++k) {
      auto candidate = numbered_name(base, k);
      if (!t.by_name_[parent].contains(candidate)) name = std::move(candidate);
    }
    if (name.empty()) return unfit();
    // Counts as path() joins: "d" is 1, and "x" inside it is 1 + 1 + 1 = 3.
    const std::size_t length = path_length[parent] + (parent == 0 ? 0 : 1) + name.size();
    if (length >= kMaxRelativePath) return unfit();
    const std::size_t at = t.nodes_.size();
    t.by_name_[parent].emplace(name, at);
    t.nodes_[parent].children.push_back(at);
    t.nodes_.push_back(
        Node{std::string(e.file_id()), std::move(name), directory, directory ? 0 : e.size_bytes(), parent, {}});
    // Files get an empty map too, which keeps both vectors the same length.
    t.by_name_.emplace_back();
    path_length.push_back(length);
    index.emplace(e.file_id(), at);
    if (!directory) ++t.regular_files_;
  }
  return t;
}

std::optional<std::size_t> PastedTree::child(std::size_t parent, std::string_view name) const {
  if (parent >= nodes_.size()) return std::nullopt;
  auto it = by_name_[parent].find(std::string(name));
  if (it == by_name_[parent].end()) return std::nullopt;
  return it->second;
}

std::string PastedTree::path(std::size_t i) const {
  std::string out;
  for (; i != 0; i = nodes_[i].parent) out = out.empty() ? nodes_[i].name : nodes_[i].name + "/" + out;
  return out;
}

}  // namespace desktop::native
