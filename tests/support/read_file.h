#pragma once
// A file's bytes as a test reads them back, unchecked: what a test compares against what the
// code under test wrote, or shows when a wait ran out.
#include <filesystem>
#include <string>

namespace parlix::testing {

// The whole file, byte for byte; empty when it is missing or cannot be read, so a test that
// waits for a file to fill can ask before it exists.
std::string read_file(const std::filesystem::path& path);

}  // namespace parlix::testing
