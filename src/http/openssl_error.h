#pragma once

#include <openssl/err.h>

#include <string>

namespace http::detail {

// The oldest queued OpenSSL error as text; the queue is cleared.
inline std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace http::detail
