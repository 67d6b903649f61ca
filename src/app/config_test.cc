/*
 * Pins down what the settings reader accepts, the wording and position of its errors, and where
 * the per-user directory is made. The parsing tests work on text alone; the loading, CA file and
 * directory tests use temporary directories, and the last one also steers the lookup through
 * environment variables. Messages that the program builds whole are compared exactly, while the
 * table of cases looks for fragments.
 */
#include "app/config.h"

#include <gtest/gtest.h>

#include "app/testing/temp_dir.h"

namespace app {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Each row is one settings text with its expected outcome. Rows cover unknown keys, wrong types at
// each nesting level, port limits, key format and address forms.
TEST(Config, StrictnessTable) {
  struct Case {
    std::string_view toml;
    std::string_view error;  // empty: accepted; else a part of the error text
  };
  // Columns count from 1 and point at the value for type and value errors: in `udp_port = 65536`
  // the name takes 8 columns and " = " three more, so the value starts at 12. Unknown keys are
  // reported at the key itself. The `Console` row spells out the whole list of accepted names, so
  // it must change whenever a top-level key is added, and it shows that matching is
  // case-sensitive. The last two rows are syntax errors and ask only for the line, since the
  // wording there is the parser's.
  const Case cases[] = {
      {"", ""},
      {"# only a comment\n\n", ""},
      {"console = \"https://c.example\"", ""},
      {"issuer = \"\"", ""},
      {"ca_files = [\"corp-root.pem\", \"/etc/ssl/x.pem\"]", ""},
      {"[addresses]\n\"api.example\" = \"192.0.2.10\"\nv6 = \"2001:db8::10\"", ""},
      {"[sessions]\nudp_port = 5000", ""},
      {"[sessions]\nudp_port = 65535", ""},
      {"sessions = {}", ""},
      {"Console = \"x\"",
       "unknown key `Console` at line 1, column 1, expected one of `issuer`, `client_id`, "
       "`account_api`, `norla_api`, `eventbus_api`, `eventbus_realtime`, `console`, "
       "`project_domain`, `releases`, `release_keys`, `ca_files`, `addresses`, `sessions`"},
      {"releases = \"https://r.example\"", ""},
      {"release_keys = []", ""},
      {"release_keys = [\" 11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\"]", ""},
      {"release_keys = \"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\"",
       "invalid type for `release_keys` at line 1, column 16: expected an array of strings"},
      {"release_keys = [\"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo\"]",
       "invalid value for `release_keys` at line 1, column 17: the release key is not Base64"},
      {"release_keys = [\"AAAA\"]", "the release key is 3 bytes long, not 32"},
      {"[sessions]\nudp_port = 65536", "invalid value for `udp_port` at line 2, column 12: 65536 is "
                                       "not a port number from 0 to 65535"},
      {"[sessions]\nudp_port = -1", "is not a port number"},
      {"[sessions]\nudp_port = \"5000\"",
       "invalid type for `udp_port` at line 2, column 12: expected an integer, found a string"},
      {"[sessions]\nport = 1", "unknown key `port` at line 2, column 1, expected one of `udp_port`"},
      {"sessions = 5", "invalid type for `sessions` at line 1, column 12: expected a table"},
      {"issuer = 5", "invalid type for `issuer` at line 1, column 10: expected a string, found an integer"},
      {"console = true", "expected a string, found a boolean"},
      {"console = 1979-05-27T07:32:00Z", "expected a string, found a date-time"},
      {"ca_files = \"root.pem\"", "invalid type for `ca_files` at line 1, column 12: expected an array of strings, found a string"},
      {"ca_files = [\"a\", 2]", "invalid type for `ca_files` at line 1, column 18: expected a string, found an integer"},
      {"[addresses]\nh = \"api.example\"", "invalid value for `addresses.h` at line 2, column 5: `api.example` is not an IP address"},
      {"[addresses]\nh = \"192.0.2.10:443\"", "is not an IP address"},
      {"[addresses]\nh = \"[2001:db8::10]\"", "is not an IP address"},
      {"[addresses]\nh = \"fe80::1%1\"", "is not an IP address"},
      {"[addresses]\nh = \"192.0.2.010\"", "is not an IP address"},
      {"[addresses]\nh = 1", "invalid type for `addresses.h`"},
      {"addresses = [\"192.0.2.1\"]", "invalid type for `addresses`"},
      {"[other]\nx = 1", "unknown key `other`"},
      {"issuer = \"a\"\nissuer = \"b\"", "line 2"},
      {"issuer = ", "line 1"},
  };
  for (const auto& c : cases) {
    auto r = Config::parse(c.toml);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.toml << " -> " << (r ? "" : r.error());
    } else {
      // A fatal check, because the next line reads the error, which exists only on failure. An
      // accepted row that should fail therefore ends the test and leaves later rows unchecked.
      ASSERT_FALSE(r) << c.toml;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.toml << " -> " << r.error();
    }
  }
}

// An empty text must equal the defaults in every compared field, and a partial one must differ
// from them only in the keys it sets.
TEST(Config, MissingKeysKeepTheirDefaults) {
  auto d = Config::defaults();
  EXPECT_EQ(*Config::parse(""), d);
  EXPECT_TRUE(d.issuer.ends_with("/realms/user"));
  EXPECT_TRUE(d.eventbus_realtime.starts_with("wss://") && d.eventbus_realtime.ends_with("/realtime"));
  EXPECT_EQ(d.client_id, "marquen-norla-desktop");
  EXPECT_FALSE(d.sessions.udp_port);
  EXPECT_EQ(d.release_keys.size(), 1u);
  EXPECT_TRUE(d.releases.starts_with("https://"));

  // The hosts are written with "b" before "a" to show that the map orders them by name, whatever
  // the order in the text.
  auto c = Config::parse(
      "console = \"https://c.example\"\n[sessions]\nudp_port = 4433\n[addresses]\nb = \"::1\"\na = \"10.0.0.1\"");
  ASSERT_TRUE(c);
  // Starting from the defaults and changing three fields makes the comparison also catch a key
  // that disturbs a field it does not own.
  Config want = d;
  want.console = "https://c.example";
  want.sessions.udp_port = 4433;
  want.addresses = {{"a", boost::asio::ip::make_address("10.0.0.1")},
                    {"b", boost::asio::ip::make_address("::1")}};
  EXPECT_EQ(*c, want);
  EXPECT_EQ(c->addresses.begin()->first, "a");
}

// Goes through the states of the settings path in turn: absent, wrong type, bad encoding, and a
// directory in its place.
TEST(Config, LoadReportsThePathWithTheCause) {
  TempDir dir;
  auto absent = Config::load(dir.path());
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, Config::defaults());
  // Loading must not create the file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(dir / "desktop.toml"));

  const std::string path = (dir / "desktop.toml").string();
  write_text(dir / "desktop.toml", "issuer = 5\n");
  EXPECT_EQ(Config::load(dir.path()).error(),
            path + ": invalid type for `issuer` at line 1, column 10: expected a string, found an integer");
  // The byte 0xFF cannot occur in UTF-8, so this is refused before the TOML parser sees it.
  write_text(dir / "desktop.toml", "console = \"\xff\"\n");
  EXPECT_EQ(Config::load(dir.path()).error(), path + ": the file is not valid UTF-8");
  std::filesystem::remove(dir / "desktop.toml");
  // Reading a directory fails with a cause other than "no such file", so load must report it and
  // not fall back to the defaults.
  std::filesystem::create_directory(dir / "desktop.toml");
  EXPECT_EQ(Config::load(dir.path()).error(), path + ": Is a directory");
}

TEST(Config, CaFilesAreReadRelativeToTheUserDirectory) {
  TempDir dir, elsewhere;
  write_text(dir / "corp-root.pem", "one");
  // The length is given because the text holds a NUL byte, at which a plain C string would end
  // after "t". It must come back as all four bytes.
  write_text(elsewhere / "root.pem", std::string("t\0wo", 4));
  Config c;
  // One entry is relative and is found in the user directory; the other names a file in a
  // different directory by its full path.
  c.ca_files = {"corp-root.pem", elsewhere / "root.pem"};
  auto files = read_ca_files(dir.path(), c);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, (std::vector<std::string>{"one", std::string("t\0wo", 4)}));

  // The first two files are still readable, yet the call as a whole must fail and name the joined
  // path of the third.
  c.ca_files.push_back("missing.pem");
  EXPECT_EQ(read_ca_files(dir.path(), c).error(),
            (dir / "missing.pem").string() + ": No such file or directory");
}

TEST(ConfigDir, MadeUnderTheLocalDataFolder) {
  TempDir home;
  {
    ScopedEnv h("HOME", home.path().c_str());
    ScopedEnv x("XDG_DATA_HOME", nullptr);
    auto dir = config_dir();
    ASSERT_TRUE(dir) << dir.error();
    // This is the XDG default location, .local/share below HOME, and its parents do not exist
    // beforehand in the new home.
    EXPECT_EQ(*dir, home / ".local/share/net.marquen.norla-desktop");
    EXPECT_TRUE(std::filesystem::is_directory(*dir));
    EXPECT_TRUE(config_dir());  // already there
  }
  {
    ScopedEnv h("HOME", home.path().c_str());
    ScopedEnv x("XDG_DATA_HOME", (home / "data").c_str());
    // The data folder has to exist before the blocking file can be written into it. With a regular
    // file holding the directory's name, config_dir must fail.
    std::filesystem::create_directories(home / "data");
    write_text(home / "data/net.marquen.norla-desktop", "a file in the way");
    auto dir = config_dir();
    ASSERT_FALSE(dir);
    // A slash would mean that a path had slipped into the message.
    EXPECT_EQ(dir.error().find('/'), std::string::npos) << "the system text alone: " << dir.error();
  }
  {
    // A relative HOME is not accepted as a base, so nothing is made below the working directory.
    ScopedEnv h("HOME", "not/absolute");
    EXPECT_EQ(config_dir().error(), "no home directory");
  }
}

}  // namespace
}  // namespace app
