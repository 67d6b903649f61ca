#pragma once

// Checks transport packets against stock libprotobuf: every packet our
// encoder wrote must parse there to the same message, and serialize back to
// the same bytes. Test-only.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace virtualdesktop::transport::testing {

class StockPacketCheck {
 public:
  StockPacketCheck();
  ~StockPacketCheck();

  // Records a failure when `packet` is not what stock protobuf makes of it.
  void check(const base::Bytes& packet);
  std::vector<std::string> failures() const;
  std::size_t checked() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace virtualdesktop::transport::testing
