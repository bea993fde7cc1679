#pragma once
// The checkout the tests were configured from, for tests that read its sources.
#include <filesystem>

namespace parlix::testing {

std::filesystem::path source_dir();

}  // namespace parlix::testing
