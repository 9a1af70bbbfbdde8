// Build-time generator: turns every file below a front-end folder into a Brotli stream and writes
// a C++ source that holds them behind a perfect-hash table (see shell/assets.h).
//
//   embed_assets FOLDER OUTPUT.cpp FUNCTION
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "shell/assets.h"

namespace {

namespace fs = std::filesystem;
using talvora::shell::AssetBucket;

struct File {
  std::string key;
  fs::path path;
  std::string bytes;
  std::string compressed;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return std::move(content).str();
}

std::vector<File> collect(const fs::path& folder) {
  std::vector<File> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    File file;
    file.key = "/" + entry.path().lexically_relative(folder).generic_string();
    file.path = entry.path();
    files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
  return files;
}

std::string compress(const std::string& bytes) {
  std::string out(std::max<size_t>(BrotliEncoderMaxCompressedSize(bytes.size()), 64), '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

// Quality 11 is slow; the files are independent, so they share the machine's cores.
void read_and_compress(std::vector<File>& files) {
  std::atomic<size_t> next{0};
  std::vector<std::string> errors(files.size());
  auto work = [&] {
    for (size_t i = next++; i < files.size(); i = next++) {
      try {
        files[i].bytes = read_file(files[i].path);
        files[i].compressed = compress(files[i].bytes);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    }
  };
  const size_t count = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 16);
  std::vector<std::thread> threads;
  for (size_t i = 1; i < std::min(count, files.size()); ++i) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  for (const std::string& error : errors) {
    if (!error.empty()) throw std::runtime_error(error);
  }
}

struct PerfectHash {
  uint64_t seed = 0;
  std::vector<AssetBucket> buckets;
  std::vector<size_t> slots;  // slot -> index into the keys
};

// Hash and displace: buckets of about four keys, the fullest placed first, each given the first
// displacement under which all its keys land on free slots. A seed under which two keys of one
// bucket cannot be told apart is replaced by the next.
std::optional<PerfectHash> build_perfect_hash(const std::vector<std::string>& keys) {
  namespace h = talvora::shell::asset_hash;
  const size_t n = keys.size();
  if (n == 0) return PerfectHash{};
  const size_t bucket_count = (n + 3) / 4;
  for (uint64_t seed = 0; seed < 1000; ++seed) {
    std::vector<h::Hashes> hashes;
    std::vector<std::vector<size_t>> buckets(bucket_count);
    for (size_t i = 0; i < n; ++i) {
      hashes.push_back(h::of(seed, keys[i]));
      buckets[hashes[i].bucket % bucket_count].push_back(i);
    }
    std::vector<size_t> order(bucket_count);
    for (size_t b = 0; b < bucket_count; ++b) order[b] = b;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return buckets[a].size() > buckets[b].size(); });

    PerfectHash result{seed, std::vector<AssetBucket>(bucket_count), std::vector<size_t>(n, n)};
    bool placed_all = true;
    std::vector<uint64_t> tried;
    for (size_t b : order) {
      if (buckets[b].empty()) break;
      bool placed = false;
      for (uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          tried.clear();
          for (size_t key : buckets[b]) {
            const uint64_t slot = h::slot(hashes[key], {d1, d2}, n);
            if (result.slots[slot] != n ||
                std::find(tried.begin(), tried.end(), slot) != tried.end()) {
              break;
            }
            tried.push_back(slot);
          }
          if (tried.size() != buckets[b].size()) continue;
          for (size_t i = 0; i < tried.size(); ++i) result.slots[tried[i]] = buckets[b][i];
          result.buckets[b] = {d1, d2};
          placed = true;
        }
      }
      if (!placed) {
        placed_all = false;
        break;
      }
    }
    if (placed_all) return result;
  }
  return std::nullopt;
}

std::string script_hash(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(base64) + "'";
}

// Octal escapes take at most three digits, so a raw character may follow one safely.
void append_literal(std::string& out, std::string_view bytes, size_t indent) {
  const std::string pad(indent, ' ');
  if (bytes.empty()) {
    out += pad + "\"\"";
    return;
  }
  size_t line = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (line == 0) out += pad + "\"";
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      line += 1;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
      line += 4;
    }
    if (line >= 90 || i + 1 == bytes.size()) {
      out += "\"";
      if (i + 1 != bytes.size()) out += "\n";
      line = 0;
    }
  }
}

bool is_identifier(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

std::string generate(const std::vector<File>& files, const PerfectHash& table,
                     const std::string& function) {
  std::string out;
  out += "// Generated by embed_assets; do not edit.\n";
  out += "#include <array>\n#include <string_view>\n\n#include \"shell/assets.h\"\n\n";
  out += "#pragma GCC diagnostic ignored \"-Woverlength-strings\"\n\n";
  out += "namespace talvora::shell {\nnamespace {\n\n";

  std::vector<size_t> offsets;
  std::string blob;
  for (const File& file : files) {
    offsets.push_back(blob.size());
    blob += file.compressed;
  }
  out += "constexpr char kBlob[] =\n";
  append_literal(out, blob, 4);
  out += ";\n\n";

  out += "constexpr std::array<AssetBucket, " + std::to_string(table.buckets.size()) +
         "> kBuckets{{\n";
  for (const AssetBucket& b : table.buckets) {
    out += "    {" + std::to_string(b.d1) + "u, " + std::to_string(b.d2) + "u},\n";
  }
  out += "}};\n\n";

  out += "constexpr std::array<AssetEntry, " + std::to_string(table.slots.size()) + "> kSlots{{\n";
  for (size_t index : table.slots) {
    const File& file = files[index];
    out += "    {std::string_view(\n";
    append_literal(out, file.key, 9);
    out += ",\n         " + std::to_string(file.key.size()) + "),\n";
    out += "     std::string_view(kBlob + " + std::to_string(offsets[index]) + ", " +
           std::to_string(file.compressed.size()) + "),\n";
    out += "     " + std::to_string(file.bytes.size()) + "u},\n";
  }
  out += "}};\n\n";

  std::vector<std::string> hashes;
  for (const File& file : files) {
    if (file.key.ends_with(".js")) hashes.push_back(script_hash(file.bytes));
  }
  out += "constexpr std::array<std::string_view, " + std::to_string(hashes.size()) +
         "> kScriptHashes{{\n";
  for (const std::string& hash : hashes) out += "    \"" + hash + "\",\n";
  out += "}};\n\n";

  out += "constinit const AssetTable kTable(" + std::to_string(table.seed) +
         "u, kBuckets, kSlots, kScriptHashes);\n\n";
  out += "}  // namespace\n\n";
  out += "const AssetTable& " + function + "() { return kTable; }\n\n";
  out += "}  // namespace talvora::shell\n";
  return out;
}

void write_file(const fs::path& path, const std::string& content) {
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
  }
  fs::rename(temporary, path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: embed_assets FOLDER OUTPUT.cpp FUNCTION\n";
    return 2;
  }
  const fs::path folder = argv[1];
  const fs::path output = argv[2];
  const std::string function = argv[3];
  try {
    if (!is_identifier(function)) throw std::runtime_error("not a function name: " + function);
    if (!fs::is_directory(folder)) {
      throw std::runtime_error("front-end folder not found: " + folder.string());
    }
    if (sodium_init() < 0) throw std::runtime_error("libsodium did not initialise");

    std::vector<File> files = collect(folder);
    read_and_compress(files);
    std::vector<std::string> keys;
    for (const File& file : files) keys.push_back(file.key);
    const std::optional<PerfectHash> table = build_perfect_hash(keys);
    if (!table) throw std::runtime_error("no perfect hash found for " + folder.string());
    write_file(output, generate(files, *table, function));
  } catch (const std::exception& e) {
    std::cerr << "embed_assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
