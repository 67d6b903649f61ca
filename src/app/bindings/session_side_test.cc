/*
 * Follows file transfers through the session hosts in both directions, with one running session,
 * "m-1". Rows reported to the hosts become the panel's records, and actions on those rows are read
 * back as commands from the host-event channel the session was started with. The hosts are bound
 * before any rows arrive. The run is then ended to check which actions still change the rows it
 * left behind.
 */
#include "app/bindings/session_side.h"

#include <gtest/gtest.h>

namespace app::bindings {
namespace {

namespace sev = desktop::session::seamless_event;
namespace hev = desktop::session::host_event;

// Fills the whole key with one value, so equal numbers give equal keys; the start, the event and
// the end of a run here must all use the same one.
controller::SessionKey key_of(std::uint8_t n) {
  controller::SessionKey k{};
  k.fill(n);
  return k;
}

// The start is a fixed point on the steady clock, so the distance between two rows is exact: 100 s
// and 90 s differ by the 10,000 ms checked below.
desktop::session::TransferProgress row(std::string id, std::chrono::seconds started) {
  desktop::session::TransferProgress p(std::move(id), "transferring", 1, 2);
  p.generation = "transfers-7";
  p.direction = "upload";
  p.started_at = std::chrono::steady_clock::time_point(started);
  return p;
}

TEST(SessionSide, TransfersOfTheHostsReachThePagesAndTheirCommandsTheSession) {
  // The presenter cannot be made, and `start` gets an error for its window system too: transfers
  // must work without either.
  session::SessionHosts hosts([] { return base::Result<std::unique_ptr<desktop::native::host::WindowPresenter>, std::string>(
                                  base::make_unexpected(std::string("no device"))); },
                              session::SessionHooks{});
  auto [tx, rx] = base::unbounded<controller::HostEvent>();
  hosts.start(base::make_unexpected(std::string("no window system")), "m-1", key_of(1), tx,
              std::make_shared<desktop::session::CanvasMap>());
  SessionSide side(nullptr, nullptr);  // no mirrored trays here
  side.bind(hosts);

  hosts.handle_event("m-1", key_of(1),
                     std::make_shared<controller::SeamlessEvent>(
                         sev::Transfers{{row("upload-1", std::chrono::seconds(100)), row("upload-2", std::chrono::seconds(90))}}));
  controller::StateSnapshot snapshot;
  controller::MachineEntry machine;
  machine.id = "m-1";
  machine.name = "Build box";
  snapshot.machines = std::vector<controller::MachineEntry>{machine};
  side.set_machines(snapshot);
  ASSERT_EQ(side.transfers().count("m-1"), 1u);
  const auto& rows = side.transfers().at("m-1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].record["id"], "upload-1");
  EXPECT_EQ(rows[0].record["machine"], "Build box");
  EXPECT_EQ(rows[0].record["machine_id"], "m-1");
  EXPECT_EQ(rows[0].record["generation"], "transfers-7");
  // The later start orders later.
  EXPECT_EQ(rows[0].began - rows[1].began, 10'000);

  // "cancel-transfer" and "dismiss-transfer" go to the machine's session.
  side.transfer_action("m-1", "transfers-7", "upload-2", false);
  side.transfer_action("m-1", "transfers-7", "upload-1", true);
  side.transfer_action("m-2", "transfers-7", "upload-1", true);  // no such session: dropped
  std::vector<desktop::session::TransferCommand> commands;
  // Empties the queue without waiting, since the actions ran on this thread; host events of other
  // kinds are passed over.
  while (auto e = rx.try_recv()) {
    if (auto* c = std::get_if<hev::TransferCommand>(&*e)) commands.push_back(c->command);
  }
  // Commands keep the order of the calls, and the first field is the dismiss flag: three actions
  // give two commands, as "m-2" adds none.
  EXPECT_EQ(commands, (std::vector<desktop::session::TransferCommand>{{false, "transfers-7", "upload-2"},
                                                                      {true, "transfers-7", "upload-1"}}));

  // The run ends: its unfinished rows stay, failed, and can be dismissed
  // without a session.
  EXPECT_TRUE(hosts.end("m-1", key_of(1)));
  side.sync_transfers();
  ASSERT_EQ(side.transfers().at("m-1").size(), 2u);
  EXPECT_EQ(side.transfers().at("m-1")[0].record["phase"], "failed");
  // Of the two rows left, the dismissal removes "upload-1" and the cancel leaves "upload-2", so
  // one remains after the next sync.
  side.transfer_action("m-1", "transfers-7", "upload-1", true);
  side.transfer_action("m-1", "transfers-7", "upload-2", false);  // a cancel does nothing now
  side.sync_transfers();
  ASSERT_EQ(side.transfers().at("m-1").size(), 1u);
  EXPECT_EQ(side.transfers().at("m-1")[0].record["id"], "upload-2");
}

}  // namespace
}  // namespace app::bindings
