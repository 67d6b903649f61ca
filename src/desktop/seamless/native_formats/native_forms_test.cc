/*
 * Checks how requests for a session's formats share reads, using a fake source that can hold its
 * answers back or refuse them. The tests drive the coroutines on a test runtime and judge caching
 * by the list of media types the source was asked for. One covers overlapping and later requests
 * and the end of the lease, the other a refused read followed by a retry.
 */
#include "desktop/seamless/native_formats/native_forms.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "base/testing/test_runtime.h"
#include "base/notify.h"

namespace desktop::seamless::native_formats {
namespace {

namespace data = desktop::session::data;

// The session's side of a copy: each read answers once released, with its
// bytes or, when it offers nothing, "format not offered".
class SessionReads final : public data::DataSource {
 public:
  explicit SessionReads(std::string bytes) : bytes_(std::move(bytes)) {}
  base::Task<data::FormatRead> read(std::string mime_type) override {
    // Recorded before the wait and the refusal, so held and refused reads count too.
    reads.push_back(mime_type);
    while (held) co_await released_.notified();
    if (refuse) co_return base::make_unexpected(data::new_status(data::Code::not_found, "format not offered"));
    auto store = data::StoredFormat::from_bytes(
        {reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()});
    co_return std::move(*store);
  }
  void release() {
    // Cleared before the wake-up, because a woken read tests it again and would go back to
    // waiting.
    held = false;
    released_.notify_all();
  }
  std::vector<std::string> reads;
  bool held = false;
  bool refuse = false;

 private:
  std::string bytes_;
  base::Notifier released_;
};

std::string bytes_of(const Stored& s) {
  // Looks at no more than the first 1024 bytes; a failed chunk read gives an empty string.
  auto chunk = s->read_chunk(0, 1024);
  return chunk ? std::string(chunk->begin(), chunk->end()) : std::string();
}

TEST(NativeFormsTest, EachFormatIsReadAndConvertedOnceForAllItsRequests) {
  base::testing::TestRuntime rt;
  auto source = std::make_shared<SessionReads>("grüße");
  source->held = true;
  data::DataLease lease;
  NativeForms forms(source, lease);
  const NativeFormat utf8{"UTF8_STRING", "text/plain", Representation::bytes};
  // Two programs ask at once: one read of the session serves both.
  auto first = rt.spawn(forms.get(utf8));
  auto second = rt.spawn(forms.get(utf8));
  // Lets both requests run until they block, one in the held read and the other on the cell's
  // lock, so that they really overlap before the release.
  rt.run_until_idle();
  source->release();
  auto joined_a = rt.run(first.join());
  auto joined_b = rt.run(second.join());
  ASSERT_TRUE(joined_a && *joined_a && joined_b && *joined_b);
  const std::optional<Stored>& a = **joined_a;
  const std::optional<Stored>& b = **joined_b;
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b) << "the same store";
  EXPECT_EQ(bytes_of(*a), "grüße");
  auto again = rt.run(forms.get(utf8));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(source->reads, std::vector<std::string>{"text/plain"});

  // Once the content's lease ended nothing is handed out, cached or not.
  lease.cancel();
  auto after = rt.run(forms.get(utf8));
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST(NativeFormsTest, AFailedReadIsLoggedAndReadAgainByTheNextRequest) {
  base::testing::LogCapture logs(base::log::Level::info);
  base::testing::TestRuntime rt;
  auto source = std::make_shared<SessionReads>("<b>x</b>");
  source->refuse = true;
  NativeForms forms(source, data::DataLease());
  const NativeFormat html{"text/html", "text/html;charset=utf-8", Representation::bytes};
  auto failed = rt.run(forms.get(html));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(*failed);
  // The logged type stops at the first semicolon: "text/html;charset=utf-8" becomes "text/html".
  EXPECT_EQ(logs.with_message("remote format read failed"),
            std::vector<std::string>{
                "INFO desktop_seamless::native_formats::object remote format read failed mime_type=text/html code=5"});
  source->refuse = false;
  auto read = rt.run(forms.get(html));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(bytes_of(**read), "<b>x</b>");
  // The refused read and the successful one: a failure leaves the cell empty.
  EXPECT_EQ(source->reads.size(), 2u);
}

}  // namespace
}  // namespace desktop::seamless::native_formats
