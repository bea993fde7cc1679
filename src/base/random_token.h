#pragma once
// Tokens nobody can guess, for the paths of loopback servers and of kept replies.
#include <string>

namespace parlix {

// 128 bits from the kernel's random source, as 32 lowercase hex digits.
std::string random_token();

}  // namespace parlix
