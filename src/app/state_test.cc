/*
 * Tests how the saved state is read, written, loaded and stored again, comparing exact bytes,
 * error texts and log records. The plain tests give text to the parser and writer and touch no
 * state file on load. The StateTest ones work in a temporary directory with a log sink that keeps
 * each record, because load and save report trouble only through the log. One sample state serves
 * both the layout test and the load and save test, so its values are picked to strain escaping,
 * ordering and number range.
 */
#include "app/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/testing/temp_dir.h"
#include "base/log.h"
#include "base/log_json.h"

namespace app {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Keeps log records in memory as JSON lines, so that a test can count them and look at single
// fields.
class CaptureSink : public base::log::Sink {
 public:
  // The record is formatted at once and kept as text, so nothing in the sink refers to it after
  // the call returns.
  void write(const base::log::Record& r) override {
    std::lock_guard lock(mu);
    lines.push_back(base::log::format_json_line(r));
  }
  // Parses the stored lines anew on each call and returns them in the order they were logged. A
  // line that is not valid JSON throws here and so fails the test.
  std::vector<nlohmann::json> records() {
    std::lock_guard lock(mu);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  // Guards lines, which the logging side appends to and the test reads; both methods hold it for
  // their whole run.
  std::mutex mu;
  std::vector<std::string> lines;
};

class StateTest : public ::testing::Test {
 protected:
  // Info level lets through the warnings the tests expect, and would also show an unexpected info
  // record where a test demands an empty log.
  void SetUp() override { base::log::install(sink, base::log::Filter(base::log::Level::info)); }
  // Detaches the sink so that tests run later in the same process do not log into it.
  void TearDown() override { base::log::uninstall(); }
  // GoogleTest builds a new fixture for each test, so every test starts with no records.
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};

// Shorthand for literals in expected values. The text must be a valid address, since the result is
// dereferenced without a check.
SocketAddress addr(std::string_view text) { return *parse_socket_address(text); }

TEST(StateReader, FormsTable) {
  struct Case {
    std::string_view json;
    std::string_view error;  // empty: accepted
  };
  // The accepted cases come first. They show that unknown members are ignored and that arrays
  // stand for objects by position, where the state and a machine may stop early but a rule needs
  // exactly four elements. For update_sequence, 18446744073709551615 is the largest value that
  // fits in 64 bits; one more is parsed as a floating point number and refused as such.
  const Case cases[] = {
      {"{}", ""},
      {"[]", ""},
      {" \t\r\n{}\n ", ""},
      {R"({"project_id": null, "newer": {"x": [1]}, "update_sequence": 18446744073709551615})", ""},
      {R"(["p", {}, 3])", ""},
      {R"({"machines": {"m": [true]}})", ""},
      {R"({"machines": {"m": {"forwards": [["remote", "udp", "[::]:5353", "[fe80::1%7]:53"]]}}})", ""},
      {R"({"machines": {"m": {"forwards": [{"direction": {"remote": null}, "protocol": "udp", "listen": "[::]:5353", "target": "[fe80::1%7]:53", "note": 1}]}}})", ""},
      {"", "line 1, column 1"},
      {"   ", "line 1, column 4"},
      {"\xEF\xBB\xBF{}", "byte order mark"},
      {"{} x", "line 1, column 4"},
      {"{}\x0b", "line 1"},
      {"// c\n{}", "line 1"},
      {R"("x")", "invalid type: string \"x\", expected the state as an object or an array"},
      {R"(["p", {}, 3, 4])", "invalid length 4, expected at most 3 elements for the state"},
      {R"({"project_id": "a", "project_id": "b"})", "duplicate field `project_id`"},
      {R"({"project_id": 5})", "project_id: invalid type: integer `5`, expected a string or null"},
      {R"({"update_sequence": -1})", "update_sequence: invalid value: -1, expected a non-negative integer"},
      {R"({"update_sequence": 1.5})", "update_sequence: invalid type: floating point `1.5`, expected a non-negative integer"},
      {R"({"update_sequence": 1e3})", "invalid type: floating point"},
      {R"({"update_sequence": 18446744073709551616})", "invalid type: floating point"},
      {R"({"machines": []})", "machines: invalid type: sequence, expected an object"},
      {R"({"machines": {"m": [true, [], 1]}})", "machines.m: invalid length 3, expected at most 2 elements"},
      {R"({"machines": {"m": {"ssh_agent": 1}}})", "machines.m.ssh_agent: invalid type: integer `1`, expected a boolean"},
      {R"({"machines": {"m": {"forwards": [{"direction": "local", "protocol": "TCP", "listen": "127.0.0.1:1", "target": "127.0.0.1:2"}]}}})",
       "machines.m.forwards[0].protocol: unknown variant `TCP`, expected `tcp` or `udp`"},
      {R"({"machines": {"m": {"forwards": [{"protocol": "tcp"}]}}})", "machines.m.forwards[0]: missing field `direction`"},
      {R"({"machines": {"m": {"forwards": [{"direction": "local", "protocol": "tcp", "target": "1.2.3.4:5"}]}}})", "missing field `listen`"},
      {R"({"machines": {"m": {"forwards": [["local", "tcp", "1.2.3.4:5"]]}}})", "invalid length 3, expected struct ForwardRule with 4 elements"},
      {R"({"machines": {"m": {"forwards": [["local", "tcp", "localhost:22", "1.2.3.4:5"]]}}})",
       "machines.m.forwards[0].listen: invalid socket address syntax"},
      {R"({"machines": {"m": {"forwards": [[{"local": 1}, "tcp", "1.2.3.4:5", "1.2.3.4:5"]]}}})", "machines.m.forwards[0].direction: invalid type: integer `1`, expected unit"},
      {R"({"machines": {"m": {"forwards": [[{"local": null, "remote": null}, "tcp", "1.2.3.4:5", "1.2.3.4:5"]]}}})", "invalid length 2, expected map with a single key"},
      {R"({"machines": {"m": {"forwards": [["up", "tcp", "1.2.3.4:5", "1.2.3.4:5"]]}}})", "unknown variant `up`, expected `local` or `remote`"},
      {R"({"machines": {"m": {"forwards": [["local", "tcp", "1.2.3.4:5", "1.2.3.4:5", 0]]}}})", "invalid length 5, expected fewer elements in array"},
      {R"({"machines": {"m": {"forwards": [["local", "tcp", 22, "1.2.3.4:5"]]}}})", "listen: invalid type: integer `22`, expected socket address"},
      {R"({"machines": {"m": {"forwards": [[true, "tcp", "1.2.3.4:5", "1.2.3.4:5"]]}}})", "direction: invalid type: boolean `true`, expected string or map"},
      {R"({"machines": {"m": {"forwards": ["local"]}}})", "forwards[0]: invalid type: string \"local\", expected struct ForwardRule"},
  };
  for (const auto& c : cases) {
    auto r = parse_state(c.json);
    // Three outcomes: accepted, read with the rule left out, or refused as a whole. The last two
    // are told apart by the text of the case itself, so a case that has a forwards list but must
    // fail the whole file cannot go into the table; the repeated member below is checked on its
    // own for that reason.
    if (c.error.empty()) {
      // Success alone would not be enough, because a faulty rule also gives a successful result
      // and shows up only in unreadable_rules.
      EXPECT_TRUE(r && r->unreadable_rules.empty()) << c.json << " -> " << (r ? "" : r.error());
    } else if (c.json.find(R"("forwards": [)") != std::string_view::npos) {
      // A rule's own fault leaves that rule out, not the file.
      ASSERT_TRUE(r) << c.json << " -> " << r.error();
      // Each of these cases holds a single rule, so leaving it out must empty the list and yield
      // exactly one reason.
      EXPECT_TRUE(r->machines.at("m").forwards.empty());
      ASSERT_EQ(r->unreadable_rules.size(), 1u) << c.json;
      // The table may give just a part of the message, so this is a substring search; entries with
      // the full path also pin where the fault is reported.
      EXPECT_NE(r->unreadable_rules[0].find(c.error), std::string::npos) << c.json << " -> " << r->unreadable_rules[0];
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.json << " -> " << r.error();
    }
  }
  // A member named twice makes the whole text unreadable, inside a rule too.
  EXPECT_EQ(parse_state(R"({"machines": {"m": {"forwards": [{"direction": "local", "protocol": "tcp", )"
                        R"("protocol": "udp", "listen": "1.2.3.4:5", "target": "1.2.3.4:5"}]}}})")
                .error(),
            "duplicate field `protocol`");
  // 128 levels are still parsed. The outermost array is then taken as the state by position, so
  // its first element, another array, is refused as the project id. One level more fails on the
  // depth limit before any field is looked at.
  EXPECT_EQ(parse_state(std::string(128, '[') + std::string(128, ']')).error(),
            "project_id: invalid type: sequence, expected a string or null");
  EXPECT_EQ(parse_state(std::string(129, '[') + std::string(129, ']')).error(),
            "nesting deeper than 128 levels");

  // Members missing from the end of the array form keep their defaults.
  auto one = parse_state(R"(["p"])");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->project_id, "p");
  EXPECT_TRUE(one->machines.empty());
  EXPECT_EQ(one->update_sequence, 0u);
}

// The JSON library stops at a NUL byte as at the end of the input.
TEST(StateReader, RefusesANulByteAndWhatFollowsIt) {
  using namespace std::string_literals;
  // The s suffix makes a std::string that knows its length; a plain literal would be cut at the
  // NUL and the parser would never see it. The braces fill columns 1 and 2, so the NUL is at
  // column 3.
  EXPECT_EQ(parse_state("{}\0"s).error(), "a NUL byte at line 1, column 3");
  EXPECT_EQ(parse_state("{\n  \"project_id\": \"p\"}\n\0{\"x\": 1}"s).error(), "a NUL byte at line 3, column 1");
  EXPECT_EQ(parse_state("\0"s).error(), "a NUL byte at line 1, column 1");
}

TEST(StateReader, SocketAddresses) {
  struct Case {
    std::string_view text, written;  // written empty: refused
  };
  // Of two equally long zero runs the first is shortened, and a single zero group is written out.
  // A mapped IPv4 address gets its dotted form: c000:0280 is the bytes c0 00 02 80, so
  // 192.0.2.128. The refused ones include a port above 65535, a signed port, a leading zero, IPv6
  // without brackets, IPv4 within them and a scope given by name.
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:8080", "[::1]:8080"},
      {"[2001:DB8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},
      {"[2001:db8:0:1:1:1:1:1]:1", "[2001:db8:0:1:1:1:1:1]:1"},
      {"[0:0:0:0:0:ffff:c000:0280]:443", "[::ffff:192.0.2.128]:443"},
      {"[::0102:0304]:1", "[::102:304]:1"},
      {"[fe80::1%7]:53", "[fe80::1%7]:53"},
      {"[fe80::1%0]:53", "[fe80::1]:53"},
      {"1.2.3.4:65535", "1.2.3.4:65535"},
      {"1.2.3.4:65536", ""},
      {"1.2.3.4", ""},
      {"1.2.3.4:", ""},
      {"1.2.3.4:+1", ""},
      {"01.2.3.4:1", ""},
      {"::1:80", ""},
      {"[::1]", ""},
      {"[::1%eth0]:1", ""},
      {"[1.2.3.4]:1", ""},
      {"host:22", ""},
  };
  for (const auto& c : cases) {
    auto a = parse_socket_address(c.text);
    if (c.written.empty()) {
      EXPECT_FALSE(a) << c.text;
    } else {
      ASSERT_TRUE(a) << c.text;
      // Parsing and formatting are checked together, so a refused or altered address shows up
      // either way.
      EXPECT_EQ(format_socket_address(*a), c.written);
    }
  }
}

// Every member is written even when it has no value, empty containers stay on one line, and no
// newline follows the last brace.
TEST(StateWriter, EmptyStateBytes) {
  EXPECT_EQ(write_state(State{}),
            "{\n  \"project_id\": null,\n  \"machines\": {},\n  \"update_sequence\": 0\n}");
}

// A state with both directions, both protocols and both address families. The path stays empty, so
// a caller that wants to save it must set one first.
State sample() {
  State s;
  // Mixes characters outside ASCII with a quote, a backslash and control characters. The last one,
  // 0x7f, is not among those JSON requires to be escaped.
  s.project_id = "项目 \"one\"\\\n\t\x01\x1f\x7f";
  // The largest 64-bit value, which would not survive a detour through a double.
  s.update_sequence = 18446744073709551615u;
  // Added before a-machine, so that the order in the output comes from the map and not from
  // insertion. Its empty rule list also covers the layout of an empty array.
  s.machines["b-machine"] = MachineSettings{false, {}};
  s.machines["a-machine"] = MachineSettings{
      true,
      {ForwardRule{ForwardWay::remote, Protocol::udp, addr("[::]:5353"), addr("[fe80::1%7]:53")},
       ForwardRule{ForwardWay::local, Protocol::tcp, addr("127.0.0.1:2222"), addr("10.0.0.5:22")}}};
  return s;
}

// Python reads our output and writes it again with an indent of two; the bytes must come back
// unchanged. This covers spacing, escapes and member order in one comparison, and needs python3 at
// the path below.
TEST(StateWriter, LayoutMatchesPythonIndentTwo) {
  TempDir dir;
  const State s = sample();
  const std::string ours = write_state(s);
  write_text(dir / "in.json", ours);
  std::string cmd = "/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1], encoding=\"utf-8\")); "
                    "open(sys.argv[2], \"w\", encoding=\"utf-8\", newline=\"\").write(json.dumps(d, indent=2, ensure_ascii=False))' " +
                    (dir / "in.json").string() + " " + (dir / "out.json").string();
  // A non-zero status means Python could not run or could not read our JSON, and there would be no
  // second file to compare.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(read_text(dir / "out.json"), ours);
  // Machines in byte order of the id, and the whole value survives a round trip.
  EXPECT_LT(ours.find("a-machine"), ours.find("b-machine"));
  // Both paths are empty here, so comparing whole states is possible without setting one.
  auto back = parse_state(ours);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
  EXPECT_NE(ours.find("\"direction\": \"remote\""), std::string::npos);
  EXPECT_NE(ours.find("\"target\": \"[fe80::1%7]:53\""), std::string::npos);
}

// The value is already parsed, as in a page message, and direction uses the form of an object with
// one null member. Errors carry no machine or index prefix, since the rule stands alone.
TEST(StateReader, RuleFromAPageMessage) {
  auto rule = read_forward_rule(nlohmann::json::parse(
      R"({"direction": {"remote": null}, "protocol": "udp", "listen": "[::]:5353", "target": "[fe80::1%7]:53"})"));
  ASSERT_TRUE(rule) << rule.error();
  EXPECT_EQ(*rule, (ForwardRule{ForwardWay::remote, Protocol::udp, addr("[::]:5353"), addr("[fe80::1%7]:53")}));
  // Three members are missing and the first in field order is the one reported.
  EXPECT_EQ(read_forward_rule(nlohmann::json::parse(R"({"direction": "local"})")).error(),
            "missing field `protocol`");
}

TEST_F(StateTest, LoadAndSave) {
  TempDir dir;
  // No file: empty state, nothing logged, nothing written.
  State s = State::load(dir.path());
  EXPECT_EQ(s.path, dir / "state.json");
  // Comparing with a state that has only its path set shows that every other field is at its
  // default.
  EXPECT_EQ(s, State{.path = dir / "state.json"});
  EXPECT_TRUE(sink->records().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));

  State full = sample();
  // save writes to the path held in the state, and the comparison after loading includes it.
  full.path = s.path;
  full.save();
  EXPECT_EQ(read_text(dir / "state.json"), write_state(full));
  // The temporary file must be gone after a successful save, having been renamed into place.
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json.new"));
  EXPECT_EQ(State::load(dir.path()), full);
  EXPECT_TRUE(sink->records().empty());
}

TEST_F(StateTest, UnreadableRulesAreLeftOutAndReportedWhileTheRestOfTheFileStays) {
  TempDir dir;
  const std::string file = R"({"project_id": "p", "update_sequence": 41, "machines": {
    "a": {"ssh_agent": true, "forwards": [["local", "TCP", "1.2.3.4:5", "1.2.3.4:6"], ["remote", "udp", "[::1]:53", "127.0.0.1:53"]]},
    "b": {"forwards": [{"direction": "local", "protocol": "tcp", "listen": "localhost:22", "target": "1.2.3.4:22"}]},
    "c": {"forwards": [["local", "tcp", "127.0.0.1:8080", "10.0.0.1:80"]]}}})";
  write_text(dir / "state.json", file);
  // Takes the first number, so the copy has to go to unreadable-2 and leave this one untouched.
  write_text(dir / "state.json.unreadable-1", "an earlier one");

  State s = State::load(dir.path());
  EXPECT_EQ(s.project_id, "p");
  EXPECT_EQ(s.update_sequence, 41u);
  EXPECT_TRUE(s.machines.at("a").ssh_agent);
  EXPECT_EQ(s.machines.at("a").forwards,
            (std::vector<ForwardRule>{{ForwardWay::remote, Protocol::udp, addr("[::1]:53"), addr("127.0.0.1:53")}}));
  EXPECT_TRUE(s.machines.at("b").forwards.empty());
  EXPECT_EQ(s.machines.at("c").forwards.size(), 1u);
  // The reasons follow the byte order of the machine ids, and each index is the rule's position in
  // the file's own list. The good second rule of machine a therefore ends up first in memory,
  // while the bad one is reported as forwards[0].
  EXPECT_EQ(s.unreadable_rules,
            (std::vector<std::string>{"machines.a.forwards[0].protocol: unknown variant `TCP`, expected `tcp` or `udp`",
                                      "machines.b.forwards[0].listen: invalid socket address syntax"}));
  // The file stays where it was, and a copy of it is kept before any save.
  EXPECT_EQ(read_text(dir / "state.json"), file);
  EXPECT_EQ(read_text(dir / "state.json.unreadable-1"), "an earlier one");
  // The copy must exist as soon as load returns, because the next save writes the state without
  // the left-out rules and they would be lost from state.json.
  EXPECT_EQ(read_text(dir / "state.json.unreadable-2"), file);
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json.copy"));

  auto records = sink->records();
  ASSERT_EQ(records.size(), 2u);
  // One warning per left-out rule, in the same order as unreadable_rules; both name the same copy,
  // since a load keeps the file aside once.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(records[i]["level"], "WARN");
    EXPECT_EQ(records[i]["fields"]["message"], "a forwarding rule of state.json is unreadable and is left out");
    EXPECT_EQ(records[i]["fields"]["error"], s.unreadable_rules[i]);
    EXPECT_EQ(records[i]["fields"]["kept_as"], (dir / "state.json.unreadable-2").string());
  }

  // The saved file has only readable rules, so loading it again reports nothing and gives the same
  // machines, including b with its empty list.
  s.save();
  State again = State::load(dir.path());
  EXPECT_TRUE(again.unreadable_rules.empty());
  EXPECT_EQ(again.machines, s.machines);
  EXPECT_EQ(read_text(dir / "state.json.unreadable-2"), file);
}

// Here the fault is in project_id, outside any rule, so the whole file is given up although its
// rule and sequence number are fine. Unlike the case with bad rules, the file is moved and not
// copied.
TEST_F(StateTest, AnUnreadableFileIsKeptAsideBeforeStartingOver) {
  TempDir dir;
  const std::string bad = R"({"project_id": 5, "update_sequence": 41, "machines": {"m": {"forwards": [["local", "tcp", "1.2.3.4:5", "1.2.3.4:6"]]}}})";
  write_text(dir / "state.json", bad);
  write_text(dir / "state.json.unreadable-1", "an earlier one");

  State s = State::load(dir.path());
  EXPECT_FALSE(s.project_id);
  // The file says 41; a 0 shows that no part of a refused file is taken over.
  EXPECT_EQ(s.update_sequence, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));
  EXPECT_EQ(read_text(dir / "state.json.unreadable-1"), "an earlier one");
  EXPECT_EQ(read_text(dir / "state.json.unreadable-2"), bad);

  auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "WARN");
  EXPECT_EQ(records[0]["target"], "marquen_norla_desktop::config");
  EXPECT_EQ(records[0]["fields"]["message"], "state.json is unreadable and starts over");
  EXPECT_EQ(records[0]["fields"]["error"], "project_id: invalid type: integer `5`, expected a string or null");
  EXPECT_EQ(records[0]["fields"]["kept_as"], (dir / "state.json.unreadable-2").string());

  // Saving afterwards writes a fresh file and leaves the kept ones alone.
  s.save();
  // The new state.json has to be readable, and writing it must not touch what was kept aside.
  EXPECT_EQ(read_text(dir / "state.json.unreadable-2"), bad);
  EXPECT_TRUE(parse_state(read_text(dir / "state.json")));
}

// Checks run in a child that gave up root; each failed check is one exit count.
#define CHILD_CHECK(cond)                                    \
  do {                                                       \
    if (!(cond)) {                                           \
      std::fprintf(stderr, "check failed: %s\n", #cond);    \
      ++failures;                                            \
    }                                                        \
  } while (0)

// A directory without write permission makes the temporary file impossible to create, so save
// fails before the old file is touched. Root would ignore the permission bits, which is why the
// body runs as an ordinary user.
TEST_F(StateTest, SavingIntoAReadOnlyDirectoryKeepsTheOldFile) {
  // In this style the child runs the test binary afresh up to the statement below, so fixture and
  // directory are set up again there and no threads of the parent are carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  // Rights given up in the child do not affect later tests. Failed expectations in a child would
  // not reach the parent, so failures are counted and passed on as the exit status, where 0 means
  // that each check held. Permission is restored near the end to show that the same state can be
  // saved once the directory is writable.
  EXPECT_EXIT(
      {
        int failures = 0;
        CHILD_CHECK(testing::become_unprivileged(dir.path()));
        State s = State::load(dir.path());
        s.project_id = "first";
        s.save();
        const std::string before = read_text(dir / "state.json");
        ::chmod(dir.path().c_str(), 0500);
        s.project_id = "second";
        s.save();
        CHILD_CHECK(read_text(dir / "state.json") == before);
        auto records = sink->records();
        CHILD_CHECK(records.size() == 1);
        if (records.size() == 1) {
          // The size is tested again before indexing, because a failed check only counts and lets
          // the child go on.
          CHILD_CHECK(records[0]["fields"]["message"] == "state.json cannot be written");
          CHILD_CHECK(records[0]["fields"]["error"] == "Permission denied");
        }
        ::chmod(dir.path().c_str(), 0700);
        s.save();
        CHILD_CHECK(State::load(dir.path()).project_id == "second");
        std::exit(failures);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace app
