// Minisign public keys and signatures: the text forms are read here, libsodium checks the
// Ed25519 signatures and computes the BLAKE2b-512 digest they are made over.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace talvora::update {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<uint8_t, 32> key{};
};

// A prehashed signature ("ED"): over the BLAKE2b-512 digest of the file. The legacy form ("Ed",
// over the file itself) is refused.
struct Signature {
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  // Over the signature and the trusted comment.
  std::array<uint8_t, 64> global_signature{};
};

// The text of a public key file: an untrusted-comment line, then the Base64 of the algorithm
// "Ed", the key id and the key.
Result<PublicKey> parse_public_key(std::string_view text);
// The text of a ".minisig" file: untrusted comment, signature, trusted comment, global signature.
Result<Signature> parse_signature(std::string_view text);

// The same, for a file's text given in Base64 (as the update settings and manifest carry them).
Result<PublicKey> decode_public_key(std::string_view base64);
Result<Signature> decode_signature(std::string_view base64);

// Checks, in this order, the key id, the global signature and the signature of `content`. The
// error says in plain words what did not hold.
Result<void> verify(const PublicKey& key, const Signature& sig, std::string_view content);

// The same for the whole content of an open file, read from its start.
Result<void> verify_file(const PublicKey& key, const Signature& sig, int fd);

}  // namespace talvora::update
