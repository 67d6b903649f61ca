/*
 * Checks the panel's JSON against snapshots built by hand, with no event loop or network. The
 * small builders below make a usable account, a machine and an image; a test changes the fields it
 * cares about, runs build_panel_state and compares the part concerned. Parts with many variants go
 * through a table of cases. The icon tests also look at the image list returned beside the JSON,
 * and the transfer test calls page_transfers directly as well.
 */
#include "app/shell/panel_state.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

namespace app::shell {
namespace {

using namespace app::controller;
using Json = nlohmann::json;
namespace vd = ::marquen::norla::virtualdesktop::v1;

// The common starting point: a usable account and everything else at its default. Transfers are
// listed only for such an account, so the transfer test depends on it.
StateSnapshot usable() {
  StateSnapshot s;
  s.account = account_state::Usable{{"acct", "ada@example.com", "Ada"}};
  return s;
}

MachineEntry machine(std::string id, std::string name) {
  MachineEntry m;
  m.id = std::move(id);
  m.name = std::move(name);
  // Reads m.name and not the parameter, which was moved from on the line above.
  m.hostname = "host-" + m.name;
  m.online = true;
  m.desktop = true;
  return m;
}

// The byte marks the image, so a test can tell from the bytes which one was chosen. Without a
// width the size is left unset, which differs from a width of zero.
vd::Image image(std::optional<std::uint32_t> width, std::uint8_t byte) {
  vd::Image i;
  i.mime_type = "image/png";
  i.data = base::Bytes::from_vector({byte, byte});
  if (width) {
    i.size.emplace();
    i.size->width = *width;
    i.size->height = *width;
  }
  return i;
}

TEST(PanelState, SignedOutStateIsCompleteAndInKeyOrder) {
  StateSnapshot s;
  s.account = account_state::SignedOut{};
  s.notice = AccountNotice{"登录已过期", std::nullopt};
  auto built = build_panel_state(s, {}, {}, {});
  // Comparing the whole text finds a missing, extra or misplaced key, which looking up single keys
  // would not. The version is written out here, so this string has to change together with
  // base::kProgramVersion.
  EXPECT_EQ(built.state.dump(),
            R"({"account":{"phase":"signed-out"},"machines":null,"machines_error":null,)"
            R"("notice":{"detail":null,"title":"登录已过期"},"project":null,)"
            R"("projects":{"error":null,"has_more":false,"items":[],"keyword":"","loaded":false,"loading":false},)"
            R"("selecting":null,"transfers":[],"update":{"state":"idle"},"version":"0.1.4"})");
  EXPECT_TRUE(built.icons.empty());
}

TEST(PanelState, AccountPhases) {
  // Shared by the phases that carry texts. The id "acct" appears in no expected object, since only
  // name and email go to the page.
  AccountTexts texts{"acct", "ada@example.com", "Ada"};
  struct Case {
    AccountState account;
    Json want;
  } cases[] = {
      {account_state::Checking{}, {{"phase", "starting"}}},
      {account_state::SignedOut{}, {{"phase", "signed-out"}}},
      {account_state::SigningIn{}, {{"phase", "signing-in"}}},
      {account_state::SigningIn{"https://id.example.com/auth?a=1"},
       {{"phase", "signing-in"}, {"address", "https://id.example.com/auth?a=1"}}},
      {account_state::NotRegistered{}, {{"phase", "not-registered"}}},
      {account_state::Agreements{texts}, {{"phase", "agreements"}, {"name", "Ada"}, {"email", "ada@example.com"}}},
      {account_state::Restricted{texts, Restriction::banned},
       {{"phase", "restricted"}, {"name", "Ada"}, {"email", "ada@example.com"}, {"status", "banned"}}},
      {account_state::Restricted{texts, Restriction::deleting},
       {{"phase", "restricted"}, {"name", "Ada"}, {"email", "ada@example.com"}, {"status", "deleting"}}},
      {account_state::Unavailable{}, {{"phase", "unavailable"}}},
      {account_state::Usable{texts}, {{"phase", "usable"}, {"name", "Ada"}, {"email", "ada@example.com"}}},
  };
  // Whole objects are compared, so a stray key fails too: signing in without an address must have
  // no "address" key, and signed out no "name".
  for (const auto& c : cases) {
    StateSnapshot s;
    s.account = c.account;
    EXPECT_EQ(build_panel_state(s, {}, {}, {}).state["account"], c.want) << c.want.dump();
  }
}

TEST(PanelState, UpdateStates) {
  // Only the version is filled in, as it is the one release field the state shows.
  Release release;
  release.version = "0.2.0";
  struct Case {
    UpdateState update;
    Json want;
  } cases[] = {
      {update_state::Idle{}, {{"state", "idle"}}},
      {update_state::Checking{}, {{"state", "checking"}}},
      {update_state::UpToDate{}, {{"state", "up-to-date"}}},
      {update_state::Available{release}, {{"state", "available"}, {"version", "0.2.0"}}},
      {update_state::Downloading{10, 400}, {{"state", "downloading"}, {"done", 10}, {"total", 400}}},
      {update_state::Verifying{}, {{"state", "verifying"}}},
      {update_state::Launching{}, {{"state", "waiting"}}},
      {update_state::HandingOver{}, {{"state", "installing"}}},
      {update_state::Failed{"签名无效"}, {{"state", "failed"}, {"error", "签名无效"}}},
  };
  // The failing case is named by its expected JSON in the message, as the loop has no other label.
  for (const auto& c : cases) {
    StateSnapshot s = usable();
    s.update = c.update;
    EXPECT_EQ(build_panel_state(s, {}, {}, {}).state["update"], c.want) << c.want.dump();
  }
}

TEST(PanelState, ProjectsCarryRoleSuspensionAndCurrent) {
  StateSnapshot s = usable();
  // The last three flags are no_access, owner and admin, in that order. This row is both owner and
  // admin and must read as owner; the next is a suspended admin.
  ProjectRow both{"p1", "One", "", "", false, true, true};
  ProjectRow admin{"p2", "Two", "", "", true, false, true};
  ProjectRow member{"p3", "Three", "", "", false, false, false};
  s.chooser.projects = {both, admin, member};
  s.chooser.keyword = "t";
  s.chooser.error = "无法获取项目列表";
  s.chooser.loaded = s.chooser.has_more = true;

  // First pass with no project chosen: the roles are there but no row is current.
  Json none = build_panel_state(s, {}, {}, {}).state["projects"];
  EXPECT_EQ(none["items"][0]["role"], "所有者");
  EXPECT_EQ(none["items"][1]["role"], "管理员");
  EXPECT_EQ(none["items"][2]["role"], "成员");
  EXPECT_EQ(none["items"][1]["suspended"], true);
  for (const auto& item : none["items"]) EXPECT_EQ(item["current"], false);
  EXPECT_EQ(none["error"], "无法获取项目列表");
  EXPECT_EQ(none["keyword"], "t");
  EXPECT_EQ(none["has_more"], true);
  EXPECT_EQ(none["loading"], false);

  // Second pass: the chosen project is p2 while p3 is still pending, so "project" and "selecting"
  // must name different ids.
  s.project = admin;
  s.pending_project = "p3";
  Json chosen = build_panel_state(s, {}, {}, {}).state;
  // Only id and name are expected; the role and the suspension stay with the rows under
  // "projects".
  EXPECT_EQ(chosen["project"], (Json{{"id", "p2"}, {"name", "Two"}}));
  EXPECT_EQ(chosen["selecting"], "p3");
  EXPECT_EQ(chosen["projects"]["items"][0]["current"], false);
  EXPECT_EQ(chosen["projects"]["items"][1]["current"], true);
}

TEST(PanelState, MachinesAbsentOrEmpty) {
  StateSnapshot s = usable();
  EXPECT_TRUE(build_panel_state(s, {}, {}, {}).state["machines"].is_null());
  // Now present but empty, which must give an empty array instead of null, even with an error set
  // beside it.
  s.machines.emplace();
  s.machines_error = UserError{"无法获取机器列表", "report", std::string("E1")};
  Json state = build_panel_state(s, {}, {}, {}).state;
  EXPECT_EQ(state["machines"], Json::array());
  // Equality of JSON objects does not depend on the order in which the keys are written here.
  EXPECT_EQ(state["machines_error"], (Json{{"code", "E1"}, {"report", "report"}, {"text", "无法获取机器列表"}}));
}

TEST(PanelState, MachineObject) {
  StateSnapshot s = usable();
  MachineEntry m = machine("0b7b6f1e-0000-4000-8000-000000000001", "build");
  m.terminal = true;
  m.ssh_agent = true;
  // The failed kind is tested here because it carries a text; kinds without one are in
  // AgentStates.
  m.agent_status = AgentStatus{AgentStatus::Kind::failed, "代理不可用"};
  m.launching = "org.gnome.Terminal.desktop";
  m.notice = LaunchNotice{"Files 启动失败", true};
  m.connection.kind = ConnectionState::Kind::failed;
  m.connection.error = UserError{"无法连接该机器，请稍后重试。", "r", std::nullopt};
  // The ids cover the three title cases: 7 has a title in the table, 8 has no entry and gives
  // null, and 9 has an empty one and gives "".
  m.terminals = {{7, {TerminalStatus::Kind::interrupted, ""}},
                 {8, {TerminalStatus::Kind::text, "终端已结束"}},
                 {9, {TerminalStatus::Kind::connected, ""}}};
  ForwardItem listening;
  // Port 0 asks the system for a free port. The rule must go on showing 0 while the state shows
  // the bound port 40123.
  listening.rule.listen = {boost::asio::ip::make_address("127.0.0.1"), 0};
  // An IPv6 target, to check the brackets: it is expected as "[::1]:22".
  listening.rule.target = {boost::asio::ip::make_address("::1"), 22};
  listening.status = {ForwardStatus::Kind::active, "127.0.0.1:40123", 2, ""};
  ForwardItem failed;
  // Direction and protocol are set only on this item; the first one relies on the defaults,
  // expected as "local" and "tcp".
  failed.rule.direction = ForwardWay::remote;
  failed.rule.protocol = Protocol::udp;
  failed.rule.listen = {boost::asio::ip::make_address("0.0.0.0"), 53};
  failed.rule.target = {boost::asio::ip::make_address("10.0.0.2"), 53};
  failed.status = {ForwardStatus::Kind::failed, std::nullopt, 0, "端口已被占用"};
  m.forwards = {listening, failed};
  s.machines = std::vector<MachineEntry>{m};

  // The machine object is copied out of the temporary result, so it stays valid after this
  // statement.
  Json got = build_panel_state(s, {}, {{7, "vim"}, {9, ""}}, {}).state["machines"][0];
  EXPECT_EQ(got["id"], m.id);
  EXPECT_EQ(got["hostname"], "host-build");
  // The helper sets no application list, so null is expected, while the windows missing from the
  // table give an empty array.
  EXPECT_EQ(got["applications"], nullptr);
  EXPECT_EQ(got["windows"], Json::array());
  EXPECT_EQ(got["launching"], "org.gnome.Terminal.desktop");
  EXPECT_EQ(got["notice"], (Json{{"failed", true}, {"text", "Files 启动失败"}}));
  // Only the state and the error's text are checked; the other keys of the error object are left
  // open.
  EXPECT_EQ(got["connection"]["state"], "failed");
  EXPECT_EQ(got["connection"]["error"]["text"], "无法连接该机器，请稍后重试。");
  // Parsed before comparing, so the spacing and line breaks in the literal do not matter.
  EXPECT_EQ(got["terminals"],
            Json::parse(R"([{"connection":{"state":"reconnecting"},"id":7,"title":"vim"},
                            {"connection":{"state":"ended","text":"终端已结束"},"id":8,"title":null},
                            {"connection":{"state":"connected"},"id":9,"title":""}])"));
  EXPECT_EQ(got["ssh_agent"], Json::parse(R"({"enabled":true,"state":{"error":"代理不可用","state":"failed"}})"));
  EXPECT_EQ(got["forwards"],
            Json::parse(R"([{"rule":{"direction":"local","listen":"127.0.0.1:0","protocol":"tcp","target":"[::1]:22"},
                             "state":{"bound":"127.0.0.1:40123","connections":2,"state":"active"}},
                            {"rule":{"direction":"remote","listen":"0.0.0.0:53","protocol":"udp","target":"10.0.0.2:53"},
                             "state":{"error":"端口已被占用","state":"failed"}}])"));
}

TEST(PanelState, AgentStates) {
  struct Case {
    // The first case has no status at all and must read like the waiting kind.
    std::optional<AgentStatus> status;
    const char* want;
  } cases[] = {
      {std::nullopt, "waiting"},
      {AgentStatus{AgentStatus::Kind::in_use, ""}, "in-use"},
      {AgentStatus{AgentStatus::Kind::standby, ""}, "standby"},
      {AgentStatus{AgentStatus::Kind::not_allowed, ""}, "not-allowed"},
      {AgentStatus{AgentStatus::Kind::not_running, ""}, "not-running"},
  };
  for (const auto& c : cases) {
    StateSnapshot s = usable();
    MachineEntry m = machine("m", "m");
    m.agent_status = c.status;
    s.machines = std::vector<MachineEntry>{m};
    Json agent = build_panel_state(s, {}, {}, {}).state["machines"][0]["ssh_agent"];
    // The machine leaves ssh_agent at its default, so enabled is false throughout while the state
    // still follows the status.
    EXPECT_EQ(agent, (Json{{"enabled", false}, {"state", {{"state", c.want}}}})) << c.want;
  }
}

TEST(PanelState, WindowIconChoice) {
  // The wanted width is 40. Of 16, 48 and 32 only 48 is large enough, so byte 2 wins. With 16 and
  // 32 none is, and the largest is taken. With no sizes the last image wins. Of 64, 40 and 40, the
  // first 40 wins: an exact fit counts, and the earlier of two equals is kept. No images give no
  // icon.
  struct Case {
    std::vector<vd::Image> images;
    std::optional<std::uint8_t> chosen;  // the byte of the chosen image
  } cases[] = {
      {{image(16, 1), image(48, 2), image(32, 3)}, 2},
      {{image(16, 1), image(32, 2)}, 2},
      {{image(std::nullopt, 1), image(std::nullopt, 2)}, 2},
      {{image(64, 1), image(40, 2), image(40, 3)}, 2},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    StateSnapshot s = usable();
    s.machines = std::vector<MachineEntry>{machine("m", "m")};
    SessionWindows windows{{"m", {SessionWindow{5, "", c.images}}}};
    auto built = build_panel_state(s, windows, {}, {});
    Json w = built.state["machines"][0]["windows"][0];
    EXPECT_EQ(w["id"], 5);
    EXPECT_EQ(w["title"], "");
    // Without images the window must have a null icon and the list must stay empty; a name with no
    // bytes behind it would be an error.
    if (!c.chosen) {
      EXPECT_TRUE(w["icon"].is_null());
      EXPECT_TRUE(built.icons.empty());
      continue;
    }
    // ASSERT rather than EXPECT: the lines below read icons[0], which must not happen on an empty
    // list.
    ASSERT_EQ(built.icons.size(), 1u);
    EXPECT_EQ(built.icons[0].bytes, base::Bytes::from_vector({*c.chosen, *c.chosen}));
    EXPECT_EQ(w["icon"], built.icons[0].name);
    // These images carry no content hash, and the name is expected to be 64 hex digits, the length
    // of a 32-byte digest.
    EXPECT_EQ(built.icons[0].name.size(), 64u);
  }
}

TEST(PanelState, IconsFollowMachinesThenApplicationsThenWindows) {
  StateSnapshot s = usable();
  auto apps = std::make_shared<std::vector<ApplicationEntry>>();
  apps->push_back({"a.desktop", "A", "", "a", IconRef{"aa", "image/png", base::Bytes::from_vector({1})}});
  // An application without an icon must add nothing to the list and show null in its own entry.
  apps->push_back({"b.desktop", "B", "", "b", std::nullopt});
  MachineEntry first = machine("m1", "one");
  first.applications = apps;
  MachineEntry second = machine("m2", "two");
  // An empty list, unlike one never set: the last expectation wants an empty array here, not null.
  second.applications = std::make_shared<std::vector<ApplicationEntry>>();
  s.machines = std::vector<MachineEntry>{first, second};
  vd::Image hashed = image(48, 9);
  // With a content hash given, the name is its hex form: the bytes ab and 01 give "ab01", leading
  // zero kept.
  hashed.content_hash = base::Bytes::from_vector({0xab, 0x01});
  // Both machines show the same image, so the list must hold it twice.
  SessionWindows windows{{"m1", {SessionWindow{1, "w", {hashed}}}}, {"m2", {SessionWindow{2, "x", {hashed}}}}};

  auto built = build_panel_state(s, windows, {}, {});
  std::vector<std::string> names;
  for (const auto& i : built.icons) names.push_back(i.name);
  // "aa" is the application icon of m1, the first "ab01" its window and the second the window of
  // m2. Had windows come before applications, "aa" would be second.
  EXPECT_EQ(names, (std::vector<std::string>{"aa", "ab01", "ab01"}));
  Json apps_json = built.state["machines"][0]["applications"];
  EXPECT_EQ(apps_json[0], (Json{{"description", ""}, {"icon", "aa"}, {"id", "a.desktop"}, {"name", "A"}, {"search", "a"}}));
  EXPECT_TRUE(apps_json[1]["icon"].is_null());
  EXPECT_EQ(built.state["machines"][1]["applications"], Json::array());
}

TEST(PanelState, TransfersOnlyForListedMachinesOfUsableAccount) {
  // "gone" is a machine missing from the rows; its transfer began at 5 and would come first if it
  // were let through. The two transfers that began at 10 belong to different machines, to test
  // ties.
  PageTransfers table{
      {"gone", {{5, {{"id", "g"}}}}},
      {"m1", {{30, {{"id", "late"}}}, {10, {{"id", "early-a"}}}}},
      {"m2", {{10, {{"id", "early-b"}}}}},
  };
  StateSnapshot s = usable();
  // The account is usable but the machine rows are absent, so nothing is listed.
  EXPECT_EQ(build_panel_state(s, {}, {}, table).state["transfers"], Json::array()) << "no machine rows";
  // The rows are in the opposite order to the ids on purpose: the tie at 10 must follow the table,
  // m1 before m2, and not the rows.
  s.machines = std::vector<MachineEntry>{machine("m2", "b"), machine("m1", "a")};
  Json ids = Json::array();
  Json transfers = build_panel_state(s, {}, {}, table).state["transfers"];
  for (const auto& t : transfers) ids.push_back(t["id"]);
  EXPECT_EQ(ids, Json::parse(R"(["early-a","early-b","late"])"));
  // The machine rows stay set, so only the account's state can empty the list this time.
  s.account = account_state::Unavailable{};
  EXPECT_EQ(page_transfers(s, table), Json::array()) << "not usable";
}

TEST(PanelState, EqualInputsGiveIdenticalText) {
  StateSnapshot s = usable();
  s.machines = std::vector<MachineEntry>{machine("m", "m")};
  // Two separate builds from the same input: text that depended on the time of the call or on
  // addresses in memory could differ between them.
  EXPECT_EQ(build_panel_state(s, {}, {}, {}).state.dump(), build_panel_state(s, {}, {}, {}).state.dump());
}

}  // namespace
}  // namespace app::shell
