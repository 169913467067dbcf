/*
 * Checks the printf-style formatter. Each case in Verbs compares Sprintf's output for one verb or
 * argument kind. AppendList checks the bracketed, space-separated list form that the logger's list
 * entries use.
 */
#include "common/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace agg::strfmt {
namespace {

// The formatter prints a type that has a FormatTo member through that member. with_names is true
// for %+v and adds field labels, so Record{"x", 2} prints as {x 2} or as {Name:x Count:2}.
struct Record {
  std::string Name;
  int Count = 0;
  void FormatTo(std::string& out, bool with_names) const {
    out += '{';
    if (with_names) out += "Name:";
    out += Name;
    out += ' ';
    if (with_names) out += "Count:";
    AppendValue(out, Count, false);
    out += '}';
  }
};

// Under %s, a type with a String method prints that method's result.
struct Texty {
  std::string String() const { return "texty"; }
};

TEST(Sprintf, Verbs) {
  using namespace std::chrono_literals;
  std::optional<Texty> none;
  const char* null_text = nullptr;
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // Mismatches appear inline instead of failing: a missing argument gives %!d(MISSING), a surplus
  // one gives %!(EXTRA x), and a lone trailing % gives %!(NOVERB). Durations use the largest unit
  // that fits, so 1500ms prints 1.5s and 90s prints 1m30s.
  const Case cases[] = {
      {"plain text", Sprintf("no verbs\n"), "no verbs\n"},
      {"%v of text and int", Sprintf("%v=%v", "a", 5), "a=5"},
      {"%s of a Stringer", Sprintf("err: %s", Texty{}), "err: texty"},
      {"%d of negative and unsigned", Sprintf("%d %d", -7, 18446744073709551615ULL),
       "-7 18446744073709551615"},
      {"%v of absent", Sprintf("%v", none), "<nil>"},
      {"%v of null text", Sprintf("%v", null_text), "<nil>"},
      {"%v of bool", Sprintf("%v/%v", true, false), "true/false"},
      {"%v of a record", Sprintf("%v", Record{"x", 2}), "{x 2}"},
      {"%+v of a record", Sprintf("%+v", Record{"x", 2}), "{Name:x Count:2}"},
      {"%%", Sprintf("100%% of %d", 3), "100% of 3"},
      {"%q", Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {"missing argument", Sprintf("%v and %d", 1), "1 and %!d(MISSING)"},
      {"extra argument", Sprintf("%v", 1, "x"), "1%!(EXTRA x)"},
      {"vector", Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {"double", Sprintf("%v %v", 1.5, 2.0), "1.5 2"},
      {"durations", Sprintf("%v %v %v %v", 1500ns, 2ms, 1500ms, 90s), "1.5µs 2ms 1.5s 1m30s"},
      {"trailing percent", Sprintf("50%"), "50%!(NOVERB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(AppendList, SpacesBetweenArguments) {
  std::string out;
  const int five = 5;
  const Arg args[] = {Arg("A"), Arg(five)};
  AppendList(out, args, 2);
  EXPECT_EQ(out, "[A 5]");
  out.clear();
  // A null array with a count of zero still produces the brackets.
  AppendList(out, nullptr, 0);
  EXPECT_EQ(out, "[]");
}

}  // namespace
}  // namespace agg::strfmt
