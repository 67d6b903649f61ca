#pragma once

// The file source of a drop or copy that offers "text/uri-list": the list is
// read once through the data's own source, and only regular files of this
// machine become paths.

#include <memory>
#include <string>

#include "desktop/seamless/drop_target/drop_events.h"

namespace desktop::seamless {

class UriListFiles final : public DroppedFileSource {
 public:
  // `local_host` is this machine's name as file URIs may carry it.
  UriListFiles(std::shared_ptr<data::DataSource> source, std::string local_host);
  base::Task<base::Result<std::vector<std::string>, data::Status>> paths() override;

 private:
  std::shared_ptr<data::DataSource> source_;
  std::string local_host_;
};

}  // namespace desktop::seamless
