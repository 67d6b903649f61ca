#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::xdnd {

// What the drag serves: asked on the data thread, it must not block; `done`
// runs once, from any thread (nothing: refused).
class DragData {
 public:
  virtual ~DragData() = default;
  virtual void fetch(const std::string& mime_type,
                     std::function<void(std::optional<std::vector<std::uint8_t>>)> done) = 0;
  // An XdndDirectSave0 target named `uri` as where the drag's files go;
  // `done` tells whether they are all there.
  virtual void direct_save(const std::string& uri, std::function<void(bool saved)> done) = 0;
};

}  // namespace platform::xdnd
