/*
 * An emitted event goes to in-process listeners and to page sinks that ask for its name. A
 * recording sink stands in for a page, so the tests can check threads, filtering, shared payloads
 * and what happens when a listener throws or registers another one.
 */
#include "app/bridge/event_emitter.h"

#include <gtest/gtest.h>

#include <thread>

namespace parlix::app {
namespace {

using json::Json;

struct Delivered {
  std::string name;
  std::string payload;
};

class RecordingSink final : public PageSink {
 public:
  explicit RecordingSink(std::set<std::string, std::less<>> listened) : listened_(std::move(listened)) {}
  bool listens(std::string_view event) const override { return listened_.contains(event); }
  void deliver(std::string_view event, std::shared_ptr<const std::string> payload) override {
    delivered.push_back({std::string(event), *payload});
    // The address serves only to compare identity between sinks. It must not be dereferenced,
    // since nothing here keeps the string alive.
    payloads.push_back(payload.get());
  }
  std::vector<Delivered> delivered;
  std::vector<const std::string*> payloads;

 private:
  std::set<std::string, std::less<>> listened_;
};

TEST(EventEmitter, ListenersRunOnTheEmittingThreadAndEverySinkGetsTheSameText) {
  EventEmitter emitter;
  std::vector<std::string> seen;
  std::thread::id listener_thread;
  emitter.listen("session-complete", [&](const Event& e) {
    listener_thread = std::this_thread::get_id();
    seen.push_back(e.payload_json);
    EXPECT_EQ(e.payload["id"], "s1");
  });
  emitter.listen("other", [&](const Event&) { seen.push_back("other"); });
  auto a = std::make_shared<RecordingSink>(std::set<std::string, std::less<>>{"session-complete"});
  auto b = std::make_shared<RecordingSink>(std::set<std::string, std::less<>>{"session-complete"});
  emitter.add_sink(a);
  emitter.add_sink(b);

  // Emitting on another thread makes the thread check meaningful. The join comes before the
  // results are read, so the plain vectors need no lock.
  std::thread([&] {
    emitter.emit("session-complete", Json{{"duration_seconds", 3}, {"id", "s1"}, {"source", "recording"}});
  }).join();

  const std::string text = R"({"duration_seconds":3,"id":"s1","source":"recording"})";
  EXPECT_EQ(seen, std::vector<std::string>{text});
  EXPECT_NE(listener_thread, std::this_thread::get_id());
  ASSERT_EQ(a->delivered.size(), 1U);
  EXPECT_EQ(a->delivered[0].payload, text);
  ASSERT_EQ(b->payloads.size(), 1U);
  // Compares addresses, not contents: equal pointers mean that both sinks received the same string
  // object.
  EXPECT_EQ(a->payloads[0], b->payloads[0]) << "serialised once, shared";
}

TEST(EventEmitter, SinksGetOnlyWhatTheyListenTo) {
  EventEmitter emitter;
  auto sink = std::make_shared<RecordingSink>(std::set<std::string, std::less<>>{"recording-time"});
  emitter.add_sink(sink);
  emitter.emit("mic-level", 0.5);
  emitter.emit("recording-time", 4);
  emitter.emit("recording-complete", nullptr);
  ASSERT_EQ(sink->delivered.size(), 1U);
  EXPECT_EQ(sink->delivered[0].name, "recording-time");
  EXPECT_EQ(sink->delivered[0].payload, "4");
  // Removal goes by address. The local shared_ptr keeps the sink alive, so its record can still be
  // read after the next emit.
  emitter.remove_sink(sink.get());
  emitter.emit("recording-time", 5);
  EXPECT_EQ(sink->delivered.size(), 1U);
}

TEST(EventEmitter, InvalidUtf8IsReplacedAndThrowingListenersAreContained) {
  EventEmitter emitter;
  std::vector<std::string> seen;
  // The throwing listener is registered first, so the second one running at all shows that the
  // exception did not end the delivery.
  const auto id = emitter.listen("debug", [](const Event&) { throw std::runtime_error("boom"); });
  emitter.listen("debug", [&](const Event& e) { seen.push_back(e.payload_json); });
  EXPECT_NO_THROW(emitter.emit("debug", std::string("bad \xff byte")));
  // The lone byte FF is not valid UTF-8 and turns into U+FFFD, which is three bytes long.
  EXPECT_EQ(seen, std::vector<std::string>{"\"bad \xEF\xBF\xBD byte\""});
  emitter.unlisten(id);
  emitter.emit("debug", "x");
  EXPECT_EQ(seen.size(), 2U);
}

TEST(EventEmitter, ListenerMayRegisterAnotherDuringEmit) {
  EventEmitter emitter;
  int inner = 0;
  // Registering from inside a listener must neither block nor disturb the running delivery. The
  // new listener misses the current event and runs from the next one: inner is 0 after the first
  // emit and 1 after the second, which also registers one more.
  emitter.listen("a", [&](const Event&) { emitter.listen("a", [&](const Event&) { ++inner; }); });
  emitter.emit("a", nullptr);
  EXPECT_EQ(inner, 0);
  emitter.emit("a", nullptr);
  EXPECT_EQ(inner, 1);
}

}  // namespace
}  // namespace parlix::app
