// SHA-256 (FIPS 180-4) of bytes given in pieces, for the backup's manifest:
// each item's digest, so a copy can be checked later against what came.
//
// sha256_init starts a digest; sha256_add takes any number of bytes, in
// pieces of any size; sha256_hex ends it and gives the 64 lowercase hex
// digits (the state is spent then: init again for another). sha256_ofText
// is the three in one for bytes held whole. Nothing here fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t SHA256_BLOCK = 64;

struct sha256_state {
  uint32_t h[8];
  uint8_t block[SHA256_BLOCK];
  size_t filled;
  uint64_t bytes;
};

void sha256_init(sha256_state* s);
void sha256_add(sha256_state* s, const void* data, size_t n);
std::string sha256_hex(sha256_state* s);
std::string sha256_ofText(const std::string& bytes);
