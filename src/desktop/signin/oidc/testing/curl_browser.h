#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/browser/browser.h"

namespace desktop_signin::testing {

// A scripted browser: opening an address fetches it on a thread of its own
// with libcurl, keeping cookies and following redirects, as a browser whose
// user goes along with everything would. `rewrite` may change the address
// before it is fetched (to tamper with the request).
class CurlBrowser final : public platform::Browser {
 public:
  struct Visit {
    std::string opened;     // the address given to `open`
    std::string final_url;  // where the redirects ended
    long status = 0;        // of the last answer
    std::string body;       // of the last answer
    std::string error;      // libcurl's text when the fetch failed
  };

  CurlBrowser() = default;
  explicit CurlBrowser(std::function<std::string(std::string)> rewrite) : rewrite_(std::move(rewrite)) {}
  ~CurlBrowser() override;

  base::Task<base::Result<void, std::string>> open(std::string url) override;

  // Waits for every fetch started so far and returns them in order.
  std::vector<Visit> finish();

 private:
  std::function<std::string(std::string)> rewrite_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<Visit> visits_;
};

}  // namespace desktop_signin::testing
