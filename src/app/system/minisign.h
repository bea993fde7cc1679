#pragma once
// Detached minisign signatures, checked with libsodium's Ed25519: the legacy form (signature
// over the file) and the prehashed one (over its BLAKE2b-512 digest), the key id, and the
// global signature that binds the trusted comment to the file's signature.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace parlix::minisign {

enum class SignatureError {
  malformed_key,        // the public key is not a minisign Ed25519 key
  malformed_signature,  // not a minisign signature file, or an unknown algorithm
  wrong_key,            // made with another key (the key ids differ)
  file_mismatch,        // the file is not the one that was signed
  comment_mismatch,     // the trusted comment is not the one that was signed
};
std::string_view code(SignatureError error);
// A short reason for the user ("the file does not match its signature").
std::string_view to_string(SignatureError error);

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// A key line ("RWQ..."), a whole public-key file (comment line and key line), or the Base64 of
// such a file, which is the form the build and the release manifest carry.
std::expected<PublicKey, SignatureError> parse_public_key(std::string_view text);

// `signature` is a signature file (four lines), or the Base64 of one. On success returns the
// trusted comment.
std::expected<std::string, SignatureError> verify(const PublicKey& key, std::string_view message,
                                                  std::string_view signature);

}  // namespace parlix::minisign
