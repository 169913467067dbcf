#pragma once

// The output stream RapidJSON's writers fill, for the documents the aggregation writes and the
// requests the search store client sends. Header only; users link RapidJSON themselves.

#include <rapidjson/stream.h>

#include <cstddef>
#include <string>

namespace agg {

// An output stream that appends to a string. Bytes are gathered in a buffer on the stack and
// appended in one piece when it is full and at Flush(); the writer reserves room before each
// token, so each byte is then stored without a capacity check. Growing the string itself
// instead would zero-fill the reserved room every time (a string token reserves six bytes per
// character, for escapes).
//
// What is written reaches the string at Flush(): RapidJSON's writer calls it when the
// top-level value ends, and the destructor calls it. Code that reads the string in the middle
// of a value (its size, to note where a member starts) flushes first.
class StringSink {
 public:
  using Ch = char;

  explicit StringSink(std::string& out) : out_(out) {}
  StringSink(const StringSink&) = delete;
  StringSink& operator=(const StringSink&) = delete;
  ~StringSink() { Flush(); }

  void Reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) MakeRoom(n);
  }
  void PutUnsafe(char c) { *cur_++ = c; }
  void Put(char c) {
    Reserve(1);
    PutUnsafe(c);
  }
  // Direct access for a writer's number and string fast paths, as RapidJSON's own string
  // buffer offers it: Push reserves n bytes and returns where they start, Pop gives back the
  // unused end of them.
  char* Push(std::size_t n) {
    Reserve(n);
    char* p = cur_;
    cur_ += n;
    return p;
  }
  void Pop(std::size_t n) { cur_ -= n; }
  // The next byte to write, and moving it forward over bytes stored there directly.
  // REQUIRES: the bytes lie in room reserved before.
  char* Cursor() const { return cur_; }
  void SetCursor(char* p) { cur_ = p; }

  // Moves what was written into the string.
  void Flush() {
    if (in_place_) {
      out_.resize(static_cast<std::size_t>(cur_ - out_.data()));
      in_place_ = false;
    } else if (cur_ != buffer_) {
      out_.append(buffer_, static_cast<std::size_t>(cur_ - buffer_));
    }
    cur_ = buffer_;
    end_ = buffer_ + sizeof(buffer_);
  }

 private:
  void MakeRoom(std::size_t n) {
    Flush();
    if (n <= sizeof(buffer_)) return;
    // More than the buffer holds (a very long string): write straight into the string.
    const std::size_t used = out_.size();
    out_.resize(used + n);
    cur_ = out_.data() + used;
    end_ = out_.data() + out_.size();
    in_place_ = true;
  }

  std::string& out_;
  char buffer_[2048];
  char* cur_ = buffer_;
  char* end_ = buffer_ + sizeof(buffer_);
  bool in_place_ = false;  // cur_ and end_ point into out_
};

}  // namespace agg

// The writers' fast path for the sink, in the place RapidJSON provides for it: reserve once per
// token, then store bytes unchecked. Declared with the sink, so that every writer of it uses
// them.
namespace rapidjson {

template <>
inline void PutReserve(agg::StringSink& stream, size_t count) {
  stream.Reserve(count);
}
template <>
inline void PutUnsafe(agg::StringSink& stream, char c) {
  stream.PutUnsafe(c);
}

}  // namespace rapidjson
