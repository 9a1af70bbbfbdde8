/*
 * Seals and opens small secrets with XChaCha20-Poly1305 under a per-user key file. A sealed value
 * is a random nonce, then the ciphertext and tag, Base64-encoded after kProtectedPrefix, with
 * `purpose` as associated data. protect() loads the key and creates it when it is absent, while
 * unprotect() only loads it. Both call ready() first, so libsodium is initialised once per
 * process. The key is held in a KeyGuard, which zeroes it on every return path.
 */
#include "platform/data_protection.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/base64.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/platform_table.h"

namespace talvora::platform {
namespace {

using Key = std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_KEYBYTES>;

// Builds messages of the form "<what> <path>: <system text (os error N)>".
Error fail(const std::string& what, const std::string& path, int code) {
  return make_error(what + " " + path + ": " + os_error_text(code));
}

// Wipes the key from memory whichever way the caller leaves.
struct KeyGuard {
  Key key{};
  ~KeyGuard() { sodium_memzero(key.data(), key.size()); }
};

Result<void> ready() {
  // The function-local static runs sodium_init once; a failed result stays in `status` and is
  // reported on every later call.
  static const int status = sodium_init();
  if (status < 0) return make_error("the cryptography library could not be initialised");
  return {};
}

// 0 on success, otherwise the errno of the failure; ENOENT when the file does not exist.
int read_key(const std::string& path, Key& key, std::string& problem) {
  // O_NOFOLLOW refuses a symbolic link standing in place of the key file itself.
  UniqueFd fd(open_for_reading(path, O_NOFOLLOW));
  if (fd.get() < 0) return errno;
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return errno;
  if (auto refused = not_regular_file_text(info)) {
    problem = "cannot read the token key file " + path + ": " + *refused;
    return EINVAL;
  }
  // The size must equal the key size exactly, so a truncated or padded file is reported as damaged
  // rather than read.
  if (info.st_size != static_cast<off_t>(key.size())) {
    problem = "token key file " + path + " is damaged: it must be a file of " +
              std::to_string(key.size()) + " bytes";
    return EINVAL;
  }
  size_t got = 0;
  // Reads until the key is full and retries on EINTR; a file that shrank after fstat ends in the
  // end-of-file case below.
  while (got < key.size()) {
    ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) {
      problem = "token key file " + path + " is damaged: it is shorter than its size";
      return EINVAL;
    }
    got += static_cast<size_t>(n);
  }
  return 0;
}

// The new key is complete on disk before it gets its name, and link() never replaces a key that
// another process created meanwhile: whoever links first wins and the other reads that key.
Result<void> create_key(const std::string& path, Key& key) {
  const std::string folder = folder_of(path);
  if (auto made = make_private_folders(folder); !made) {
    return make_error("cannot create the token key folder " + folder + ": " + made.error());
  }
  // mkostemp replaces the XXXXXX with a unique suffix, so the temporary file sits beside the final
  // name in the same folder, which link() needs.
  std::string temp = path + ".XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail("cannot create the token key file", temp, errno);
  Key fresh;
  randombytes_buf(fresh.data(), fresh.size());
  int code = write_all(fd.get(), fresh.data(), fresh.size());
  if (code == 0 && ::fsync(fd.get()) != 0) code = errno;
  // The local copy is wiped here; the key given back to the caller is read from the linked file,
  // so it is whichever key won the link.
  sodium_memzero(fresh.data(), fresh.size());
  if (code != 0) {
    ::unlink(temp.c_str());
    return fail("cannot write the token key file", temp, code);
  }
  // errno is taken before the unlink below can change it; the temporary name is removed whether or
  // not the link succeeded, and the file stays under `path`.
  int linked = ::link(temp.c_str(), path.c_str());
  code = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && code != EEXIST) return fail("cannot create the token key file", path, code);
  // Makes the new name durable; a failure to flush is not reported.
  sync_folder(folder);
  std::string problem;
  if (int read_code = read_key(path, key, problem); read_code != 0) {
    if (!problem.empty()) return make_error(problem);
    return fail("cannot read the token key file", path, read_code);
  }
  return {};
}

Result<void> load_key(Key& key, bool create) {
  auto path = protection_key_path();
  if (!path) return make_error("no private data folder: neither XDG_DATA_HOME nor HOME is set");
  std::string problem;
  int code = read_key(*path, key, problem);
  if (code == 0) return {};
  if (!problem.empty()) return make_error(problem);
  // Creation happens only when the file, or a folder on its path, is missing and the caller allows
  // it; any other read error is reported.
  if ((code == ENOENT || code == ENOTDIR) && create) return create_key(*path, key);
  return fail("cannot read the token key file", *path, code);
}

}  // namespace

std::optional<std::string> protection_key_path() {
  auto folder = webview_data_folder();
  if (!folder) return std::nullopt;
  return join_path(*folder, kTokenKeyFileName);
}

bool looks_protected(std::string_view text) {
  return text.starts_with(kProtectedPrefix);
}

Result<std::string> protect(std::string_view plain, std::string_view purpose) {
  if (auto status = ready(); !status) return status.error_passed();
  // The key is wiped on every return below, the error returns included.
  KeyGuard guard;
  if (auto status = load_key(guard.key, true); !status) return status.error_passed();

  constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  // The layout is nonce, ciphertext of the plain length, then tag: 5 plain bytes give 24 + 5 + 16
  // = 45 bytes.
  std::string sealed(kNonce + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // A fresh random nonce is drawn for each call and stored at the front, where unprotect() reads
  // it back.
  randombytes_buf(out, kNonce);
  unsigned long long sealed_size = 0;
  // `purpose` is authenticated but not stored, so the same purpose must be passed again to open
  // the value.
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out + kNonce, &sealed_size, reinterpret_cast<const unsigned char*>(plain.data()),
      plain.size(), reinterpret_cast<const unsigned char*>(purpose.data()), purpose.size(), nullptr,
      out, guard.key.data());
  sealed.resize(kNonce + sealed_size);

  return std::string(kProtectedPrefix) + base64_encode(sealed);
}

Result<std::string> unprotect(std::string_view sealed, std::string_view purpose) {
  if (!looks_protected(sealed)) return make_error("the value is not in protected form");
  if (auto status = ready(); !status) return status.error_passed();
  sealed.remove_prefix(kProtectedPrefix.size());

  // Decoding never yields more bytes than the text has characters, so this buffer is enough.
  std::string bytes(sealed.size(), '\0');
  size_t size = 0;
  const char* end = nullptr;
  // `end` must reach the end of the text: a valid Base64 start followed by other characters is
  // refused as damaged.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), sealed.data(),
                        sealed.size(), nullptr, &size, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != sealed.data() + sealed.size()) {
    return make_error("the protected value is damaged");
  }
  constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  // Anything shorter than nonce plus tag cannot be a sealed value; this check also keeps the size
  // subtractions below from wrapping.
  if (size < kNonce + crypto_aead_xchacha20poly1305_ietf_ABYTES) {
    return make_error("the protected value is damaged");
  }

  KeyGuard guard;
  if (auto status = load_key(guard.key, false); !status) return status.error_passed();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string plain(size - kNonce - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long plain_size = 0;
  // Decryption fails when the tag does not match, which covers a wrong key, a wrong purpose and
  // altered bytes alike.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &plain_size, nullptr, in + kNonce,
          size - kNonce, reinterpret_cast<const unsigned char*>(purpose.data()), purpose.size(), in,
          guard.key.data()) != 0) {
    return make_error("the protected value does not open under this user's key");
  }
  plain.resize(plain_size);
  return plain;
}

}  // namespace talvora::platform
