/*
 * Keeps received bytes in a temporary file and reads them back in pieces, with the blocking calls
 * handed to base::spawn_blocking. Storing writes and hashes in one pass and flushes before the
 * file is shared; reading then goes to the descriptor by position, so it depends on no shared file
 * offset.
 */
#include "desktop/session/blocking/session_work.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace desktop::session {

namespace {

// Reads errno, so call it straight after the failing call.
std::string system_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

base::Result<StoredData, std::string> store(const base::Bytes& bytes) {
  // A shared_ptr runs its deleter even for a null pointer, hence the check before fclose.
  std::shared_ptr<std::FILE> file(std::tmpfile(), [](std::FILE* f) {
    if (f) std::fclose(f);
  });
  if (!file) return base::make_unexpected(system_error("the received data could not be stored"));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return base::make_unexpected(std::string("the received data could not be hashed"));
  }
  // 70000 bytes go out as 65536 and then 4464; empty input skips the loop and gives length 0 with
  // the digest of no data.
  for (std::size_t at = 0; at < bytes.size(); at += kWorkChunk) {
    const std::size_t n = std::min(kWorkChunk, bytes.size() - at);
    if (std::fwrite(bytes.data() + at, 1, n, file.get()) != n) {
      return base::make_unexpected(system_error("the received data could not be stored"));
    }
    EVP_DigestUpdate(digest.get(), bytes.data() + at, n);
  }
  // pread bypasses the stdio buffer, so bytes left there would be missing from later reads.
  if (std::fflush(file.get()) != 0) return base::make_unexpected(system_error("the received data could not be stored"));
  StoredData out;
  out.file = std::move(file);
  out.length = bytes.size();
  unsigned int len = 0;
  EVP_DigestFinal_ex(digest.get(), out.sha256.data(), &len);
  return out;
}

base::Result<base::Bytes, std::string> read(const StoredData& stored, std::uint64_t position) {
  // Also keeps the subtraction below from wrapping; a position equal to the length passes and
  // gives an empty result.
  if (position > stored.length) return base::make_unexpected(std::string("a read beyond the stored data"));
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kWorkChunk, stored.length - position));
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  const int fd = fileno(stored.file.get());
  // pread may return fewer bytes than asked, so the loop goes on from what it has.
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(position + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::make_unexpected(system_error("the stored data could not be read"));
    if (r == 0) return base::make_unexpected(std::string("the stored data ended early"));
    got += static_cast<std::size_t>(r);
  }
  return base::Bytes::from_vector(std::move(out));
}

}  // namespace

base::Task<base::Result<StoredData, std::string>> store_received_data(base::Bytes bytes) {
  co_return co_await base::spawn_blocking([bytes = std::move(bytes)]() { return store(bytes); });
}

base::Task<base::Result<base::Bytes, std::string>> read_local_chunk(std::shared_ptr<const StoredData> stored,
                                                                    std::uint64_t position) {
  // The captured pointer keeps the file open until the read ends, even if the caller lets go of
  // its own.
  co_return co_await base::spawn_blocking([stored = std::move(stored), position]() { return read(*stored, position); });
}

}  // namespace desktop::session
