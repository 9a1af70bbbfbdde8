/*
 * Reads minisign public keys and signatures and checks a package against them with libsodium. A
 * key is two lines and a signature four, and either may also arrive as Base64 of that whole text.
 * Verification runs in a fixed order: the key ids must match, then the global signature must cover
 * the file signature and trusted comment. Only then is the package hashed with BLAKE2b to 64
 * bytes, and that digest is checked against the Ed25519 signature, so only prehashed signatures
 * can pass.
 */
#include "update/minisign.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/base64.h"
#include "platform/files.h"

namespace talvora::update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines of a key or signature file; a final line feed, carriage returns before line feeds
// and empty lines at the end are allowed.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // For example, "a\r\nb\n\n" gives "a", "b" and one empty line, which the trim below drops; an
  // empty line in the middle stays and changes the count.
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Copies exactly N bytes, so `bytes` must hold at least N; each caller passes a slice whose size
// was checked first.
template <size_t N>
void copy_out(std::array<uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

Result<void> check_global(const PublicKey& key, const Signature& sig) {
  // The global signature signs the 64 signature bytes followed by the comment text, so changing
  // either one fails here.
  std::string message(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  message += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key.key.data()) != 0)
    return make_error("the signature's trusted comment has been changed");
  return {};
}

// What holds before the file is looked at: the key, and the trusted comment under it.
Result<void> check_envelope(const PublicKey& key, const Signature& sig) {
  // Called on every check; libsodium's init may run more than once, and only a negative result is
  // a failure.
  if (sodium_init() < 0) return make_error("the cryptographic library could not be set up");
  if (key.key_id != sig.key_id) return make_error("the package was signed with a different key");
  return check_global(key, sig);
}

Result<void> check_message(const PublicKey& key, const Signature& sig, const unsigned char* data,
                           size_t size) {
  if (crypto_sign_verify_detached(sig.signature.data(), data, size, key.key.data()) != 0)
    return make_error("the package does not match its signature");
  return {};
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  const auto lines = lines_of(text);
  // Only the first line's prefix is checked; the rest of that line is not used.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return make_error("the public key is not a minisign public key of two lines");
  const auto bytes = platform::base64_decode(lines[1]);
  if (!bytes) return make_error("the public key's second line is not Base64");
  // 2 algorithm bytes, an 8-byte key id and a 32-byte key, as the slices below take them.
  if (bytes->size() != 42) return make_error("the public key has the wrong length");
  if (bytes->compare(0, 2, "Ed") != 0) return make_error("the public key is not an Ed25519 key");
  PublicKey key;
  copy_out(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_out(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return make_error("the signature is not a minisign signature of four lines");
  const auto bytes = platform::base64_decode(lines[1]);
  if (!bytes) return make_error("the signature's second line is not Base64");
  // 2 algorithm bytes, an 8-byte key id and a 64-byte signature.
  if (bytes->size() != 74) return make_error("the signature has the wrong length");
  // The global signature does not cover these two bytes: were "Ed" accepted, anyone could turn
  // a genuine prehashed signature into a legacy one over the 64 bytes of the file's digest.
  if (bytes->compare(0, 2, "Ed") == 0)
    return make_error(
        "the signature is a legacy minisign signature, which is refused: only prehashed "
        "signatures (minisign -S without -l) are accepted");
  if (bytes->compare(0, 2, "ED") != 0) return make_error("the signature uses an unknown algorithm");
  Signature sig;
  copy_out(sig.key_id, std::string_view(*bytes).substr(2, 8));
  copy_out(sig.signature, std::string_view(*bytes).substr(10, 64));
  // Kept without its prefix, which is the form check_global signs.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  const auto global = platform::base64_decode(lines[3]);
  if (!global) return make_error("the signature's last line is not Base64");
  if (global->size() != 64) return make_error("the signature's last line has the wrong length");
  copy_out(sig.global_signature, *global);
  return sig;
}

// The outer Base64 wraps the whole key text, whose second line is then Base64 again.
Result<PublicKey> decode_public_key(std::string_view base64) {
  const auto text = platform::base64_decode(base64);
  if (!text) return make_error("the public key is not Base64");
  return parse_public_key(*text);
}

Result<Signature> decode_signature(std::string_view base64) {
  const auto text = platform::base64_decode(base64);
  if (!text) return make_error("the signature is not Base64");
  return parse_signature(*text);
}

Result<void> verify(const PublicKey& key, const Signature& sig, std::string_view content) {
  if (auto r = check_envelope(key, sig); !r) return r;
  const auto* data = reinterpret_cast<const unsigned char*>(content.data());
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, data, content.size(), nullptr, 0);
  return check_message(key, sig, digest, sizeof digest);
}

Result<void> verify_file(const PublicKey& key, const Signature& sig, int fd) {
  if (auto r = check_envelope(key, sig); !r) return r;
  auto unreadable = [](int code) {
    return make_error("the package could not be read: " + platform::os_error_text(code));
  };
  // Hashes from the start whatever the descriptor's offset; a file just written by
  // StagedFile::append has its offset at the end.
  if (::lseek(fd, 0, SEEK_SET) != 0) return unreadable(errno);
  crypto_generichash_state state;
  // A streamed hash gives the same digest as the one-shot call in verify, so both paths check the
  // same 64 bytes.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A read cut short by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(errno);
    if (n == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<size_t>(n));
  }
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, digest, sizeof digest);
  return check_message(key, sig, digest, sizeof digest);
}

}  // namespace talvora::update
