/*
 * Tests the coded error type: its text forms with and without causes, the message chain that
 * AppendMessage builds, and the REST error body with its JSON. It also covers the mapping from
 * codes to HTTP statuses, the code catalogue, and how the Result wrapper holds either a value or
 * an error.
 */
#include "ctserr/error.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <set>
#include <string>

#include "ctserr/result.h"

namespace agg::ctserr {
namespace {

TEST(ErrorT, TextForms) {
  struct Case {
    const char* name;
    ErrorT err;
    std::string want_text;
    std::string want_detail;
  };
  // String and Error both give "Code: message", followed by a comma and the cause's text. A cause
  // with empty text is left out. The detail field is the same text without the code prefix, and a
  // plain error has no code, so every form is just its text.
  const Case cases[] = {
      {"no cause", New(ErrInvalidInput, "Invalid Kafka details"),
       "ErrInvalidInput: Invalid Kafka details", "Invalid Kafka details"},
      {"one cause", New(ErrInvalidInput, "Invalid Kafka details", ErrorT::Plain("abc")),
       "ErrInvalidInput: Invalid Kafka details, abc", "Invalid Kafka details, abc"},
      {"empty cause counts as none", New(ErrESInitFailed, "m", ErrorT::Plain("")),
       "ErrESInitFailed: m", "m"},
      {"coded cause", New(ErrESUpdateFailed, "outer", New(ErrESAccessFailed, "inner")),
       "ErrESUpdateFailed: outer, ErrESAccessFailed: inner", "outer, ErrESAccessFailed: inner"},
      {"absent optional cause", New(ErrUnknown, "m", std::optional<ErrorT>()), "ErrUnknown: m",
       "m"},
      {"plain error", ErrorT::Plain("just text"), "just text", "just text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.String(), c.want_text);
    EXPECT_EQ(c.err.Error(), c.want_text);
    RestErrorT body;
    c.err.PopulateRestError(body);
    EXPECT_EQ(body.detail, c.want_detail);
  }
}

TEST(ErrorT, TwoCausesRunTogether) {
  // Causes come from a shared list: build one with two entries through AppendMessage's
  // sharing, by nesting New on a copy.
  ErrorT a = ErrorT::Plain("a");
  ErrorT b = ErrorT::Plain("b");
  ErrorT inner = New(ErrUnknown, "m", a);
  // Two causes: the text form runs their texts together.
  ErrorT two = New(ErrUnknown, "m", New(ErrUnknown, "x", b));
  EXPECT_EQ(inner.String(), "ErrUnknown: m, a");
  EXPECT_EQ(two.String(), "ErrUnknown: m, ErrUnknown: x, b");
}

TEST(ErrorT, AppendMessageChainsNewestFirstAndLeavesReceiver) {
  ErrorT base = New(ErrESUpdateFailed, "m", ErrorT::Plain("cause"));
  // AppendMessage returns a new error with the new text in front, joined by " <-> ", and leaves
  // the receiver unchanged. The code is kept, and the last check shows the cause list is shared by
  // address, not copied.
  ErrorT once = base.AppendMessage("x");
  ErrorT twice = once.AppendMessage("y %d%%", 5);
  EXPECT_EQ(base.Message(), "m");
  EXPECT_EQ(once.Message(), "x <-> m");
  EXPECT_EQ(twice.Message(), "y 5% <-> x <-> m");
  EXPECT_EQ(twice.Code(), ErrESUpdateFailed);
  EXPECT_EQ(twice.String(), "ErrESUpdateFailed: y 5% <-> x <-> m, cause");
  EXPECT_EQ(&twice.Causes(), &base.Causes());
}

TEST(ErrorT, RestBody) {
  struct Case {
    ErrorCodeT code;
    std::string want_message;
  };
  // Codes with a catalogue entry get that message. ErrTokenInvalidOrExpired has no entry and gets
  // a generic internal message. ErrUndefined and ErrUnknown both get the unknown-error message.
  const Case cases[] = {
      {ErrTokenExpired, "Token is invalid or expired"},
      {ErrTokenInvalidOrExpired, "Unknown internal error occurred"},
      {ErrUndefined, "An unknown error occurred"},
      {ErrUnknown, "An unknown error occurred"},
      {ErrMarshallingFailed, "An error occured while marshalling the data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code.String()));
    RestErrorT body;
    New(c.code, "detail \"quoted\"\n").PopulateRestError(body);
    EXPECT_EQ(body.code, c.code.String());
    EXPECT_EQ(body.message, c.want_message);
    // Parsing the JSON back checks that the quote and line feed in detail were escaped, since the
    // round trip restores them exactly.
    rapidjson::Document doc;
    doc.Parse(body.ToJSON().c_str());
    ASSERT_FALSE(doc.HasParseError());
    EXPECT_EQ(std::string(doc["code"].GetString()), body.code);
    EXPECT_EQ(std::string(doc["message"].GetString()), body.message);
    EXPECT_EQ(std::string(doc["detail"].GetString()), "detail \"quoted\"\n");
  }
}

TEST(ErrorCodeT, HttpStatuses) {
  struct Case {
    ErrorCodeT code;
    int want;
  };
  // The status is chosen by the exact code text. Any code not listed falls to 500, including a
  // known name written in a different letter case.
  const Case cases[] = {
      {ErrAccessDenied, 401},
      {ErrTokenInvalidOrExpired, 401},
      {ErrInvalidDN, 403},
      {ErrInvalidUser, 403},
      {ErrInputError, 400},
      {ErrInvalidInput, 400},
      {ErrInvalidInputFormat, 400},
      {ErrInvalidRoleType, 400},
      {ErrMarshallingFailed, 400},
      {ErrUnmarshallingFailed, 400},
      {ErrDBAccessFailed, 429},
      {ErrDBUpdateFailed, 429},
      {ErrS3ConnectionFailed, 429},
      {ErrObjectCorrupted, 503},
      {ErrTokenExpired, 500},
      {ErrESInitFailed, 500},
      {ErrorCodeT("erraccessdenied"), 500},  // letter case matters
      {ErrorCodeT("ErrNotInAnyTable"), 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code.String()));
    EXPECT_EQ(c.code.GetHTTPError(), c.want);
  }
}

TEST(Catalogue, HasEveryCodeOnceWithAMessage) {
  std::set<std::string_view> seen;
// Expanding every catalogue entry here checks that each name is inserted only once and that its
// message matches CatalogueMessage and is not empty. The number of distinct names must then equal
// kCatalogueSize.
#define AGG_ERROR_CODE(code, message)                           \
  EXPECT_TRUE(seen.insert(#code).second) << #code;              \
  EXPECT_EQ(CatalogueMessage(code), std::string_view(message)); \
  EXPECT_FALSE(std::string_view(message).empty());
#include "ctserr/codes.inc"
#undef AGG_ERROR_CODE
  EXPECT_EQ(seen.size(), kCatalogueSize);
  // Codes absent from the catalogue have no message, including a lowercase spelling of a listed
  // code.
  EXPECT_FALSE(CatalogueMessage(ErrTokenInvalidOrExpired).has_value());
  EXPECT_FALSE(CatalogueMessage(ErrorCodeT("errunknown")).has_value());
}

TEST(Result, ValueOrError) {
  Result<int> good = 5;
  Result<int> bad = New(ErrUnknown, "no");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().String(), "ErrUnknown: no");
  Result<void> none = Ok();
  EXPECT_TRUE(none);
  // An ok Result formats its empty error as <nil>, and a failed one formats as the error's text.
  EXPECT_EQ(strfmt::Sprintf("%v", none.error_or_none()), "<nil>");
  Result<void> failed = ErrorT::Plain("boom");
  EXPECT_EQ(strfmt::Sprintf("%v", failed.error_or_none()), "boom");
}

}  // namespace
}  // namespace agg::ctserr
