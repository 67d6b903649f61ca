#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/async.h"
#include "base/result.h"

namespace platform {

// Opens web addresses in the user's default browser.
class Browser {
 public:
  virtual ~Browser() = default;

  // Hands `url` to the browser. Fails with the system's description when the
  // browser could not be started.
  virtual base::Task<base::Result<void, std::string>> open(std::string url) = 0;
};

// The desktop's opener ("xdg-open"), started without a shell and given
// nothing of this process but its environment and standard error, and its
// output kept. Only http and https addresses are handed over. A failure
// (the opener missing, or ending with another status than 0) is logged with
// the last lines the opener wrote ("the system did not open the address").
std::shared_ptr<Browser> system_browser();

// A local folder through the same opener, with the same failures.
base::Task<base::Result<void, std::string>> open_folder(std::filesystem::path folder);

}  // namespace platform
