/*
 * Decodes minisign keys and signatures and checks a message in two steps: the file's signature
 * first, then the global signature over that signature and the trusted comment. parse_public_key
 * and verify both pass their input through file_text, so each takes a plain file or its Base64.
 * The parsed key is handed to verify, which returns the trusted comment only after both checks
 * have passed. Calls share nothing but the one-time start of libsodium.
 */
#include "app/system/minisign.h"

#include <sodium.h>

#include <optional>
#include <vector>

#include "base/text.h"

namespace parlix::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space belongs to the prefix: verify cuts exactly this length off the line, and the
// rest must match the signed comment byte for byte.
constexpr std::string_view kTrusted = "trusted comment: ";

std::optional<std::string> base64_decode(std::string_view b64) {
  // Room for every full group of four characters plus one more group: 56 characters give 45 bytes,
  // of which a 42-byte key fills 42.
  std::string out(b64.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Line breaks are skipped. Because an end pointer is passed, libsodium stops at a foreign
  // character without failing, so the comparison of `end` is what rejects trailing text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(), "\r\n",
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

// A file as given, or what its Base64 decodes to when it is not one itself.
std::string file_text(std::string_view given) {
  given = text::trim(given);
  if (given.starts_with(kUntrusted)) return std::string(given);
  if (auto decoded = base64_decode(given); decoded && std::string_view(*decoded).starts_with(kUntrusted))
    return *decoded;
  // A bare key line arrives here: it is valid Base64, but its bytes begin with "Ed" rather than
  // the comment prefix, so the text itself is returned for the caller to decode.
  return std::string(given);
}

bool ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::string_view code(SignatureError error) {
  switch (error) {
    case SignatureError::malformed_key: return "malformed_key";
    case SignatureError::malformed_signature: return "malformed_signature";
    case SignatureError::wrong_key: return "wrong_key";
    case SignatureError::file_mismatch: return "file_mismatch";
    case SignatureError::comment_mismatch: return "comment_mismatch";
  }
  return "malformed_signature";
}

std::string_view to_string(SignatureError error) {
  switch (error) {
    case SignatureError::malformed_key: return "the update key is not a minisign public key";
    case SignatureError::malformed_signature: return "the signature is not a minisign signature";
    case SignatureError::wrong_key: return "the signature was made with another key";
    case SignatureError::file_mismatch: return "the file does not match its signature";
    case SignatureError::comment_mismatch: return "the trusted comment does not match its signature";
  }
  return "the signature is not a minisign signature";
}

std::expected<PublicKey, SignatureError> parse_public_key(std::string_view text) {
  const std::string file = file_text(text);
  const auto all = text::split_lines(file);
  std::string_view key_line;
  if (!all.empty() && all[0].starts_with(kUntrusted)) {
    if (all.size() < 2) return std::unexpected(SignatureError::malformed_key);
    key_line = text::trim(all[1]);
  } else {
    key_line = text::trim(file);
  }
  const auto raw = base64_decode(key_line);
  // 42 bytes are the 2 of the algorithm, the 8 of the key id and the 32 of the key; the copies
  // below rely on this size.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return std::unexpected(SignatureError::malformed_key);
  PublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

std::expected<std::string, SignatureError> verify(const PublicKey& key, std::string_view message,
                                                  std::string_view signature) {
  if (!ensure_sodium()) return std::unexpected(SignatureError::malformed_signature);
  const std::string file = file_text(signature);
  const auto all = text::split_lines(file);
  if (all.size() < 4 || !all[0].starts_with(kUntrusted) || !all[2].starts_with(kTrusted))
    return std::unexpected(SignatureError::malformed_signature);
  const auto sig = base64_decode(text::trim(all[1]));
  const auto global = base64_decode(text::trim(all[3]));
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature, so the fixed offsets 2 and 10
  // below stay in range.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return std::unexpected(SignatureError::malformed_signature);
  const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return std::unexpected(SignatureError::malformed_signature);
  // Compared before any signature check, so that another key is reported as such and not as a
  // changed file. The cast matters where char is signed: byte 0xF0 would otherwise be -16 and
  // never equal 240.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2, sig->begin() + 10,
                  [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
    return std::unexpected(SignatureError::wrong_key);
  const auto* signature_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  int verified = -1;
  // The two forms differ only in the case of the second letter: "ED" signs the 64-byte digest,
  // "Ed" the message itself.
  if (algorithm == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    verified = crypto_sign_verify_detached(signature_bytes, digest, sizeof digest, key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature_bytes, reinterpret_cast<const unsigned char*>(message.data()),
                                           message.size(), key.key.data());
  }
  if (verified != 0) return std::unexpected(SignatureError::file_mismatch);

  const std::string_view comment = all[2].substr(kTrusted.size());
  // The global signature covers the 64 raw signature bytes followed directly by the comment text,
  // without the algorithm, the key id or the line's prefix.
  std::string signed_comment(sig->data() + 10, crypto_sign_BYTES);
  signed_comment += comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0)
    return std::unexpected(SignatureError::comment_mismatch);
  return std::string(comment);
}

}  // namespace parlix::minisign
