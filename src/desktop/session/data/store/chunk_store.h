#pragma once

// Received chunks on their way into a store that writes and hashes in two
// halves. One job on the blocking pool appends them while another hashes
// them, each taking in turn whatever was queued while it ran: a sender that
// keeps the disk busy costs no hand-off per chunk or round, and the store
// costs the slower of the disk and SHA-256, not both. A job ends once its
// queue is empty, so no thread waits for the sender; each holds the store
// itself and may run on past an abandoned receiver.
// A caller starts at most one job at a time: waking a pool thread costs the
// waker a system call and, on a busy or virtual machine, tens of
// microseconds, which a runtime worker should not pay twice per batch. The
// write job a start asks for together with the hash job is started by the
// hash job as it begins; a start that finds the hash job running starts the
// write job itself. The hash job, the slowest stage, so pays no wake-up
// between its chunks (measured: a 64 MiB fetch took a tenth longer when it
// started the write jobs asked for while it ran).
//
// `Sink` has the two halves, one caller at a time for each, the two at once:
//   base::Result<std::uint64_t, E> append(std::span<const base::Bytes>);
//       (stores the chunks in order; gives the bytes written so far)
//   void hash(std::span<const std::uint8_t>);
//       (takes the same chunks into the digest in the same order)
// The write job hands the sink every chunk it took at once, so a sink can
// store them with one vectored write.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/blocking.h"
#include "base/bytes.h"
#include "base/notify.h"
#include "base/result.h"
#include "base/task.h"

namespace desktop::session::data {

template <typename Sink>
class ChunkStore : public std::enable_shared_from_this<ChunkStore<Sink>> {
 public:
  using Error = typename decltype(std::declval<Sink&>().append(std::span<const base::Bytes>()))::error_type;

  explicit ChunkStore(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

  // Queues a chunk for both jobs, starting those that are not running.
  void push(base::Bytes chunk, base::BlockingPool& pool) {
    queue(std::move(chunk));
    start(pool);
  }
  // Queues a chunk for both jobs; a running job takes it, an idle one waits
  // for `start`. A caller that needs no chunk stored before the last can so
  // start the jobs once per batch rather than once per chunk.
  void queue(base::Bytes chunk) {
    std::lock_guard lock(mu_);
    if (failed_) return;
    writes_.push_back(chunk);
    hashes_.push_back(std::move(chunk));
  }
  // Starts the jobs that are not running and have chunks queued.
  void start(base::BlockingPool& pool) { start_jobs(pool, true); }
  // Starts the hash job alone, if it is idle with chunks queued; the chunks
  // for the write job wait for the next `start`, or until the hash job has
  // caught up with its queue. A caller that waits for more chunks so keeps
  // SHA-256, the slowest stage, busy while writes gather into fewer, larger
  // ones, and what came before a pause of the sender is still written in it.
  void start_hashing(base::BlockingPool& pool) { start_jobs(pool, false); }
  // Bytes both written and hashed, the sink's own length once every queued
  // chunk went in; or why the sink could not store them.
  base::Result<std::uint64_t, Error> stored() const {
    std::lock_guard lock(mu_);
    if (failed_) return base::make_unexpected(*failed_);
    return std::min(written_, hashed_);
  }
  // Whether the jobs are done with the sink: both idle, or one failed (the
  // other stops at its next chunk). Chunks queued and not started stay.
  bool settled() const {
    std::lock_guard lock(mu_);
    return failed_ || (!writing_ && !hashing_);
  }
  // Woken once `bytes` are stored (written and hashed), and whenever a job
  // fails or ends. One waiter at a time.
  base::Notifier::Registration wake_at(std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    wake_at_ = bytes;
    return progress_.register_waiter();
  }
  // Until the jobs are done with the sink, `bytes` being all that was
  // queued (see settled).
  base::Task<void> settle(std::uint64_t bytes) {
    for (;;) {
      auto settling = wake_at(bytes);
      if (settled()) co_return;
      co_await settling.wait();
    }
  }

 private:
  void start_jobs(base::BlockingPool& pool, bool with_write) {
    bool write = false, hash = false, write_too = false;
    {
      std::lock_guard lock(mu_);
      if (failed_) return;
      hash = !hashes_.empty() && !std::exchange(hashing_, true);
      if (with_write && !writes_.empty() && !writing_) {
        if (hash) {
          write_too = true;
        } else {
          write = writing_ = true;
        }
      }
    }
    if (write) submit_write(pool);
    if (hash) {
      pool.submit([self = this->shared_from_this(), &pool, write_too] { self->hash_queued(pool, write_too); });
    }
  }
  void submit_write(base::BlockingPool& pool) {
    pool.submit([self = this->shared_from_this()] { self->write_queued(); });
  }
  // Runs `store` on the queued chunks, taking in turn whatever was queued
  // while it ran, until the queue is empty or a job failed; `store` gives
  // false to stop early, and may let go of the chunks it is done with.
  // With `then_write`, a job that runs out of chunks takes over a write that
  // is owed (chunks queued, no write job running) in the same step that ends
  // it, so that the store never looks settled with a write still owed.
  // Gives whether it took it over.
  template <typename Store>
  bool drain(std::vector<base::Bytes>& queue, bool& running, bool then_write, Store store) {
    bool write = false;
    for (;;) {
      std::vector<base::Bytes> taken;
      {
        std::lock_guard lock(mu_);
        if (queue.empty() || failed_) {
          running = false;
          write = then_write && !failed_ && !writes_.empty() && !std::exchange(writing_, true);
          break;
        }
        taken.swap(queue);
      }
      if (!store(std::span<base::Bytes>(taken))) break;
    }
    progress_.notify_all();
    return write;
  }

  void write_queued() {
    drain(writes_, writing_, false, [this](std::span<base::Bytes> chunks) {
      auto wrote = sink_->append(chunks);
      bool wake = true;
      {
        std::lock_guard lock(mu_);
        if (!wrote) {
          failed_ = std::move(wrote.error());
          writes_.clear();
          hashes_.clear();
        } else {
          written_ = *wrote;
          wake = reached();
        }
      }
      if (wake) progress_.notify_all();
      return wrote.has_value();
    });
  }

  // Starts the write job asked for with it (`write_too`, unless another
  // start has since started it), and hashes what is queued; then, once
  // caught up, writes what waits for a write job that is not running.
  // Each chunk is let go of once hashed: the receiver's memory then comes
  // back a piece at a time, for its next pieces to reuse, rather than a whole
  // batch at once, which the allocator hands back to the system and has to
  // fault in again (measured: a quarter fewer page faults in a 64 MiB fetch).
  void hash_queued(base::BlockingPool& pool, bool write_too) {
    bool write = false;
    if (write_too) {
      std::lock_guard lock(mu_);
      write = !failed_ && !writes_.empty() && !std::exchange(writing_, true);
    }
    if (write) submit_write(pool);
    const bool write_rest = drain(hashes_, hashing_, true, [this](std::span<base::Bytes> chunks) {
      for (auto& chunk : chunks) {
        sink_->hash(chunk.span());
        const std::size_t size = chunk.size();
        chunk = base::Bytes();
        bool wake = false;
        {
          std::lock_guard lock(mu_);
          hashed_ += size;
          wake = reached();
        }
        if (wake) progress_.notify_all();
      }
      return true;
    });
    if (write_rest) write_queued();
  }

  // Whether the stored bytes reached the waiter's mark, which then goes;
  // under mu_.
  bool reached() {
    if (std::min(written_, hashed_) < wake_at_) return false;
    wake_at_ = UINT64_MAX;
    return true;
  }

  const std::shared_ptr<Sink> sink_;
  mutable std::mutex mu_;
  std::uint64_t wake_at_ = UINT64_MAX;
  std::vector<base::Bytes> writes_, hashes_;
  bool writing_ = false, hashing_ = false;
  std::uint64_t written_ = 0, hashed_ = 0;
  std::optional<Error> failed_;
  base::Notifier progress_;
};

}  // namespace desktop::session::data
