// The probe's questions over a probe whose questions the test holds: asked at once, answered
// within the bound while some are still held, and not asked again while they are out.
#include "app/system/probe_questions.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <type_traits>

#include "support/eventually.h"

namespace parlix::permissions {
namespace {

using parlix::testing::eventually;
using parlix::testing::kWaitBound;
using platform::KeyRoute;
using std::chrono::milliseconds;

// Answers what the test set; while held, every question waits until the test lets go.
class HeldProbe final : public platform::PermissionProbe {
 public:
  platform::DesktopSession session() override { return {}; }
  KeyRoute key_reading() override {
    return answer([this] { return answers_.reading; });
  }
  KeyRoute key_sending() override {
    return answer([this] { return answers_.sending; });
  }
  bool microphone() override {
    return answer([this] { return answers_.microphone; });
  }
  bool system_audio() override {
    return answer([this] { return answers_.system_audio; });
  }

  void set(ProbeAnswers answers, bool held) {
    {
      std::lock_guard lock(mutex_);
      answers_ = answers;
      held_ = held;
    }
    changed_.notify_all();
  }
  // The questions being asked now.
  int asking() {
    std::lock_guard lock(mutex_);
    return asking_;
  }
  // The questions asked so far.
  int asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  template <class Read>
  std::invoke_result_t<Read> answer(Read read) {
    std::unique_lock lock(mutex_);
    ++asked_;
    ++asking_;
    changed_.wait(lock, [&] { return !held_; });
    --asking_;
    return read();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  ProbeAnswers answers_;
  bool held_ = false;
  int asking_ = 0;
  int asked_ = 0;
};

constexpr ProbeAnswers kPresent{KeyRoute::x11, KeyRoute::x11, true, true};
constexpr ProbeAnswers kAbsent{};
constexpr milliseconds kShortBound{100};

class ProbeQuestionsTest : public ::testing::Test {
 protected:
  // Lets every held question go, so that no thread waits on the probe after the test.
  ~ProbeQuestionsTest() override {
    probe->set(kAbsent, false);
    EXPECT_TRUE(eventually("the held questions answered", [&] { return probe->asking() == 0; }));
  }
  std::shared_ptr<HeldProbe> probe = std::make_shared<HeldProbe>();
  ProbeQuestions questions{probe};
};

TEST_F(ProbeQuestionsTest, HeldQuestionsAreAskedAtOnceAndCountAsAbsentAtTheBound) {
  probe->set(kPresent, true);
  EXPECT_EQ(questions.ask(kShortBound), kAbsent) << "never answered, so absent";
  // One after another, the first held question would keep the others from being asked.
  ASSERT_TRUE(eventually("all four questions held at once", [&] { return probe->asking() == 4; }));

  EXPECT_EQ(questions.ask(kShortBound), kAbsent);
  EXPECT_EQ(probe->asked(), 4) << "a question still out is not asked again";

  probe->set(kPresent, false);
  EXPECT_EQ(questions.ask(kWaitBound), kPresent) << "the held questions' answers, once they come";
}

TEST_F(ProbeQuestionsTest, AQuestionStillOutCountsWithItsLastAnswer) {
  probe->set(kPresent, false);
  ASSERT_EQ(questions.ask(kWaitBound), kPresent);

  probe->set(kAbsent, true);
  EXPECT_EQ(questions.ask(kShortBound), kPresent) << "the answers given last, while the new ones are held";

  probe->set(kAbsent, false);
  EXPECT_EQ(questions.ask(kWaitBound), kAbsent) << "asked afresh once answered";
}

}  // namespace
}  // namespace parlix::permissions
