#pragma once

// The ZooKeeper wire encoding ("jute"): big-endian integers, length-prefixed buffers and
// strings, records as their fields back to back. Encoder and Decoder are plain values, used by
// one thread at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agg::czk::zk {

class Encoder {
 public:
  void Int(std::int32_t v);
  void Long(std::int64_t v);
  void Bool(bool v);
  // A buffer or ustring: length, then the bytes.
  void Bytes(std::string_view v);
  // A null buffer (length -1).
  void NullBytes() { Int(-1); }
  void StringVector(const std::vector<std::string>& v);

  // The bytes written so far.
  const std::string& bytes() const { return out_; }
  // The bytes as one frame: 4-byte length, then the bytes.
  std::string Frame() const;

 private:
  std::string out_;
};

// Reads fields from a received record. A read past the end, or a negative length other than
// -1, marks the decoder failed and yields zero values from then on: check ok() once at the end.
class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in) {}

  std::int32_t Int();
  std::int64_t Long();
  bool Bool();
  // A buffer or ustring; null (-1) reads as empty.
  std::string Bytes();
  std::vector<std::string> StringVector();

  bool ok() const { return ok_; }
  std::size_t remaining() const { return in_.size() - pos_; }

 private:
  bool Take(std::size_t n, std::string_view& out);

  std::string_view in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace agg::czk::zk
