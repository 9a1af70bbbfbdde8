// The web front end's files, compiled into the program as Brotli streams behind a perfect-hash
// table. The table is constant data: any number of threads may look up at once without a lock,
// each decompressing into its own buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace talvora::shell {

// One file: its key (the path below the front-end folder, "/"-separated, with a leading "/"), its
// Brotli stream and the length of the bytes that the stream decodes to.
struct AssetEntry {
  std::string_view key;
  std::string_view compressed;
  uint64_t size = 0;
};

// The displacement of one hash bucket, found at build time.
struct AssetBucket {
  uint32_t d1 = 0;
  uint32_t d2 = 0;
};

namespace asset_hash {

constexpr uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// The one pass over the key's bytes, shared by the generator and the lookup.
struct Hashes {
  uint64_t bucket;
  uint64_t f1;
  uint64_t f2;
};

constexpr Hashes of(uint64_t seed, std::string_view key) {
  uint64_t h = 0xcbf29ce484222325ULL ^ mix(seed + 0x9e3779b97f4a7c15ULL);
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  h = mix(h);
  return {mix(h ^ 0x243f6a8885a308d3ULL), mix(h ^ 0x13198a2e03707344ULL),
          mix(h ^ 0xa4093822299f31d0ULL)};
}

// Slot of a key whose bucket has displacement (d1, d2), in a table of `slots` entries. The
// operands are reduced first so that d2 = 0..slots-1 with d1 = 0 reaches every slot.
constexpr uint64_t slot(const Hashes& h, AssetBucket d, uint64_t slots) {
  return (h.f1 % slots + uint64_t{d.d1} * (h.f2 % slots) + d.d2) % slots;
}

}  // namespace asset_hash

class AssetTable {
 public:
  // `slots` holds every entry at the position its key hashes to; `script_hashes` is sorted by key.
  constexpr AssetTable(uint64_t seed, std::span<const AssetBucket> buckets,
                       std::span<const AssetEntry> slots,
                       std::span<const std::string_view> script_hashes)
      : seed_(seed), buckets_(buckets), slots_(slots), script_hashes_(script_hashes) {}

  // The entry whose key is `key`, byte for byte; one hash and one key comparison.
  const AssetEntry* find(std::string_view key) const;

  // The file's bytes in a new buffer, decompressed on every call; nothing when the key is absent
  // or its stream does not decode to exactly the recorded length.
  std::optional<std::vector<uint8_t>> lookup(std::string_view key) const;

  size_t size() const { return slots_.size(); }

  // Every key, in byte order.
  std::vector<std::string_view> keys() const;

  // For every key ending in ".js", in key order: "'sha256-" + Base64 of the file's SHA-256 + "'".
  std::span<const std::string_view> script_hashes() const { return script_hashes_; }

 private:
  uint64_t seed_;
  std::span<const AssetBucket> buckets_;
  std::span<const AssetEntry> slots_;
  std::span<const std::string_view> script_hashes_;
};

// The table of the front-end folder that the program was built with; defined by the library that
// talvora_embed_assets() generates.
const AssetTable& embedded_assets();

}  // namespace talvora::shell
