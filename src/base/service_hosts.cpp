/*
 * Hands out the base URLs of outside services by value: the override while one is set, else a set
 * built from constants. One mutex guards the override slot, and its readers and writers take that
 * mutex first. A regional address is made afterwards, from the caller's own copy.
 */
#include "base/service_hosts.h"

#include <mutex>

namespace parlix::hosts {
namespace {

std::mutex& override_mutex() {
  static std::mutex m;
  return m;
}
// Callers hold override_mutex() for as long as they use the reference.
std::optional<ServiceHosts>& override_slot() {
  static std::optional<ServiceHosts> slot;
  return slot;
}

std::string replace_region(std::string_view pattern, std::string_view region) {
  std::string out(pattern);
  // The 8 is the length of "{region}"; a pattern without it comes back unchanged.
  if (const auto at = out.find("{region}"); at != std::string::npos) out.replace(at, 8, region);
  return out;
}

}  // namespace

ServiceHosts build_hosts() {
  return ServiceHosts{
      .groq_api = "https://api.groq.com",
      .openai_api = "https://api.openai.com",
      .gemini_api = "https://generativelanguage.googleapis.com",
      .ai_gateway = "https://gateway.ai.cloudflare.com",
      .gateway_account_id = PARLIX_GATEWAY_ACCOUNT_ID,
      .account_service = PARLIX_ACCOUNT_BASE_URL,
      .google_oauth = "https://oauth2.googleapis.com",
      .vertex_ai = "https://aiplatform.googleapis.com",
      .vertex_ai_regional = "https://{region}-aiplatform.googleapis.com",
      .cloud_storage = "https://storage.googleapis.com",
      .updates = PARLIX_UPDATE_BASE_URL,
  };
}

ServiceHosts service_hosts() {
  std::lock_guard lock(override_mutex());
  if (override_slot()) return *override_slot();
  return build_hosts();
}

std::string vertex_ai_base(const ServiceHosts& h, std::string_view region) {
  return region == "global" ? h.vertex_ai : replace_region(h.vertex_ai_regional, region);
}

namespace testing {

void set_override(ServiceHosts hosts) {
  std::lock_guard lock(override_mutex());
  override_slot() = std::move(hosts);
}

void clear_override() {
  std::lock_guard lock(override_mutex());
  override_slot().reset();
}

ServiceHosts all_at(std::string_view base_url) {
  const std::string b(base_url);
  // The values go by position, so their order must match the fields of ServiceHosts; the fifth is
  // the account id.
  ServiceHosts h{b, b, b, b, build_hosts().gateway_account_id, b, b, b, b, b, b};
  return h;
}

}  // namespace testing
}  // namespace parlix::hosts
