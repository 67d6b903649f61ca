#pragma once

// A test binary's check of every packet it records or carries over a
// loopback link against stock libprotobuf; failures fail the run at its end.

#include <gtest/gtest.h>

#include "virtualdesktop/transport/testing/recording.h"
#include "virtualdesktop/transport/testing/stock_check.h"

namespace virtualdesktop::transport::testing {

inline StockPacketCheck& stock_check() {
  static StockPacketCheck check;
  return check;
}

class StockCheckEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    RecordingSink::observe_all([](const base::Bytes& packet) { stock_check().check(packet); });
  }
  void TearDown() override {
    RecordingSink::observe_all(nullptr);
    for (const auto& f : stock_check().failures()) ADD_FAILURE() << f;
  }
};

}  // namespace virtualdesktop::transport::testing
