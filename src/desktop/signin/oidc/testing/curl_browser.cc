/*
 * Fetches each opened address on its own thread and collects the outcomes. `open` applies
 * `rewrite_`, starts the thread and reports success without waiting for the fetch. The thread
 * appends its visit to `visits_`, and `finish` joins the threads before copying that list out;
 * `mu_` guards both lists.
 */
#include "desktop/signin/oidc/testing/curl_browser.h"

#include <curl/curl.h>

namespace desktop_signin::testing {
namespace {

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

CurlBrowser::Visit fetch(const std::string& opened, const std::string& url) {
  CurlBrowser::Visit visit;
  visit.opened = opened;
  CURL* curl = curl_easy_init();
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");  // cookies in memory
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &visit.body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &visit.status);
  char* last = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &last);
  // The string belongs to the handle, so it is copied before the cleanup.
  if (last != nullptr) visit.final_url = last;
  if (rc != CURLE_OK) visit.error = error[0] ? error : curl_easy_strerror(rc);
  curl_easy_cleanup(curl);
  return visit;
}

}  // namespace

// The threads use `this`, so they must end before the members go.
CurlBrowser::~CurlBrowser() { finish(); }

base::Task<base::Result<void, std::string>> CurlBrowser::open(std::string url) {
  std::string target = rewrite_ ? rewrite_(url) : url;
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, url, target] {
    Visit v = fetch(url, target);
    std::lock_guard lock(mu_);
    visits_.push_back(std::move(v));
  });
  co_return base::Result<void, std::string>{};
}

std::vector<CurlBrowser::Visit> CurlBrowser::finish() {
  std::vector<std::thread> threads;
  {
    // The threads are moved out and joined without `mu_`: each fetch needs it to store its visit,
    // so joining under it would deadlock.
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  return visits_;
}

}  // namespace desktop_signin::testing
