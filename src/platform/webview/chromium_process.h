#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

// The browser that shows the page windows: one process, started without a
// window, driven over its debugging pipe (descriptors 3 and 4 in the child).
// Further windows are started by running the browser again with the same
// profile folder, which hands the address to the running process and ends.
namespace platform::webview {

struct ChromiumOptions {
  std::filesystem::path executable = "/usr/bin/chromium";
  // The private profile; must exist.
  std::filesystem::path user_data_dir;
  // WM_CLASS of the windows.
  std::string window_class;
  // When not empty, the browser's XDG_CONFIG_HOME (it writes crash reports
  // there).
  std::filesystem::path config_home;
  // Added after ours, as given ("--no-sandbox" where the caller allows it).
  std::vector<std::string> extra_arguments;
};

class ChromiumProcess {
 public:
  ChromiumProcess(const ChromiumProcess&) = delete;
  ChromiumProcess& operator=(const ChromiumProcess&) = delete;
  ChromiumProcess(ChromiumProcess&& other) noexcept;
  ChromiumProcess& operator=(ChromiumProcess&&) = delete;
  // Ends the browser if it still runs: asks it to stop, then kills it.
  ~ChromiumProcess();

  pid_t pid() const { return pid_; }
  // The pipe's ends in this process; the caller takes them over (they are
  // close-on-exec here).
  int take_to_browser();
  int take_from_browser();

  // Waits up to `limit` for the browser to end, then ends it.
  void stop(std::chrono::milliseconds limit);

 private:
  friend base::Result<ChromiumProcess, std::string> launch_chromium(const ChromiumOptions&);
  ChromiumProcess(pid_t pid, int to_browser, int from_browser)
      : pid_(pid), to_browser_(to_browser), from_browser_(from_browser) {}
  pid_t pid_;
  int to_browser_;
  int from_browser_;
};

// Starts the browser with no window and its debugging pipe.
base::Result<ChromiumProcess, std::string> launch_chromium(const ChromiumOptions& options);

// Runs the browser again for `url` as an app window of the running browser;
// the short-lived process is reaped in the background.
base::Result<void, std::string> open_app_window(const ChromiumOptions& options, const std::string& url);

}  // namespace platform::webview
