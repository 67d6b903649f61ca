/*
 * Runs a PageChannel whose evaluate callback stores the scripts instead of running them in a page,
 * so the tests can compare exact script text and order. Calling mark_ready stands for the page's
 * "ready" message and reset for a reload.
 */
#include "platform/webview/page_channel.h"

#include <gtest/gtest.h>

using platform::webview::PageChannel;

namespace {

struct Recorder {
  std::vector<std::string> scripts;
  // The callback reaches scripts through this, so a copied Recorder would still write into the
  // first one.
  PageChannel channel{[this](std::string s) { scripts.push_back(std::move(s)); }};
};

}  // namespace

TEST(PageChannel, HeldCallsGoInOrderThenTheNewestStateOnce) {
  Recorder r;
  r.channel.show({{"n", 1}});
  r.channel.call("icons", {{"a", "data:"}});
  r.channel.show({{"n", 2}});
  r.channel.call("revealed", nullptr);
  EXPECT_TRUE(r.scripts.empty());

  // The first state was replaced while held, so only n = 2 goes out, and after both calls although
  // it was set between them.
  r.channel.mark_ready();
  EXPECT_EQ(r.scripts, (std::vector<std::string>{
                           R"(window.marquen.icons({"a":"data:"}))",
                           "window.marquen.revealed(null)",
                           R"(window.marquen.show({"n":2}))",
                       }));

  // A second "ready" releases nothing again; an unchanged state is skipped.
  r.channel.mark_ready();
  r.channel.show({{"n", 2}});
  EXPECT_EQ(r.scripts.size(), 3u);
  r.channel.show({{"n", 3}});
  EXPECT_EQ(r.scripts.back(), R"(window.marquen.show({"n":3}))");
}

TEST(PageChannel, ResetHoldsAgainAndResendsTheState) {
  Recorder r;
  r.channel.mark_ready();
  r.channel.show({{"n", 1}});
  r.channel.reset();
  r.channel.call("icons", nlohmann::json::object());
  EXPECT_EQ(r.scripts.size(), 1u);
  r.channel.mark_ready();
  // The state goes out again although unchanged, because reset forgets what was sent.
  EXPECT_EQ(r.scripts, (std::vector<std::string>{
                           R"(window.marquen.show({"n":1}))",
                           "window.marquen.icons({})",
                           R"(window.marquen.show({"n":1}))",
                       }));
}

TEST(PageChannel, IconsGoOnceAndAgainToAReloadedPage) {
  using platform::webview::PageIcon;
  Recorder r;
  r.channel.mark_ready();
  r.channel.push_icons({PageIcon{"aa", "image/png", "\x01"}, PageIcon{"bb", "image/svg+xml", "<s/>"}});
  // Known names are skipped, even with other bytes; nothing new calls nothing.
  r.channel.push_icons({PageIcon{"aa", "image/png", "\x02"}});
  EXPECT_EQ(r.scripts, (std::vector<std::string>{
                           R"(window.marquen.icons({"aa":"data:image/png;base64,AQ==","bb":"data:image/svg+xml;base64,PHMvPg=="}))",
                       }));
  // The reloaded page has lost them: all of them go before its state.
  r.channel.show({{"n", 1}});
  r.channel.reset();
  // The reset has already queued a script with aa and bb, so cc gets one of its own behind it.
  // Scripts 0 and 1 date from before the reload.
  r.channel.push_icons({PageIcon{"cc", "image/png", ""}});
  r.channel.mark_ready();
  ASSERT_EQ(r.scripts.size(), 5u);
  EXPECT_EQ(r.scripts[2], R"(window.marquen.icons({"aa":"data:image/png;base64,AQ==","bb":"data:image/svg+xml;base64,PHMvPg=="}))");
  EXPECT_EQ(r.scripts[3], R"(window.marquen.icons({"cc":"data:image/png;base64,"}))");
  EXPECT_EQ(r.scripts[4], R"(window.marquen.show({"n":1}))");
}

// Strings taken into the script as they are read exactly as the serializer
// writes them; the others still go through it.
TEST(PageChannel, StringArgumentsReadAsTheSerializerWritesThem) {
  Recorder r;
  r.channel.mark_ready();
  // The first three, the empty text included, are copied as they are; the other six hold a quote,
  // a backslash, a control character, DEL or non-ASCII text and go through the serializer.
  const std::string cases[] = {"", "QUJD+/09==", "a b~", "a\"b", "a\\b", "tab\t", "del\x7f", "\xc3\xa9", "a\u2028b"};
  for (const auto& text : cases) {
    r.channel.call("output", nlohmann::json(text));
    EXPECT_EQ(r.scripts.back(),
              "window.marquen.output(" +
                  nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ")")
        << text;
  }
}

TEST(PageChannel, StateTextCannotBreakOutOfTheScript) {
  Recorder r;
  r.channel.mark_ready();
  r.channel.show({{"title", "a\u2028b\")</script>"}});
  EXPECT_EQ(r.scripts.back(), R"(window.marquen.show({"title":"a\u2028b\")</script>"}))");
}
