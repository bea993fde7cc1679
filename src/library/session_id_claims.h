#pragma once
// Session ids handed to work whose files do not exist yet: a recording before its thread has
// made the MP3, an import before its copy is there. The folder alone cannot tell them apart
// from free ids within the same second, so the owner of that work claims each id here and the
// id stays taken until the claim is dropped.
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace parlix::session_files {

class SessionIdClaims {
  struct Held {
    std::mutex mutex;
    std::set<std::string, std::less<>> ids;
  };

 public:
  // Gives its id back when dropped; may outlive the claims it came from.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&&) noexcept = default;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { release(); }

    const std::string& id() const { return id_; }
    // Gives the id back now; the claim then holds none.
    void release();

   private:
    friend class SessionIdClaims;
    Claim(std::shared_ptr<Held> held, std::string id) : held_(std::move(held)), id_(std::move(id)) {}

    std::shared_ptr<Held> held_;
    std::string id_;
  };

  // The next free id for `word` as session_files::generate_session_id picks it, also passing
  // over the ids claimed here and not yet dropped.
  Claim claim(const std::filesystem::path& folder, const Clock& clock, std::string_view word);
  // Claims an id that was picked elsewhere.
  Claim hold(std::string id);
  // Whether the id is claimed now.
  bool holds(std::string_view id) const;
  // Whether any id is claimed now.
  bool holds_any() const;

 private:
  std::shared_ptr<Held> held_ = std::make_shared<Held>();
};

}  // namespace parlix::session_files
