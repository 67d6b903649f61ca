/*
 * Wraps a browser in a callback that starts one detached coroutine per address, so no result
 * reaches the caller.
 */
#include "platform/webview/browser_opener.h"

#include "base/log.h"
#include "base/task.h"

namespace platform::webview {

namespace {

// Both parameters are taken by value: the coroutine's frame keeps them alive while it waits on
// `open`.
base::Task<void> open_one(std::shared_ptr<platform::Browser> browser, std::string url) {
  auto opened = co_await browser->open(std::move(url));
  if (!opened)
    base::log::warn("marquen_norla_desktop::pages", "the address could not be opened", {{"error", opened.error()}});
}

}  // namespace

AddressOpener browser_opener(std::shared_ptr<platform::Browser> browser, base::Executor executor) {
  return [browser = std::move(browser), executor = std::move(executor)](std::string url) {
    base::spawn_detached(executor, open_one(browser, std::move(url)));
  };
}

}  // namespace platform::webview
