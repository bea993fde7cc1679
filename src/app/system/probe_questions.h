#pragma once
// The permission probe's four questions asked at once, each on a thread of its own, so that one
// snapshot takes as long as the slowest question rather than all of them in turn (a desktop
// portal or a sound server that does not answer holds each of its questions for its timeout).
// The answers wait for one bound: a question not answered by then counts with the answer it
// gave last (absent when it never answered), and is not asked again while it is still out, so a
// hung facility holds one thread, however often the views ask.
#include <chrono>
#include <memory>

#include "platform/permission_probe.h"

namespace parlix::permissions {

// What the probe answered (see PermissionProbe): how keys are read and sent, and the sound.
struct ProbeAnswers {
  platform::KeyRoute reading = platform::KeyRoute::none;
  platform::KeyRoute sending = platform::KeyRoute::none;
  bool microphone = false;
  bool system_audio = false;
  bool operator==(const ProbeAnswers&) const = default;
};

// Longer than the probe's own timeouts (two seconds for the portal and for the sound server),
// so that those decide whenever they hold.
inline constexpr std::chrono::milliseconds kProbeBound{2500};

class ProbeQuestions {
 public:
  explicit ProbeQuestions(std::shared_ptr<platform::PermissionProbe> probe);

  // Any thread. Asks every question that is not still out and waits at most `bound` for them.
  ProbeAnswers ask(std::chrono::milliseconds bound = kProbeBound) const;

  struct State;

 private:
  std::shared_ptr<platform::PermissionProbe> probe_;
  std::shared_ptr<State> state_;  // shared with the threads that still ask
};

}  // namespace parlix::permissions
