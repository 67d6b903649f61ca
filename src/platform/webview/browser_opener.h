#pragma once

#include <memory>

#include "base/async.h"
#include "platform/browser/browser.h"
#include "platform/webview/chromium_page_windows.h"

namespace platform::webview {

// Hands each address to `browser` in a task on `executor`; a failure is
// logged as "the address could not be opened".
AddressOpener browser_opener(std::shared_ptr<platform::Browser> browser, base::Executor executor);

}  // namespace platform::webview
