#pragma once
// The package format's own field readers (24-bit and little-endian fields) and SHA-1 for the
// package reader; plain big-endian fields are read with LoadBe from base/endian.h.
#include <nettle/sha1.h>

#include <array>
#include <cstdint>
#include <span>

#include "base/endian.h"

namespace orb::refhost::stfs::bytes {

inline uint32_t Be24(const uint8_t* p) { return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]; }
inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[1] << 8 | p[0]); }
inline uint32_t Le24(const uint8_t* p) { return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]; }

using Digest = std::array<uint8_t, SHA1_DIGEST_SIZE>;

inline Digest Sha1(std::span<const uint8_t> data) {
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, data.size(), data.data());
  Digest digest;
  sha1_digest(&ctx, digest.size(), digest.data());
  return digest;
}

inline bool Sha1Matches(std::span<const uint8_t> data, const uint8_t* expected) {
  Digest digest = Sha1(data);
  uint8_t diff = 0;
  for (size_t i = 0; i < digest.size(); ++i) diff |= static_cast<uint8_t>(digest[i] ^ expected[i]);
  return diff == 0;
}

}  // namespace orb::refhost::stfs::bytes
