// The client's road against the stand-ins, started as scripts/run starts
// them: the identity provider with its login form, then norla-standins
// writing the client's settings file. The project's own client libraries,
// configured only from that file, sign in through the system browser opener
// (testing/oidc/login-browser as "xdg-open", filling in the form), list
// projects and machines, open and join the machine's session, and take a
// privilege request raised on the machine from its realtime event to its
// decision.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "app/config.h"
#include "app/testing/process.h"
#include "app/testing/temp_dir.h"
#include "base/base64.h"
#include "base/race.h"
#include "base/runtime.h"
#include "base/version.h"
#include "desktop/signin/oidc/credential_entry.h"
#include "desktop/signin/oidc/provider_http_client.h"
#include "desktop/signin/oidc/sign_in.h"
#include "desktop/service/api/account_queries.h"
#include "desktop/service/api/norla_api.h"
#include "desktop/service/api/sessions.h"
#include "desktop/service/realtime/ticket.h"
#include "desktop/session/participant/participant.h"
#include "http/connector.h"
#include "json/codec.h"
#include "platform/browser/browser.h"
#include "platform/credentials/memory_credential_store.h"
#include "testing/oidc/identity_provider.h"
#include "testing/service/scripted_agent.h"
#include "virtualdesktop/peer/native_peer_connection.h"
#include "virtualdesktop/transport/channel_types.h"

namespace {

using namespace std::chrono_literals;
namespace realtime = desktop_service::realtime;

// Splits at the first '=' only, so a value that holds one itself, such as padded base64 in
// "machine_key=...=", stays whole. Lines without '=' (for example "agent_stopped") are dropped,
// and a repeated key keeps its last value.
std::map<std::string, std::string> lines_of(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The next realtime event within `limit`; none when it did not come.
base::Task<std::optional<realtime::RealtimeEvent>> next_event(base::Receiver<realtime::RealtimeEvent>& events,
                                                              std::chrono::seconds limit) {
  // An elapsed limit leaves `r` empty; otherwise what recv() gave is passed on. The callers'
  // block_on adds one more optional around this result, which is why they check `x && *x` and read
  // the event as `**x`.
  auto r = co_await base::timeout(limit, events.recv());
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

// The steps form one chain: later ones use the ids, keys and URLs that earlier ones obtained.
// ASSERT therefore guards what later lines dereference, while EXPECT lets the rest run on.
// Stopping the agents has to stay near the end, since no machine is online after it.
TEST(StandInsRoad, SignInProjectsMachinesSessionAndAPrivilegeRequestDecided) {
  auto stack = virtualdesktop::peer::NativeStack::start({.use_loopback = true});
  ASSERT_TRUE(stack) << stack.error().text;
  base::Runtime runtime(base::Runtime::Options{.workers = 2});
  app::testing::TempDir dir;

  // The system browser opener finds the login browser first on PATH.
  std::filesystem::create_directory(dir.path() / "bin");
  std::filesystem::create_symlink(std::string(NORLA_TESTING_DIR) + "/oidc/login-browser",
                                  dir.path() / "bin" / "xdg-open");
  // Copied into a string before setenv, because the pointer from getenv may not survive a change
  // of the variable. The copy is also what PATH is set back to after the sign-in.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", ((dir.path() / "bin").string() + ":" + path).c_str(), 1);
  setenv("NORLA_TEST_LOGIN", "test@example.com:norla", 1);

  norla_testing::IdentityProvider idp("marquen-norla-desktop", "test@example.com:norla");
  ASSERT_FALSE(idp.issuer().empty()) << "the identity provider did not start (is testing/node_modules there?)";
  app::testing::Process standins(NORLA_STANDINS,
                                 {"--issuer", idp.issuer(), "--desktop-toml", (dir.path() / "desktop.toml").string(),
                                  "--ca-file", (dir.path() / "ca.pem").string(), "--desktop", "off"},
                                 {}, dir.path(), "standins");
  // "machine_key=" begins the last of the start-up lines, and the settings file is written before
  // the first of them. Once it shows, both the file and the other KEY=VALUE lines are there to
  // read.
  ASSERT_TRUE(app::testing::wait_for_text(dir.path() / "standins.out", "machine_key=", 20s)) << standins.err();
  // A snapshot of the start-up lines. Events printed later are not in this map, so the checks on
  // them wait for text in standins.out instead.
  auto printed = lines_of(standins.out());

  // The client's settings, read as the client reads them.
  auto config = app::Config::load(dir.path());
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->issuer, idp.issuer());
  // The settings carry the URL with the service's host name ("service_host_url"), not the one
  // printed as "service_url". It resolves only through the [addresses] table used below.
  EXPECT_EQ(config->norla_api, printed["service_host_url"]);
  auto authorities = app::read_ca_files(dir.path(), *config);
  ASSERT_TRUE(authorities) << authorities.error();
  std::vector<base::Bytes> ca;
  for (const auto& pem : *authorities) ca.push_back(base::Bytes::copy_from(pem));
  http::AddressTable addresses;
  // The setting gives just an IP address for each name, so the endpoint's port is filled with 0.
  for (const auto& [host, ip] : config->addresses) addresses[host] = boost::asio::ip::tcp::endpoint(ip, 0);
  auto connector = http::build_http_client(runtime.executor(), ca, addresses, base::kUserAgent);
  ASSERT_TRUE(connector) << connector.error().text();

  // Sign-in through the identity provider's login.
  auto store = std::make_shared<platform::testing::MemoryCredentialStore>();
  // This one login is passed to the sign-in and then to the account, project, machine and realtime
  // calls, so the sign-in has to succeed before any of them.
  auto login = desktop_signin::load_stored_sign_in(
      desktop_signin::make_oidc_provider(config->issuer, config->client_id, connector->http),
      *desktop_signin::open_credential_entry(*store, config->issuer, config->client_id),
      account::v1::AccountClient(connector->http, config->account_api));
  auto signed_in =
      runtime.block_on(base::timeout(30s, desktop_signin::run_sign_in({login, platform::system_browser(), {}})));
  // Put back before the assertion, so that a failed sign-in does not leave the changed PATH to
  // other tests in this process.
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(signed_in && *signed_in && **signed_in) << "the sign-in failed";

  auto account = runtime.block_on(desktop_service::check_account(login));
  ASSERT_TRUE(account && *account) << (account ? account->error().text() : "");
  auto* usable = std::get_if<desktop_service::AccountUsable>(&**account);
  ASSERT_NE(usable, nullptr);
  EXPECT_EQ(usable->account.name, "Test User");

  auto projects = runtime.block_on(desktop_service::list_projects(login, "", 1));
  ASSERT_TRUE(projects && *projects) << (projects ? projects->error().text() : "");
  ASSERT_EQ((*projects)->entries.size(), 1u);
  const std::string project_id = (*projects)->entries[0].id;
  EXPECT_EQ(project_id, printed["project_id"]);

  desktop_service::NorlaApi api(connector->http, config->norla_api, login, project_id);
  auto machines = runtime.block_on(api.list_machines({.page = 1, .page_size = 100}));
  ASSERT_TRUE(machines && *machines) << (machines ? machines->error().text() : "");
  // Three machines: the first with a desktop and terminals, a second
  // desktop, and one offline.
  ASSERT_EQ((*machines)->items.size(), 3u);
  // The checks by index rely on the service listing machines in the order norla-standins adds
  // them: first, second, offline.
  const auto& machine = (*machines)->items[0];
  EXPECT_EQ(machine.id.to_string(), printed["machine_id"]);
  EXPECT_EQ(machine.public_key, printed["machine_key"]);
  auto features = [](const norla::v1::MachineResource& m) {
    std::vector<std::string> names;
    for (const auto& f : m.features) names.push_back(f.name);
    return names;
  };
  // The comparison depends on order: machine_of puts the desktop feature first and appends the
  // terminal one only for a listing with `terminal` set.
  EXPECT_EQ(features(machine),
            (std::vector<std::string>{"marquen.norla.virtualdesktop.host.v1", "marquen.norla.host.v1"}));
  EXPECT_EQ(features((*machines)->items[1]), std::vector<std::string>{"marquen.norla.virtualdesktop.host.v1"});
  // Each agent draws its own random key seed, so two equal keys would mean the listings were mixed
  // up.
  EXPECT_NE((*machines)->items[1].public_key, machine.public_key);
  EXPECT_EQ((*machines)->items[2].name, "Stand-in offline machine");
  EXPECT_TRUE(machine.online && (*machines)->items[1].online);
  EXPECT_FALSE((*machines)->items[2].online);
  auto key = base::decode_base64(machine.public_key);
  // The size is checked here because the std::copy into join.machine_key below checks no bounds.
  ASSERT_TRUE(key && key->size() == 32);

  // Connect: the account's seamless session on the machine, joined.
  auto session = runtime.block_on(desktop_service::open_session(api, machine.id.to_string(), usable->account.id));
  ASSERT_TRUE(session && *session) << (session ? session->error().text() : "");
  // norla-standins adds this session for the account's user at start-up, so open_session has to
  // find that one rather than make another.
  EXPECT_EQ((*session)->id, printed["session_id"]);
  desktop::session::JoinRequest join;
  join.api = desktop::session::make_participant_api(api);
  join.offers = desktop::session::make_native_offer_maker(runtime.executor(),
                                                          virtualdesktop::peer::NativePeerConnector(*stack));
  join.session_id = (*session)->id;
  join.machine_id = machine.id.to_string();
  join.channel_types = virtualdesktop::transport::SessionChannelTypes::shared();
  std::copy(key->begin(), key->end(), join.machine_key.begin());
  // Stays in place if the coroutine never gets to its result, so a join that did not run fails the
  // check below instead of passing as an empty error.
  std::string join_error = "not run";
  runtime.block_on([](desktop::session::JoinRequest r, std::string& error) -> base::Task<void> {
    auto joined = co_await desktop::session::join_participant(std::move(r));
    error = joined ? "" : joined.error().text();
    if (joined) co_await desktop::session::leave_participant(std::move(*joined));
  }(std::move(join), join_error));
  EXPECT_EQ(join_error, "");
  // The line reads session, participant, reason: this was the session's participant 1, and leaving
  // it is reported as "deleted".
  EXPECT_TRUE(app::testing::wait_for_text(dir.path() / "standins.out",
                                          "participant_ended=" + (*session)->id + " 1 deleted", 10s));

  // The realtime subscription, then a privilege request raised on the machine.
  auto events = realtime::spawn_project_realtime(runtime.executor(), config->eventbus_realtime, config->eventbus_api,
                                                 project_id, login, *connector);
  // Waiting for Subscribed first makes sure the subscription stands before the request is raised,
  // so its event has a listener.
  auto first = runtime.block_on(next_event(events, 20s));
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(std::holds_alternative<realtime::Subscribed>(**first));

  http::Request raise;
  raise.method = "POST";
  raise.url = printed["privilege_url"];
  raise.body = base::Bytes::copy_from(std::string_view(R"({"command_line":"sudo systemctl restart agent"})"));
  auto raised = runtime.block_on(connector->http->send(raise));
  ASSERT_TRUE(raised && *raised) << (raised ? raised->error().text() : "");
  ASSERT_EQ((*raised)->status, 201);
  // The view points into the response body without copying it, so `raised` has to outlive the
  // parsing.
  auto request = json::from_json<norla::v1::PrivilegeRequestResource>(
      std::string_view(reinterpret_cast<const char*>((*raised)->body.data()), (*raised)->body.size()));
  ASSERT_TRUE(request);
  const std::string request_id = request->id.to_string();

  auto requested = runtime.block_on(next_event(events, 10s));
  ASSERT_TRUE(requested && *requested);
  // Compares the kind of event as well as the id, so any other event arriving in between fails the
  // test.
  EXPECT_EQ(**requested, realtime::RealtimeEvent(realtime::PrivilegeRequested{request_id}));
  // The event is matched by id alone; the command line and the session are read back through the
  // service.
  auto pending = runtime.block_on(
      api.list_privilege_requests({.page = 1, .page_size = 100, .state = norla::v1::PrivilegeRequestState::pending}));
  ASSERT_TRUE(pending && *pending);
  ASSERT_EQ((*pending)->items.size(), 1u);
  EXPECT_EQ((*pending)->items[0].command_line, "sudo systemctl restart agent");
  EXPECT_EQ((*pending)->items[0].session_id, (*session)->id);

  auto approved = runtime.block_on(api.approve_privilege_request(request_id));
  ASSERT_TRUE(approved && *approved) << (approved ? approved->error().text() : "");
  EXPECT_EQ((*approved)->state, norla::v1::PrivilegeRequestState::approved);
  auto decided = runtime.block_on(next_event(events, 10s));
  ASSERT_TRUE(decided && *decided);
  // The expected event is built from the id only. That the decision was an approval is checked on
  // the printed line below, where event_line looks up the request's state.
  EXPECT_EQ(**decided, realtime::RealtimeEvent(realtime::PrivilegeDecided{request_id}));
  EXPECT_TRUE(app::testing::wait_for_text(dir.path() / "standins.out",
                                          "privilege_decided=" + request_id + " approved", 10s));
  // A request can be decided once: denying it after the approval has to fail. The outer check is
  // for the call having finished, the inner one for the service's refusal.
  auto again = runtime.block_on(api.deny_privilege_request(request_id, std::nullopt));
  ASSERT_TRUE(again);
  ASSERT_FALSE(*again);
  ASSERT_NE(again->error().service_reason(), nullptr);
  EXPECT_EQ(*again->error().service_reason(), "PRIVILEGE_REQUEST_NOT_PENDING");

  // The agents stopped, the service stays, lists their machines offline
  // and says so to a participant.
  http::Request stop;
  stop.method = "POST";
  stop.url = printed["agent_stop_url"];
  // The action marks the machines offline at once but only starts the agents' shutdown, so the 204
  // does not mean they are down. "agent_stopped" is printed after the last one has finished.
  auto stopped = runtime.block_on(connector->http->send(stop));
  ASSERT_TRUE(stopped && *stopped);
  EXPECT_EQ((*stopped)->status, 204);
  EXPECT_TRUE(app::testing::wait_for_text(dir.path() / "standins.out", "agent_stopped", 10s));
  norla::v1::CreateParticipantRequest participant;
  // No connection should come of this request, so a scripted SDP and the machine's own key fill
  // the fields.
  participant.offer = norla_testing::ScriptedAgent::answer_sdp(0x11);
  participant.public_key = base::encode_base64(*key);
  auto refused = runtime.block_on(api.create_participant((*session)->id, participant));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  ASSERT_NE(refused->error().service_reason(), nullptr);
  EXPECT_EQ(*refused->error().service_reason(), "MACHINE_OFFLINE");
  auto listed = runtime.block_on(api.list_machines({.page = 1, .page_size = 100}));
  ASSERT_TRUE(listed && *listed);
  for (const auto& m : (*listed)->items) EXPECT_FALSE(m.online) << m.name;

  { auto drop = std::move(events); }
  // norla-standins blocks SIGINT and takes it with sigwait, then tears down in order and returns
  // 0. An exit status of 0 thus shows that the whole teardown ran.
  standins.signal(SIGINT);
  EXPECT_EQ(standins.wait(20s), 0) << standins.err();
  runtime.shutdown(2s);
}

}  // namespace
