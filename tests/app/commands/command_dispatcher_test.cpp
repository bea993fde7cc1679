/*
 * Registers small bodies with CommandDispatcher and checks where they run, how they answer and
 * which names are accepted. The command table fixes the known names and, for each, whether it runs
 * on the calling thread or on the task pool. A call passes through dispatch or invoke, then an
 * optional decoding step, then the body, and its result reaches the caller through a Respond
 * callback. Answer turns that callback into a future, so that a test can wait for a result from
 * another thread.
 */
#include "app/commands/command_dispatcher.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/commands/command_table.h"
#include "base/try.h"

namespace parlix::app {
namespace {

using json::Json;

struct Answer {
  std::promise<CommandResult> promise;
  // Taken from the promise when the object is built, so the promise must stay declared first.
  std::future<CommandResult> future = promise.get_future();
  // The callback points back to this object, which therefore has to stay in place until the answer
  // arrives. A promise accepts one value only, so a second answer would throw.
  Respond respond() {
    return [this](CommandResult r) { promise.set_value(std::move(r)); };
  }
  CommandResult get() {
    EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return future.get();
  }
};

class DispatcherTest : public ::testing::Test {
 protected:
  // The dispatcher is built on the pool, so the pool must come first; it is then also destroyed
  // last.
  TaskPool pool{4};
  CommandDispatcher dispatcher{pool};
};

TEST(CommandTable, HoldsEveryCommandTwoOnTheCallingThread) {
  // The count is fixed on purpose: adding or removing a command means changing it here too.
  EXPECT_EQ(command_table().size(), 67U);
  std::vector<std::string_view> here;
  for (const auto& c : command_table())
    if (c.mode == CommandMode::calling_thread) here.push_back(c.name);
  // Compared in table order, so moving one of these two entries past the other fails the test as
  // well.
  EXPECT_EQ(here, (std::vector<std::string_view>{"notify_system", "restart_app"}));
  EXPECT_EQ(command_mode("get_permissions_status"), CommandMode::task) << "its probes may wait for seconds";
  EXPECT_EQ(command_mode("get_sessions"), CommandMode::task);
  // Lookup is exact: neither a different case nor a trailing space is forgiven.
  EXPECT_EQ(command_mode("Get_sessions"), std::nullopt);
  EXPECT_EQ(command_mode("get_sessions "), std::nullopt);
}

TEST_F(DispatcherTest, UnregisteredOrMisspelledNamesAreNotFound) {
  ASSERT_TRUE(dispatcher.add("get_sessions", [](const CommandArgs&) -> CommandResult { return Json::array(); }));
  for (const std::string name : {"get_settings", "Get_sessions", "get_sessions ", "no_such"}) {
    SCOPED_TRACE(name);
    Answer answer;
    // dispatch only returns false for an unknown name and must leave the callback alone, because
    // the invoke below answers through the same promise. invoke is the one that turns the refusal
    // into an error.
    EXPECT_FALSE(dispatcher.dispatch(CommandArgs(name, Json::object()), answer.respond()));
    dispatcher.invoke(CommandArgs(name, Json::object()), answer.respond());
    EXPECT_EQ(answer.get().error(), "Command " + name + " not found");
  }
}

TEST_F(DispatcherTest, RefusesNamesOutsideTheTableAndDuplicates) {
  const auto body = [](const CommandArgs&) -> CommandResult { return nullptr; };
  EXPECT_FALSE(dispatcher.add("not_a_command", body));
  EXPECT_TRUE(dispatcher.add("get_sessions", body));
  // A second body for the same name is refused, as is a name that the table does not list.
  EXPECT_FALSE(dispatcher.add("get_sessions", body));
  EXPECT_TRUE(dispatcher.has("get_sessions"));
  EXPECT_FALSE(dispatcher.has("not_a_command"));
}

TEST_F(DispatcherTest, CallingThreadCommandsAnswerBeforeReturning) {
  std::thread::id ran_on;
  ASSERT_TRUE(dispatcher.add("notify_system", [&](const CommandArgs&) -> CommandResult {
    ran_on = std::this_thread::get_id();
    return nullptr;
  }));
  // A plain flag is enough, because the answer has to be there before dispatch returns, on this
  // same thread.
  bool answered = false;
  EXPECT_TRUE(dispatcher.dispatch(CommandArgs("notify_system", Json::object()),
                                  [&](CommandResult r) { answered = r.has_value(); }));
  EXPECT_TRUE(answered);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(DispatcherTest, TaskCommandsRunOnThePool) {
  std::promise<void> release;
  // A shared future can be copied into the body's closure, which a plain future cannot.
  auto released = release.get_future().share();
  std::thread::id ran_on;
  ASSERT_TRUE(dispatcher.add("get_storage_path", [&, released](const CommandArgs&) -> CommandResult {
    released.wait();
    ran_on = std::this_thread::get_id();
    return "/store";
  }));
  Answer answer;
  // Returns while the body is still blocked, so the caller is never held up by a task.
  EXPECT_TRUE(dispatcher.dispatch(CommandArgs("get_storage_path", Json::object()), answer.respond()));
  // If dispatch had run the body on this thread, it would still be waiting and this line would not
  // be reached.
  release.set_value();
  EXPECT_EQ(answer.get().value(), "/store");
  // The body stores its thread before it answers, and get() above waited for that answer, so the
  // value can be read here.
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST_F(DispatcherTest, DecodingErrorStopsTheBodyAndErrorsPassUnchanged) {
  struct Rename {
    std::string id, title;
  };
  int runs = 0;
  ASSERT_TRUE(dispatcher.add<Rename>(
      "rename_session",
      [](const CommandArgs& a) -> ArgResult<Rename> {
        // TRY leaves the decoder with the first error, so the keys are checked in this order and
        // the body is not called after a failure.
        auto id = TRY(a.text("id"));
        auto title = TRY(a.text("newTitle"));
        return Rename{id, title};
      },
      [&](Rename r) -> CommandResult {
        ++runs;
        if (r.title.empty()) return std::unexpected(std::string("Title cannot be empty"));
        return Json{{"id", r.id + "-" + r.title}};
      }));

  Answer missing;
  dispatcher.invoke(CommandArgs("rename_session", Json{{"id", "a"}}), missing.respond());
  EXPECT_EQ(
      missing.get().error(),
      "invalid args `newTitle` for command `rename_session`: command rename_session missing required key newTitle");
  EXPECT_EQ(runs, 0);

  Answer refused;
  dispatcher.invoke(CommandArgs("rename_session", Json{{"id", "a"}, {"newTitle", ""}}), refused.respond());
  EXPECT_EQ(refused.get().error(), "Title cannot be empty");

  Answer ok;
  dispatcher.invoke(CommandArgs("rename_session", Json{{"id", "a"}, {"newTitle", "b"}}), ok.respond());
  EXPECT_EQ(ok.get().value(), (Json{{"id", "a-b"}}));
  // The refused empty title counts as a run, since it decoded well and the body itself rejected
  // it; only the call with the missing key never got that far.
  EXPECT_EQ(runs, 2);
}

TEST_F(DispatcherTest, ThrowingBodyStillAnswers) {
  ASSERT_TRUE(dispatcher.add("get_sessions", [](const CommandArgs&) -> CommandResult {
    return Json::parse("{");  // throws
  }));
  Answer answer;
  dispatcher.invoke(CommandArgs("get_sessions", Json::object()), answer.respond());
  // The exception must become an error result, as a caller waiting for the answer would otherwise
  // wait in vain. Its wording is left open.
  EXPECT_FALSE(answer.get().has_value());
}

}  // namespace
}  // namespace parlix::app
