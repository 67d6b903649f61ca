/*
 * Reads the process's descriptor limits and lifts the soft one to the hard one.
 */
#include "app/startup/open_files.h"

#include <cerrno>
#include <cstring>

namespace app::startup {

base::Result<rlimit, std::string> raise_open_file_limit() {
  rlimit limits{};
  if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) {
    return base::make_unexpected(std::string("the open file limit cannot be read: ") + std::strerror(errno));
  }
  // Nothing to raise, so the limits are returned as read.
  if (limits.rlim_cur == limits.rlim_max) return limits;
  rlimit raised = limits;
  // The hard limit is kept: 1024 soft and 4096 hard become 4096 and 4096.
  raised.rlim_cur = limits.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    return base::make_unexpected(std::string("the open file limit cannot be raised: ") + std::strerror(errno));
  }
  return raised;
}

}  // namespace app::startup
