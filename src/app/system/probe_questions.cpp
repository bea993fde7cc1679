#include "app/system/probe_questions.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <type_traits>

namespace parlix::permissions {

struct ProbeQuestions::State {
  std::mutex mutex;
  std::condition_variable answered;
  ProbeAnswers last;  // guarded by mutex
  bool out[4] = {};   // guarded by mutex; by the question's place in kQuestions
};

namespace {

using State = ProbeQuestions::State;

// Asks the probe's `method` and keeps its answer in `field`; on the question's own thread.
template <auto field, auto method>
void answer(platform::PermissionProbe& probe, State& state, std::size_t place) {
  const auto fresh = (probe.*method)();
  {
    std::lock_guard lock(state.mutex);
    state.last.*field = fresh;
    state.out[place] = false;
  }
  state.answered.notify_all();
}

using Answer = void (*)(platform::PermissionProbe&, State&, std::size_t);
constexpr Answer kQuestions[] = {
    &answer<&ProbeAnswers::reading, &platform::PermissionProbe::key_reading>,
    &answer<&ProbeAnswers::sending, &platform::PermissionProbe::key_sending>,
    &answer<&ProbeAnswers::microphone, &platform::PermissionProbe::microphone>,
    &answer<&ProbeAnswers::system_audio, &platform::PermissionProbe::system_audio>,
};
static_assert(std::size(kQuestions) == std::extent_v<decltype(State::out)>);

bool any_out(const State& state) {
  for (const bool out : state.out)
    if (out) return true;
  return false;
}

}  // namespace

ProbeQuestions::ProbeQuestions(std::shared_ptr<platform::PermissionProbe> probe)
    : probe_(std::move(probe)), state_(std::make_shared<State>()) {}

ProbeAnswers ProbeQuestions::ask(std::chrono::milliseconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::unique_lock lock(state_->mutex);
  for (std::size_t place = 0; place < std::size(kQuestions); ++place) {
    if (state_->out[place]) continue;
    state_->out[place] = true;
    // The thread keeps the probe and the answers alive: it may outlast this object.
    std::thread([probe = probe_, state = state_, place] { kQuestions[place](*probe, *state, place); }).detach();
  }
  state_->answered.wait_until(lock, deadline, [&] { return !any_out(*state_); });
  return state_->last;
}

}  // namespace parlix::permissions
