#pragma once

// Coded errors: the shared error vocabulary of the service.
//
// An ErrorT is an immutable value. A coded error carries a catalogue code (ErrorCodeT), a
// message written by the code that raised it, and the errors that caused it. A plain error
// carries only a text (and, optionally, an HTTP status it stands for). Copies are cheap (one
// shared, immutable representation) and safe to share between threads.
//
// Text form of a coded error: "<code>: <message>" followed by ", <causes>" when the causes'
// texts, run together without separator, are not empty.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/format.h"

namespace agg::ctserr {

// A code of the catalogue. Codes compare as exact, case-sensitive texts. The text must outlive
// the code: the catalogue's codes are string literals.
class ErrorCodeT {
 public:
  constexpr ErrorCodeT() = default;
  constexpr explicit ErrorCodeT(std::string_view text) : text_(text) {}

  constexpr std::string_view String() const { return text_; }
  // The HTTP status that belongs to the code; 500 for codes without a status of their own.
  int GetHTTPError() const;

  friend constexpr bool operator==(ErrorCodeT a, ErrorCodeT b) { return a.text_ == b.text_; }

 private:
  std::string_view text_;
};

#define AGG_ERROR_CODE(code, message) inline constexpr ErrorCodeT code{#code};
#include "ctserr/codes.inc"
#undef AGG_ERROR_CODE
// Codes with an HTTP status but no catalogue row.
inline constexpr ErrorCodeT ErrTokenInvalidOrExpired{"ErrTokenInvalidOrExpired"};
inline constexpr ErrorCodeT ErrS3ConnectionFailed{"ErrS3ConnectionFailed"};
inline constexpr ErrorCodeT ErrObjectCorrupted{"ErrObjectCorrupted"};

// Number of rows of the catalogue.
inline constexpr std::size_t kCatalogueSize = 105;

// The catalogue message of `code`, or nullopt when the catalogue has no row for it.
std::optional<std::string_view> CatalogueMessage(ErrorCodeT code);

// The REST error body: three text members, always present.
struct RestErrorT {
  std::string code;
  std::string message;
  std::string detail;

  // {"code":...,"message":...,"detail":...}
  std::string ToJSON() const;
};

class ErrorT {
 public:
  // A plain (uncoded) error with the given text.
  static ErrorT Plain(std::string text);
  // A plain error that stands for an unsuccessful HTTP answer with `status`.
  static ErrorT WithStatus(std::string text, int status);

  // True for errors made by New(); false for plain errors.
  bool IsCoded() const { return rep_->coded; }
  ErrorCodeT Code() const { return rep_->code; }
  const std::string& Message() const { return rep_->message; }
  const std::vector<ErrorT>& Causes() const { return *rep_->causes; }
  // The HTTP status a plain error was made with (WithStatus), else 0.
  int Status() const { return rep_->status; }

  // The text form (see the top of this file); for a plain error, its text.
  std::string String() const;
  std::string Error() const { return String(); }

  // A new coded error whose message is the filled format, " <-> " and the old message. The
  // receiver is unchanged; code and causes are shared.
  template <typename... Args>
  ErrorT AppendMessage(std::string_view format, const Args&... args) const {
    return WithMessage(strfmt::Sprintf(format, args...) + " <-> " + Message());
  }

  // Fills `body`: the code, its catalogue message (or "Unknown internal error occurred") and
  // the detail: the message, followed by ", " and the causes' texts when they are not empty.
  void PopulateRestError(RestErrorT& body) const;

 private:
  friend ErrorT New(ErrorCodeT code, std::string message);
  friend ErrorT New(ErrorCodeT code, std::string message, ErrorT cause);

  struct Rep {
    bool coded = false;
    ErrorCodeT code;
    std::string message;
    int status = 0;
    std::shared_ptr<const std::vector<ErrorT>> causes;
  };
  explicit ErrorT(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  ErrorT WithMessage(std::string message) const;
  std::string JoinedCauses() const;

  std::shared_ptr<const Rep> rep_;
};

// A coded error without a cause.
ErrorT New(ErrorCodeT code, std::string message);
// A coded error caused by `cause`.
ErrorT New(ErrorCodeT code, std::string message, ErrorT cause);
// A coded error caused by `cause` when present.
inline ErrorT New(ErrorCodeT code, std::string message, std::optional<ErrorT> cause) {
  return cause ? New(code, std::move(message), std::move(*cause)) : New(code, std::move(message));
}

}  // namespace agg::ctserr
