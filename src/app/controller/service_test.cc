// The controller's service calls against the loopback stand-in of the device
// and account services: the exact requests and how the answers land.

#include <gtest/gtest.h>

#include "app/controller/backends.h"
#include "app/controller/controller.h"
#include "app/controller/lists.h"
#include "app/controller/testing/fakes.h"
#include "app/testing/temp_dir.h"
#include "base/testing/test_runtime.h"
#include "desktop/service/api/testing/api_fixture.h"

namespace app::controller {
namespace {

using base::testing::TestRuntime;
using norla_testing::ReceivedRequest;

// The number is padded to twelve digits, so 1 gives an id ending in 000000000001, the machine that
// request_json() names. The name goes into the JSON unescaped and must hold no quotes or
// backslashes.
std::string machine_json(int n, const std::string& name, bool online = true) {
  char id[64];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  return std::string(R"({"agent_version":"1","architecture":"x86_64","created_at":"2024-01-01T00:00:00Z",)") +
         R"("directory_synced":true,"features":[{"details":[],"name":"marquen.norla.virtualdesktop.host.v1",)" +
         R"("reason":"","state":"available"}],"hostname":"h","id":")" + id +
         R"(","kernel_release":"6","name":")" + name + R"(","online":)" + (online ? "true" : "false") +
         R"(,"operating_system":null,"public_key":"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",)" +
         R"("updated_at":"2024-01-01T00:00:00Z"})";
}

// The page field stays 1 even when the text answers a request for page 2; the listing is steered
// by the items and the total. machine_page(101, 50, 150) holds m101 to m150.
std::string machine_page(int first, int count, int total) {
  std::string items;
  for (int i = 0; i < count; ++i) {
    if (i) items += ",";
    items += machine_json(first + i, "m" + std::to_string(first + i));
  }
  return R"({"items":[)" + items + R"(],"page":1,"page_size":100,"total_count":)" + std::to_string(total) + "}";
}

// Must equal the id written out in request_json(), or the decisions would name a request that was
// not listed.
constexpr std::string_view kRequestId = "00112233-4455-6677-8899-aabbccddeeff";

// One pending request on machine 1. It serves both as an item of a listing and as the service's
// whole answer to a decision.
std::string request_json() {
  return R"({"command_line":"sudo apt upgrade","created_at":"2024-05-01T08:30:00Z",)"
         R"("expires_at":"2024-05-01T08:35:00Z","id":"00112233-4455-6677-8899-aabbccddeeff",)"
         R"("machine_id":"00000000-0000-4000-8000-000000000001","pam_service":"sudo","remote_host":"",)"
         R"("state":"pending","tty":"/dev/pts/0","username":"lin"})";
}

struct ServiceTest : ::testing::Test {
  TestRuntime rt;
  desktop_service::testing::ServiceStandIn service{rt};
  std::shared_ptr<desktop_signin::Login> login = service.login();

  std::shared_ptr<NorlaProjectServices> project() {
    return std::make_shared<NorlaProjectServices>(service.api(login, "p1"));
  }
  template <typename T>
  T run(base::Task<T> t) {
    // Only the runtime's own result is unwrapped; an ApiResult inside reaches the test as it is,
    // so failures can be examined.
    return std::move(rt.run(std::move(t), TestRuntime::Time::frozen).value());
  }
  // Runs the runtime with real I/O until `done` holds.
  void wait_until(const std::function<bool()>& done) {
    // The limit is measured on the real clock because the answers travel over real sockets. Each
    // round first runs all ready work, then waits up to 10 ms for one more event, so the loop does
    // not spin while an answer is on its way.
    auto start = std::chrono::steady_clock::now();
    while (!done()) {
      rt.run_until_idle();
      rt.context().run_one_for(std::chrono::milliseconds(10));
      ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "gave up waiting";
    }
  }
  // Method and target of each service request, in the recorded order, so that a request too many
  // shows up as well as a missing one.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : service.service_requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

TEST_F(ServiceTest, ATotalOf150TakesExactlyTwoPages) {
  // Answers are scripted ahead, one for each expected request. The first page leaves 100 of 150
  // items, the second completes them, and the exact list of targets below rules out a third
  // request.
  service.script(200, machine_page(1, 100, 150));
  service.script(200, machine_page(101, 50, 150));
  auto p = project();
  auto listed = run(list_all_machines(*p));
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  EXPECT_EQ(listed->size(), 150u);
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /api/v1/machines?page=1&page_size=100",
                                                 "GET /api/v1/machines?page=2&page_size=100"}));
  for (const auto& r : service.service_requests()) {
    // Asserted before the header is dereferenced, as it may be absent. Both pages must carry the
    // same project token.
    ASSERT_TRUE(r.header("authorization"));
    EXPECT_EQ(*r.header("authorization"), "Bearer scoped-1");
  }
}

TEST_F(ServiceTest, PendingRequestsAndDecisionsSendWhatTheServiceExpects) {
  // One answer for the listing, then one for each of the two decisions.
  service.script(200, R"({"items":[)" + request_json() + R"(],"page":1,"page_size":100,"total_count":1})");
  service.script(200, request_json());
  service.script(200, request_json());
  auto p = project();
  auto listed = run(list_all_pending_requests(*p));
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  ASSERT_TRUE(run(p->decide(std::string(kRequestId), true)).has_value());
  ASSERT_TRUE(run(p->decide(std::string(kRequestId), false)).has_value());
  auto sent = service.service_requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "/api/v1/privilege-requests?page=1&page_size=100&state=pending");
  // Index 0 is the listing, 1 and 2 are the decisions. A decision is a POST without a body, and it
  // must still state a length of 0.
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(sent[i].method, "POST");
    EXPECT_EQ(sent[i].body, "");
    ASSERT_TRUE(sent[i].header("content-length"));
    EXPECT_EQ(*sent[i].header("content-length"), "0");
  }
  // The decision is carried by the suffix after the id, not by a body.
  EXPECT_EQ(sent[1].target, "/api/v1/privilege-requests/" + std::string(kRequestId) + ":approve");
  EXPECT_EQ(sent[2].target, "/api/v1/privilege-requests/" + std::string(kRequestId) + ":deny");
}

// The controller over the real device-service calls: the project's lists
// come from the stand-in, and the island follows the service's answers.
TEST_F(ServiceTest, TheControllerListsApprovesAndForgetsAnsweredRequests) {
  app::testing::TempDir dir;
  auto account = std::make_shared<testing::FakeAccountServices>();
  // With a stored sign-in, a usable account and a project token all scripted, the controller gets
  // to the project without a browser sign-in.
  account->stored = true;
  account->checks.answer_with(desktop_service::AccountUsable{{"a", "e", "n"}});
  ProjectRow row;
  row.id = "p1";
  account->tokens.answer_with(row);
  testing::EventRecorder events;

  // The lists of the project, then the decisions.
  service.script(200, machine_page(1, 2, 2));
  service.script(200, R"({"items":[)" + request_json() + R"(],"page":1,"page_size":100,"total_count":1})");

  struct Real final : AccountServices {
    testing::FakeAccountServices& fake;
    std::shared_ptr<ProjectServices> real;
    Real(testing::FakeAccountServices& f, std::shared_ptr<ProjectServices> r) : fake(f), real(std::move(r)) {}
    base::Task<bool> has_stored_sign_in() override { return fake.has_stored_sign_in(); }
    base::Task<void> sign_in(std::function<void(desktop_signin::SignInFinished)> r,
                             std::function<void(desktop_signin::SignInBrowserFailed)> b) override {
      return fake.sign_in(std::move(r), std::move(b));
    }
    base::Task<base::Result<desktop_service::AccountCheck, desktop_signin::AccountError>> check_account() override {
      return fake.check_account();
    }
    base::Task<base::Result<desktop_service::ProjectPage, desktop_signin::AccountError>> list_projects(
        std::string k, std::uint32_t p) override {
      return fake.list_projects(std::move(k), p);
    }
    base::Task<base::Result<ProjectRow, desktop_signin::AccountError>> obtain_project_token(std::string id) override {
      return fake.obtain_project_token(std::move(id));
    }
    base::Task<SignOutWarnings> sign_out() override { return fake.sign_out(); }
    // The id can be ignored because the scripted row, the saved state and these services all use
    // p1.
    std::shared_ptr<const ProjectServices> project(std::string) override { return real; }
    base::Receiver<desktop_service::realtime::RealtimeEvent> spawn_realtime(std::string id) override {
      return fake.spawn_realtime(std::move(id));
    }
  };
  auto services = ControllerServices{std::make_shared<Real>(*account, project()),
                                     std::make_shared<testing::FakeSessionTasks>(),
                                     std::make_shared<testing::FakeUpdateService>(),
                                     std::make_shared<testing::FakeSshAgentProbe>(),
                                     std::make_shared<testing::FakeOpener>()};
  State state;
  state.path = dir / "state.json";
  // The saved project id makes the controller open p1 at once, with no choice from a project list.
  state.project_id = "p1";
  auto [c, rx] = Controller::create(rt.executor(), events.sink(), dir.path(), Config::defaults(), state, services);
  auto [tx, crx] = base::unbounded<ControllerCommand>();
  auto task = rt.spawn(run_controller(std::move(c), std::move(crx), std::move(rx)));
  // There is no snapshot until the controller has sent one, so the first wait checks for null. The
  // pointer is fetched anew at each use, so that every check sees the latest state.
  auto snap = [&]() -> const StateSnapshot* { return events.last_snapshot(); };
  // The two lists arrive as separate reports, so the wait needs both the machine table and the
  // island entry.
  wait_until([&] { return snap() && snap()->machines && snap()->island.size() == 1; });
  EXPECT_EQ(snap()->machines->size(), 2u);
  EXPECT_EQ(snap()->island[0].id, kRequestId);
  // The request carries only a machine id; the name comes from the machine listing, where number 1
  // is called m1.
  EXPECT_EQ(snap()->island[0].machine, "m1");

  // A realtime notice of a new request relists; the 500 of the first
  // approval shows its text, the second approval succeeds.
  service.script(500, R"({"code":13,"message":"boom"})");
  tx.send_now(command::Approve{std::string(kRequestId)});
  // A failed approval leaves the entry on the island, which is what makes the second attempt
  // possible. Its text is the user message for an unavailable service, not the "boom" of the
  // answer.
  wait_until([&] { return snap()->island[0].decision.kind == DecisionState::Kind::failed; });
  EXPECT_EQ(snap()->island[0].decision.text, "Marquen 暂时不可用，请稍后重试。");
  service.script(200, request_json());
  tx.send_now(command::Approve{std::string(kRequestId)});
  // A successful answer removes the entry without another listing; none is scripted here.
  wait_until([&] { return snap()->island.empty(); });
  // A 409 of a request decided elsewhere also removes it.
  service.script(200, R"({"items":[)" + request_json() + R"(],"page":1,"page_size":100,"total_count":1})");
  // The notice carries only the id, so the details must come from a new listing, whose answer is
  // scripted just before. back() is the latest realtime task the controller started.
  account->realtime.back().second.send_now(desktop_service::realtime::PrivilegeRequested{std::string(kRequestId)});
  wait_until([&] { return snap()->island.size() == 1; });
  // The service refuses the denial, yet the entry goes: a request that is no longer pending has
  // nothing left to decide, unlike the 500 above.
  service.script(409, R"({"code":9,"message":"not pending"})");
  tx.send_now(command::Deny{std::string(kRequestId)});
  wait_until([&] { return snap()->island.empty(); });
  auto sent = targets();
  // Exactly two approvals, one for each command: the failed one was not repeated by the controller
  // itself.
  EXPECT_EQ(std::count(sent.begin(), sent.end(),
                       "POST /api/v1/privilege-requests/" + std::string(kRequestId) + ":approve"),
            2);
  // The task is waited for so that the controller has ended before the locals it works with, such
  // as the temporary directory and the event recorder, are destroyed.
  tx.send_now(command::Quit{});
  wait_until([&] { return task.is_finished(); });
}

}  // namespace
}  // namespace app::controller
