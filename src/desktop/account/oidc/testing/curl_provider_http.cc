/*
 * Posts one form to a provider with libcurl and returns the status and body. The blocking transfer
 * runs on a pool thread while the coroutine waits, and a write callback gathers the answer up to
 * the request's limit. An HTTP error status still counts as an answer; transfer failures and an
 * oversized body become error strings.
 */
#include "desktop/account/oidc/testing/curl_provider_http.h"

#include <curl/curl.h>

#include <chrono>
#include <string>

#include "base/blocking.h"

namespace desktop_account::testing {
namespace {

struct Sink {
  std::string body;
  std::size_t limit = 0;
  bool over = false;
};

// Returning less than n makes libcurl abort the transfer. With a limit of 10 and 8 bytes held, 2
// more fit and 3 stop it.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  if (sink->body.size() + n > sink->limit) {
    sink->over = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

}  // namespace

base::Task<base::Result<ProviderResponse, std::string>> CurlProviderHttp::post_form(ProviderRequest request) {
  co_return co_await base::spawn_blocking([request = std::move(request)]() -> base::Result<ProviderResponse, std::string> {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return base::make_unexpected(std::string("curl_easy_init failed"));
    Sink sink;
    sink.limit = request.body_limit;
    char error[CURL_ERROR_SIZE] = {};
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the data, so the request held by the lambda must
    // outlive the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.form_body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.form_body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout).count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Tested before rc, where the abort would show up as a plain write error.
    if (sink.over) return base::make_unexpected(std::string("the answer body is too large"));
    if (rc != CURLE_OK) return base::make_unexpected(std::string(error[0] ? error : curl_easy_strerror(rc)));
    return ProviderResponse{static_cast<std::uint16_t>(status), base::Bytes::copy_from(std::string_view(sink.body))};
  });
}

}  // namespace desktop_account::testing
