#pragma once

// The file source of a drop or copy that offers "text/uri-list" (or, on the
// clipboard, "x-special/gnome-copied-files"): the list is read once through
// the data's own source, and only files and folders of this machine become
// paths (a folder is offered whole).

#include <memory>
#include <string>

#include "desktop/native/drop_target/drop_events.h"

namespace desktop::native {

class UriListFiles final : public DroppedFileSource {
 public:
  // `local_host` is this machine's name as file URIs may carry it.
  UriListFiles(std::shared_ptr<data::DataSource> source, std::string local_host,
               std::string mime_type = "text/uri-list");
  base::Task<base::Result<std::vector<std::string>, data::Status>> paths() override;

 private:
  std::shared_ptr<data::DataSource> source_;
  std::string local_host_;
  std::string mime_type_;
};

}  // namespace desktop::native
