/*
 * Keeps the ids taken so far in a mutex-guarded set that the owner and its claims share, so a
 * claim can still take its id out after the owner is gone.
 */
#include "library/session_id_claims.h"

#include "library/session_files.h"

namespace parlix::session_files {

SessionIdClaims::Claim& SessionIdClaims::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    // Lets go of the id held so far first; overwriting held_ alone would leave that id in the set
    // for good.
    release();
    held_ = std::move(other.held_);
    id_ = std::move(other.id_);
  }
  return *this;
}

void SessionIdClaims::Claim::release() {
  if (!held_) return;
  {
    std::lock_guard lock(held_->mutex);
    held_->ids.erase(id_);
  }
  // Outside the lock's block: this may drop the last share, and the mutex must not be destroyed
  // while locked.
  held_.reset();
}

SessionIdClaims::Claim SessionIdClaims::claim(const std::filesystem::path& folder, const Clock& clock,
                                              std::string_view word) {
  // Held across the folder check, so two claims in the same second never see the same id free.
  std::lock_guard lock(held_->mutex);
  std::string id = generate_session_id(folder, clock, word,
                                       [&](std::string_view candidate) { return held_->ids.contains(candidate); });
  held_->ids.insert(id);
  return Claim(held_, std::move(id));
}

SessionIdClaims::Claim SessionIdClaims::hold(std::string id) {
  std::lock_guard lock(held_->mutex);
  held_->ids.insert(id);
  return Claim(held_, std::move(id));
}

bool SessionIdClaims::holds(std::string_view id) const {
  std::lock_guard lock(held_->mutex);
  return held_->ids.contains(id);
}

bool SessionIdClaims::holds_any() const {
  std::lock_guard lock(held_->mutex);
  return !held_->ids.empty();
}

}  // namespace parlix::session_files
