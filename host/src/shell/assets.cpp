/*
 * Resolves a front-end file through the perfect-hash table and decompresses it. find hashes the
 * key once with the table's seed and takes its bucket's displacement, which fixes the one slot the
 * key can occupy. lookup decodes that entry's Brotli stream in one call into a buffer sized from
 * the recorded length.
 */
#include "shell/assets.h"

#include <algorithm>
#include <memory>

#include <brotli/decode.h>

namespace talvora::shell {

const AssetEntry* AssetTable::find(std::string_view key) const {
  // An empty table would make both modulo operations divide by zero.
  if (slots_.empty() || buckets_.empty()) return nullptr;
  const asset_hash::Hashes h = asset_hash::of(seed_, key);
  const AssetBucket d = buckets_[h.bucket % buckets_.size()];
  const AssetEntry& entry = slots_[asset_hash::slot(h, d, slots_.size())];
  // A key that is not in the table still lands on some slot, so only this comparison rejects it.
  return entry.key == key ? &entry : nullptr;
}

std::optional<std::vector<uint8_t>> AssetTable::lookup(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;

  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  std::vector<uint8_t> out(entry->size);
  size_t available_in = entry->compressed.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(entry->compressed.data());
  size_t available_out = out.size();
  uint8_t* next_out = out.data();
  // The whole input and the exactly sized output go in one call. A stream that decodes to more
  // bytes stops with the output full instead of succeeding.
  const BrotliDecoderResult result = BrotliDecoderDecompressStream(
      decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
  // A stream that wants more room than recorded, stops short or carries trailing bytes is as
  // damaged as one that does not parse.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || available_out != 0) {
    return std::nullopt;
  }
  return out;
}

std::vector<std::string_view> AssetTable::keys() const {
  std::vector<std::string_view> keys;
  keys.reserve(slots_.size());
  for (const AssetEntry& entry : slots_) keys.push_back(entry.key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace talvora::shell
