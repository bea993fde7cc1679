#pragma once
// Points every outside service at a fake server for the life of the object.
#include <string_view>

#include "base/service_hosts.h"

namespace parlix::testing {

class ScopedHosts {
 public:
  explicit ScopedHosts(std::string_view base_url) { hosts::testing::set_override(hosts::testing::all_at(base_url)); }
  explicit ScopedHosts(hosts::ServiceHosts h) { hosts::testing::set_override(std::move(h)); }
  ~ScopedHosts() { hosts::testing::clear_override(); }
  ScopedHosts(const ScopedHosts&) = delete;
  ScopedHosts& operator=(const ScopedHosts&) = delete;
};

}  // namespace parlix::testing
