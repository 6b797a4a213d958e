/*
 * Drives the presentation commands through the command layer and checks both the replies and the
 * state behind them. An update goes through a size and validity check, is stored, and is then
 * emitted if the audience window exists; reading it back shows which of those steps took effect.
 * The last test follows the audience window from creation through reuse to failure, using the
 * recordings and injected failures of the test app.
 */
#include <string>

#include "../dispatcher/harness.hpp"

namespace zemta::testing {
namespace {

using shell::Reply;

class PresentationCommandsTest : public CommandLayerTest {};

// An object whose compact sorted text is exactly `size` bytes.
json payload_of_size(std::size_t size) {
  // The wrapper {"s":""} takes 8 bytes, so a size of 100 gets 92 letters. A size under 8 would
  // wrap around in the unsigned subtraction below.
  const std::size_t overhead = std::string(R"({"s":""})").size();
  return {{"s", std::string(size - overhead, 'a')}};
}

TEST_F(PresentationCommandsTest, StoredBeforeTheEventAndEmittedOnlyWhileTheAudienceWindowExists) {
  EXPECT_TRUE(is_json(call(app(), "get_presentation"), "null"));
  // Keys are out of order at both levels on purpose, so the expected text proves that nested
  // objects are sorted too.
  json payload = json::parse(R"({"title":"讲稿","slide":{"z":1,"a":2},"page":0,"pdfAssetId":""})");
  const std::string sorted = R"({"page":0,"pdfAssetId":"","slide":{"a":2,"z":1},"title":"讲稿"})";
  ASSERT_TRUE(is_json(call(app(), "update_presentation", {{"payload", payload}}), "null"));
  // The update was stored, but without an audience window there is nobody to emit it to.
  EXPECT_TRUE(app().emitted().empty());
  EXPECT_TRUE(is_json(call(app(), "get_presentation"), sorted));

  app().add_window("presentation");
  ASSERT_TRUE(is_json(call(app(), "update_presentation", {{"payload", {{"page", 1}}}}), "null"));
  ASSERT_EQ(app().emitted().size(), 1u);
  EXPECT_EQ(app().emitted()[0].first, "presentation:update");
  EXPECT_EQ(app().emitted()[0].second, R"({"page":1})");

  // A failed emit is answered, and the payload stays stored.
  app().fail_emit("web view gone");
  EXPECT_TRUE(is_error(call(app(), "update_presentation", {{"payload", {{"page", 2}}}}),
                       "窗口操作失败：web view gone"));
  EXPECT_TRUE(is_json(call(app(), "get_presentation"), R"({"page":2})"));

  app().close_window("presentation");
  app().fail_emit("");
  ASSERT_TRUE(is_json(call(app(), "update_presentation", {{"payload", "text"}}), "null"));
  // Still the one event from before: the failed emit was not recorded, and the update after
  // closing the window sent none.
  EXPECT_EQ(app().emitted().size(), 1u);
  EXPECT_TRUE(is_json(call(app(), "get_presentation"), R"("text")"));
}

TEST_F(PresentationCommandsTest, PayloadLimitIsFourMebibytesOfCompactText) {
  // 4 × 1024 × 1024.
  const std::size_t limit = 4'194'304;
  ASSERT_EQ(payload_of_size(limit).dump().size(), limit);
  EXPECT_TRUE(
      is_json(call(app(), "update_presentation", {{"payload", payload_of_size(limit)}}), "null"));
  EXPECT_TRUE(
      is_error(call(app(), "update_presentation", {{"payload", payload_of_size(limit + 1)}}),
               "演示内容过大"));
  // The reply has the length of the accepted payload, so the refused one, a byte longer, did not
  // replace it.
  EXPECT_EQ(call(app(), "get_presentation").text.size(), limit);

  // Measured in UTF-8 bytes, unescaped: 1,398,100 three-byte characters and two quotes fit.
  std::string han;
  for (int i = 0; i < 1'398'100; ++i) han += "中";
  EXPECT_TRUE(is_json(call(app(), "update_presentation", {{"payload", han}}), "null"));
  // One more character makes 4,194,305 bytes, one over the limit.
  han += "中";
  EXPECT_TRUE(is_error(call(app(), "update_presentation", {{"payload", han}}), "演示内容过大"));
}

TEST_F(PresentationCommandsTest, UnwritablePayloadIsAJsonErrorAndKeepsThePrevious) {
  ASSERT_TRUE(is_json(call(app(), "update_presentation", {{"payload", {{"ok", 1}}}}), "null"));
  // These two bytes are not valid UTF-8, so the JSON library cannot write the string out as text.
  auto reply = call(app(), "update_presentation", {{"payload", std::string("\xff\xfe")}});
  ASSERT_EQ(reply.kind, Reply::Kind::Error);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // detail after the prefix is left open.
  EXPECT_EQ(reply.text.rfind("配置格式无效：", 0), 0u) << reply.text;
  EXPECT_TRUE(is_json(call(app(), "get_presentation"), R"({"ok":1})"));
}

TEST_F(PresentationCommandsTest, PayloadNestedTooDeepIsAJsonErrorAndKeepsThePrevious) {
  ASSERT_TRUE(is_json(call(app(), "update_presentation", {{"payload", {{"ok", 1}}}}), "null"));
  // Small (200 KB) but deep enough to overflow any recursive walk; moved, never copied, here.
  json args = json::object();
  // Parsing does not recurse and the assignment moves the result in. Copying the value would
  // recurse once per level, 100,000 deep, and could crash the test itself.
  args["payload"] = json::parse(std::string(100'000, '[') + std::string(100'000, ']'));
  auto reply = call(app(), "update_presentation", std::move(args));
  ASSERT_EQ(reply.kind, Reply::Kind::Error);
  EXPECT_EQ(reply.text.rfind("配置格式无效：", 0), 0u) << reply.text;
  EXPECT_TRUE(is_json(call(app(), "get_presentation"), R"({"ok":1})"));
}

TEST_F(PresentationCommandsTest, PoisonedStateAnswersPoisonedForBothCommands) {
  try {
    // The guard lives inside the try block, so unwinding destroys it while the exception is in
    // flight. That is what poisons the state; releasing it normally would not.
    auto guard = presentation_->value.lock();
    throw 1;
  } catch (int) {
  }
  const std::string poisoned = "内部状态不可用，请重启应用";
  EXPECT_TRUE(is_error(call(app(), "update_presentation", {{"payload", 1}}), poisoned));
  EXPECT_TRUE(is_error(call(app(), "get_presentation"), poisoned));
}

TEST_F(PresentationCommandsTest, OpenCreatesOneAudienceWindowAndBringsItBack) {
  ASSERT_TRUE(is_json(call(app(), "open_presentation"), "null"));
  const auto built = app().built();
  ASSERT_EQ(built.size(), 1u);
  const auto& options = built[0];
  EXPECT_EQ(options.label, "presentation");
  EXPECT_EQ(options.url, "index.html?view=presentation");
  EXPECT_EQ(options.title, "Zemta · 演示窗口");
  ASSERT_TRUE(options.inner_size && options.min_inner_size);
  EXPECT_EQ(options.inner_size->width, 1280);
  EXPECT_EQ(options.inner_size->height, 720);
  EXPECT_EQ(options.min_inner_size->width, 640);
  EXPECT_EQ(options.min_inner_size->height, 360);
  // Unlike the main window, this one is built visible, so no separate show step follows.
  EXPECT_TRUE(options.visible);
  EXPECT_FALSE(options.transparent);

  ASSERT_TRUE(is_json(call(app(), "open_presentation"), "null"));
  EXPECT_EQ(app().built().size(), 1u);
  auto window = std::static_pointer_cast<TestWindow>(app().get_window("presentation"));
  // Reuse takes the other path, and the order matters: resized before it is shown, focused last.
  EXPECT_EQ(window->operations(),
            (std::vector<std::string>{"set_size 1280x720", "show", "set_focus"}));

  // The first failing step ends the operation.
  window->fail_next("cannot resize");
  EXPECT_TRUE(is_error(call(app(), "open_presentation"), "窗口操作失败：cannot resize"));
  // The failed resize is not recorded, and show and set_focus were never reached, so the three
  // earlier entries remain.
  EXPECT_EQ(window->operations().size(), 3u);

  // From the audience window: no window is created, resized or shown.
  EXPECT_TRUE(is_error(call(app(), "open_presentation", json::object(), {.window = "presentation"}),
                       kMainOnly));
  EXPECT_EQ(window->operations().size(), 3u);

  // With the window gone, the next open has to build one, which is the step made to fail here.
  app().close_window("presentation");
  app().fail_build("no display");
  EXPECT_TRUE(is_error(call(app(), "open_presentation"), "窗口操作失败：no display"));
}

}  // namespace
}  // namespace zemta::testing
