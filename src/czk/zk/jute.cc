/*
 * Writes and reads the jute wire encoding. Encoder appends big-endian integers and length-prefixed
 * buffers to one string, and Frame puts the record's length in front of it. Decoder reads fields
 * in order from a view. A short read or a bad length, found through Take, sets a failure flag that
 * stays set, and every later read then returns zero values.
 */
#include "czk/zk/jute.h"

namespace agg::czk::zk {

void Encoder::Int(std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  // Most significant byte first: v = 258 writes 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out_ += static_cast<char>((u >> shift) & 0xff);
}

void Encoder::Long(std::int64_t v) {
  auto u = static_cast<std::uint64_t>(v);
  for (int shift = 56; shift >= 0; shift -= 8) out_ += static_cast<char>((u >> shift) & 0xff);
}

void Encoder::Bool(bool v) { out_ += static_cast<char>(v ? 1 : 0); }

void Encoder::Bytes(std::string_view v) {
  Int(static_cast<std::int32_t>(v.size()));
  out_ += v;
}

void Encoder::StringVector(const std::vector<std::string>& v) {
  Int(static_cast<std::int32_t>(v.size()));
  for (const auto& s : v) Bytes(s);
}

std::string Encoder::Frame() const {
  Encoder e;
  // The prefix counts only the record's bytes, not its own four.
  e.Int(static_cast<std::int32_t>(out_.size()));
  return e.out_ + out_;
}

bool Decoder::Take(std::size_t n, std::string_view& out) {
  // Once failed, the decoder stays failed, even for later reads that would fit.
  if (!ok_ || n > remaining()) {
    ok_ = false;
    return false;
  }
  out = in_.substr(pos_, n);
  pos_ += n;
  return true;
}

std::int32_t Decoder::Int() {
  std::string_view b;
  if (!Take(4, b)) return 0;
  std::uint32_t u = 0;
  // Going through unsigned char keeps bytes above 0x7f from sign-extending into the high bits.
  for (char c : b) u = (u << 8) | static_cast<unsigned char>(c);
  return static_cast<std::int32_t>(u);
}

std::int64_t Decoder::Long() {
  std::string_view b;
  if (!Take(8, b)) return 0;
  std::uint64_t u = 0;
  for (char c : b) u = (u << 8) | static_cast<unsigned char>(c);
  return static_cast<std::int64_t>(u);
}

bool Decoder::Bool() {
  std::string_view b;
  if (!Take(1, b)) return false;
  return b[0] != 0;
}

std::string Decoder::Bytes() {
  std::int32_t len = Int();
  // A length of -1 marks a null buffer: it reads as empty and does not fail the decoder.
  if (!ok_ || len == -1) return {};
  if (len < 0) {
    ok_ = false;
    return {};
  }
  std::string_view b;
  if (!Take(static_cast<std::size_t>(len), b)) return {};
  return std::string(b);
}

std::vector<std::string> Decoder::StringVector() {
  std::int32_t n = Int();
  std::vector<std::string> out;
  if (!ok_ || n == -1) return out;
  // Each element takes at least its 4-byte length: a count the record cannot hold is corrupt,
  // and checking first keeps a forged count from reserving gigabytes.
  if (n < 0 || static_cast<std::size_t>(n) > remaining() / 4) {
    ok_ = false;
    return out;
  }
  out.reserve(static_cast<std::size_t>(n));
  // Stops at the first failing element, leaving a shorter vector behind a false ok().
  for (std::int32_t i = 0; i < n && ok_; ++i) out.push_back(Bytes());
  return out;
}

}  // namespace agg::czk::zk
