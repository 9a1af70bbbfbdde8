// Fuzz target for what the update check reads from the network: any input is a manifest, a
// signature or a public key, or fails with a text; a key and signature that parse go through the
// verifier, which must say no to bytes that nobody signed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/manifest.h"
#include "update/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvora::update;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (bool loopback : {false, true}) {
    auto release = parse_manifest(input, "linux-x86_64", loopback);
    if (!release.ok() && release.error().empty()) abort();
  }
  auto key = parse_public_key(input);
  if (!key.ok() && key.error().empty()) abort();
  auto sig = parse_signature(input);
  if (!sig.ok()) {
    if (sig.error().empty()) abort();
    return 0;
  }
  PublicKey any;
  any.key_id = sig->key_id;
  if (verify(any, *sig, input).ok()) abort();
  return 0;
}
