/*
 * Builds file entries for tests: a helper fills one entry, and a fixed list made with it gives a
 * small tree.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "marquen/norla/filetransfer/v1/filetransfer.pb.h"

namespace desktop::native::testing {

namespace fv1 = ::marquen::norla::filetransfer::v1;

inline fv1::FileEntry file_entry(std::string id, std::string parent, std::string name, fv1::FileEntryType type,
                                 std::uint64_t size) {
  fv1::FileEntry e;
  e.file_id = std::move(id);
  e.parent_id = std::move(parent);
  e.name = std::move(name);
  e.type = type;
  e.size_bytes = size;
  return e;
}

// a.txt (10 bytes), dir, dir/b.txt (5 bytes): 15 bytes in all.
inline std::vector<fv1::FileEntry> sample_files() {
  // The third entry's parent "2" is the file_id of dir, which places b.txt inside it, so the two
  // must change together. The directory adds 0 to the total.
  return {file_entry("1", "", "a.txt", fv1::FileEntryType::File, 10),
          file_entry("2", "", "dir", fv1::FileEntryType::Directory, 0),
          file_entry("3", "2", "b.txt", fv1::FileEntryType::File, 5)};
}

}  // namespace desktop::native::testing
