/*
 * Checks the jute encoder and decoder against each other: one value of each field type written by
 * Encoder is read back by Decoder in the same order, and the output is checked to be big-endian.
 * Inputs whose length or count prefix is negative or larger than the bytes behind it must fail
 * without reading past the end, and every read after that returns a zero value.
 */
#include "czk/zk/jute.h"

#include <gtest/gtest.h>

#include <string>

namespace agg::czk::zk {
namespace {

TEST(Jute, RoundTripsEveryFieldType) {
  Encoder e;
  e.Int(-2);
  e.Long(0x0102030405060708LL);
  e.Bool(true);
  e.Bytes(std::string("a\0b", 3));
  e.NullBytes();
  e.StringVector({"x", "yz"});
  Decoder d(e.bytes());
  EXPECT_EQ(d.Int(), -2);
  EXPECT_EQ(d.Long(), 0x0102030405060708LL);
  EXPECT_TRUE(d.Bool());
  EXPECT_EQ(d.Bytes(), std::string("a\0b", 3));
  EXPECT_EQ(d.Bytes(), "");  // null reads as empty
  EXPECT_EQ(d.StringVector(), (std::vector<std::string>{"x", "yz"}));
  EXPECT_TRUE(d.ok());
  // A remaining count of zero shows that the null marker and the string vector used up exactly the
  // bytes the encoder wrote.
  EXPECT_EQ(d.remaining(), 0u);
  // Big-endian on the wire.
  EXPECT_EQ(e.bytes().substr(0, 4), std::string("\xff\xff\xff\xfe", 4));
}

TEST(Jute, MalformedInputFailsWithoutReadingPastTheEnd) {
  struct Case {
    const char* name;
    std::string input;
  };
  // Builds an input that holds only big-endian 32-bit integers, so each case is a bare length or
  // count prefix. For example, ints({10}) + "abc" claims 10 bytes but only 3 follow.
  auto ints = [](std::initializer_list<std::int32_t> v) {
    Encoder e;
    for (auto i : v) e.Int(i);
    return e.bytes();
  };
  const Case cases[] = {
      {"buffer longer than the record", ints({10}) + "abc"},
      {"negative buffer length", ints({-7})},
      {"vector count beyond the record", ints({0x7fffffff})},
      {"negative vector count", ints({-5})},
      {"cut inside a length", std::string("\x00\x00", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder d(c.input);
    // The case name decides the read: names that mention a vector are read as a string vector, the
    // rest as a buffer.
    if (std::string(c.name).find("vector") != std::string::npos) {
      EXPECT_TRUE(d.StringVector().empty());
    } else {
      EXPECT_EQ(d.Bytes(), "");
    }
    EXPECT_FALSE(d.ok());
    // Once failed, every read yields a zero value.
    EXPECT_EQ(d.Long(), 0);
  }
}

}  // namespace
}  // namespace agg::czk::zk
