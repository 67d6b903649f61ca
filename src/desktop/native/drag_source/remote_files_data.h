#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/native/remote_files/file_road.h"
#include "platform/xdnd/drag_data.h"

namespace desktop::native {

// A drag's data with its files as local files (see file_road.h):
// "text/uri-list", "x-special/gnome-copied-files" and XdndDirectSave0 come
// from the files, every other format from `inner`. A drag is one paste.
class RemoteFilesData final : public platform::xdnd::DragData {
 public:
  RemoteFilesData(std::shared_ptr<platform::xdnd::DragData> inner, std::shared_ptr<SessionFiles> files)
      : inner_(std::move(inner)), files_(std::move(files)) {}
  void fetch(const std::string& target,
             std::function<void(std::shared_ptr<platform::xdnd::DragBytes>)> done) override {
    if (!SessionFiles::is_file_list(target)) return inner_->fetch(target, std::move(done));
    files_->file_list(0, target == "x-special/gnome-copied-files",
                      [done = std::move(done)](std::optional<std::vector<std::uint8_t>> list) {
                        done(list ? std::make_shared<platform::xdnd::HeldBytes>(std::move(*list)) : nullptr);
                      });
  }
  void direct_save(const std::string& uri, std::function<void(bool)> done) override {
    files_->direct_save(uri, std::move(done));
  }

 private:
  std::shared_ptr<platform::xdnd::DragData> inner_;
  std::shared_ptr<SessionFiles> files_;
};

}  // namespace desktop::native
