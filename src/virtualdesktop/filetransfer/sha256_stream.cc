#include "virtualdesktop/filetransfer/sha256_stream.h"

#include <openssl/evp.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "base/blocking.h"

namespace virtualdesktop::filetransfer {

struct Sha256Stream::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
  void init() {
    // Out of memory inside OpenSSL leaves no digest to give: fail loudly.
    if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) std::abort();
  }
};

Sha256Stream::Sha256Stream() : ctx_(std::make_unique<Context>()) { ctx_->init(); }
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) != 1) std::abort();
}

Sha256Digest Sha256Stream::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->md, out.data(), &len) != 1 || len != out.size()) std::abort();
  ctx_->init();
  return out;
}

// Bytes given and not hashed yet: a copy, or a share of shared bytes.
struct Sha256Lane::Block {
  std::vector<std::uint8_t> copy;
  base::Bytes shared;
  std::span<const std::uint8_t> bytes() const { return shared.empty() ? std::span(copy) : shared.span(); }
};

// What the caller and the pool's job share. Whoever sets `hashing` holds
// the stream and takes blocks from the front, so they are hashed in order.
struct Sha256Lane::Shared {
  // Hashed blocks kept for the next copies: as many as can be ahead in
  // blocks of a manifest chunk.
  static constexpr std::size_t kSpareBlocks = 4;

  std::mutex mu;
  std::condition_variable changed;
  std::deque<Block> blocks;  // given, not taken yet
  std::vector<std::vector<std::uint8_t>> spare;
  std::size_t ahead = 0;  // given and not hashed, the block being hashed included
  bool hashing = false;
  bool job = false;      // submitted and not ended
  bool dropped = false;  // the lane is gone: nothing more is hashed
  Sha256Stream sha;

  // With `mu` held by `lock` and the stream free: hashes blocks in order
  // while `more()`, without the lock while hashing.
  template <typename More>
  void hash_while(std::unique_lock<std::mutex>& lock, More more) {
    hashing = true;
    while (!blocks.empty() && !dropped && more()) {
      Block block = std::move(blocks.front());
      blocks.pop_front();
      lock.unlock();
      const std::size_t size = block.bytes().size();
      sha.update(block.bytes());
      block.shared = {};  // released outside the lock
      lock.lock();
      ahead -= size;
      if (block.copy.capacity() != 0 && spare.size() < kSpareBlocks) spare.push_back(std::move(block.copy));
      changed.notify_all();
    }
    hashing = false;
    changed.notify_all();
  }

  void run_job() {
    std::unique_lock lock(mu);
    if (!hashing) hash_while(lock, [] { return true; });
    job = false;
  }
};

Sha256Lane::Sha256Lane(base::BlockingPool* pool)
    : pool_(pool), shared_(pool != nullptr ? std::make_shared<Shared>() : nullptr) {}

Sha256Lane::~Sha256Lane() {
  if (shared_ == nullptr) return;
  std::lock_guard lock(shared_->mu);
  shared_->dropped = true;
  shared_->blocks.clear();
}

Sha256Lane::Sha256Lane(Sha256Lane&&) noexcept = default;
Sha256Lane& Sha256Lane::operator=(Sha256Lane&&) noexcept = default;

void Sha256Lane::update(std::span<const std::uint8_t> bytes) {
  if (shared_ == nullptr) {
    own_.update(bytes);
    return;
  }
  if (bytes.empty()) return;
  Block block;
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->spare.empty()) {
      block.copy = std::move(shared_->spare.back());
      shared_->spare.pop_back();
    }
  }
  block.copy.assign(bytes.begin(), bytes.end());
  enqueue(std::move(block));
}

void Sha256Lane::update(const base::Bytes& bytes) {
  if (shared_ == nullptr) {
    own_.update(bytes.span());
    return;
  }
  if (bytes.empty()) return;
  enqueue(Block{.copy = {}, .shared = bytes});
}

void Sha256Lane::enqueue(Block block) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mu);
  s.ahead += block.bytes().size();
  s.blocks.push_back(std::move(block));
  // Past the bound the caller hashes in turn, or waits for the block a job
  // is hashing.
  while (s.ahead > kAheadBytes) {
    if (s.hashing) {
      s.changed.wait(lock);
    } else {
      s.hash_while(lock, [&s] { return s.ahead > kAheadBytes; });
    }
  }
  if (s.job || s.blocks.empty()) return;
  s.job = true;
  lock.unlock();
  pool_->submit([shared = shared_] { shared->run_job(); });
}

Sha256Digest Sha256Lane::finish() {
  if (shared_ == nullptr) return own_.finish();
  Shared& s = *shared_;
  std::unique_lock lock(s.mu);
  while (!s.blocks.empty() || s.hashing) {
    if (s.hashing) {
      s.changed.wait(lock);
    } else {
      s.hash_while(lock, [] { return true; });
    }
  }
  return s.sha.finish();
}

}  // namespace virtualdesktop::filetransfer
