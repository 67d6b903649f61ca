#pragma once

// How the native drag-and-drop side follows a remote source: a failure (a
// text, a number and a flag that go together), whether it ended, and a hold
// on the shared source record that is given back exactly once, when the
// status ends.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/notify.h"

namespace desktop::session::data::remote_files {

// A source record that counts its holders; waiters wake when none is left.
class HeldSource {
 public:
  void acquire();
  void release();
  std::uint64_t holders() const;
  // Woken when the count drops to zero.
  const base::Notifier& released() const { return released_; }

 private:
  mutable std::mutex mu_;
  std::uint64_t holders_ = 0;
  base::Notifier released_;
};

struct SourceFailure {
  std::string text;
  std::uint64_t number = 0;
  bool flag = false;
  friend bool operator==(const SourceFailure&, const SourceFailure&) = default;
};

class RemoteSourceStatus {
 public:
  // Takes one hold on `source` (when given) until the status ends.
  RemoteSourceStatus(std::function<void()> on_end, std::shared_ptr<HeldSource> source);
  RemoteSourceStatus(const RemoteSourceStatus&) = delete;
  RemoteSourceStatus& operator=(const RemoteSourceStatus&) = delete;

  struct Snapshot {
    std::optional<SourceFailure> failure;
    bool ended = false;
    bool flag = false;
  };
  Snapshot snapshot() const;

  // Written by the code that follows the remote source.
  void set_failure(SourceFailure failure);
  void set_flag(bool flag);

  // Once: marks it ended, gives back the source, wakes waiters, calls on_end.
  void end();
  const base::Notifier& changed() const { return changed_; }

 private:
  std::function<void()> on_end_;
  mutable std::mutex mu_;
  std::optional<SourceFailure> failure_;
  bool ended_ = false;
  bool flag_ = false;
  std::mutex source_mu_;
  std::shared_ptr<HeldSource> source_;
  base::Notifier changed_;
};

}  // namespace desktop::session::data::remote_files
