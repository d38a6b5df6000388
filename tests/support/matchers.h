// gMock matchers of Result<T> and Status, in namespace cv::test. There is deliberately no
// "fails somehow" matcher: a test names the text or the kind of the error it expects.
//
//   EXPECT_THAT(Parse("1s"), Succeeds(1s));
//   EXPECT_THAT(Parse("x"), FailsWith("invalid duration \"x\""));
//   EXPECT_THAT(Dial(ctx), FailsWith(HasSubstr("connection refused")));
//   EXPECT_THAT(Dial(ctx), FailsWithKind<cv::NetError>());
#pragma once

#include <ostream>
#include <string>

#include <gmock/gmock.h>

#include "core/error.h"
#include "core/strings.h"

namespace cv {
// Shown by gtest wherever an Error is printed, instead of its bytes.
inline void PrintTo(const Error& err, std::ostream* os) {
  *os << "error " << Quote(err.Text());
}
}  // namespace cv

namespace cv::test {

MATCHER(Succeeds, negation ? "fails" : "succeeds") {
  if (arg.has_value()) return true;
  *result_listener << "which failed with " << Quote(arg.error().Text());
  return false;
}

// `value` is a value to compare with or a matcher of the value.
MATCHER_P(Succeeds, value,
          std::string(negation ? "does not succeed with " : "succeeds with ") +
              ::testing::PrintToString(value)) {
  if (!arg.has_value()) {
    *result_listener << "which failed with " << Quote(arg.error().Text());
    return false;
  }
  return ::testing::ExplainMatchResult(value, *arg, result_listener);
}

// `text` is the exact error text or a matcher of it.
MATCHER_P(FailsWith, text,
          "fails with a text that " + ::testing::DescribeMatcher<std::string>(text, negation)) {
  if (arg.has_value()) {
    *result_listener << "which succeeded";
    return false;
  }
  const std::string got = arg.error().Text();
  *result_listener << "whose error text is " << Quote(got);
  return ::testing::ExplainMatchResult(text, got, result_listener);
}

template <class Kind>
class FailsWithKindMatcher {
 public:
  template <class R>
  bool MatchAndExplain(const R& result, ::testing::MatchResultListener* listener) const {
    if (result.has_value()) {
      *listener << "which succeeded";
      return false;
    }
    if (As<Kind>(result.error()) != nullptr) return true;
    *listener << "whose chain holds no such kind; text " << Quote(result.error().Text());
    return false;
  }
  void DescribeTo(std::ostream* os) const {
    *os << "fails with an error of kind " << ::testing::internal::GetTypeName<Kind>();
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "does not fail with an error of kind " << ::testing::internal::GetTypeName<Kind>();
  }
};

// Matches a failure whose chain (searched as As<Kind> does) holds a node of that kind.
template <class Kind>
::testing::PolymorphicMatcher<FailsWithKindMatcher<Kind>> FailsWithKind() {
  return ::testing::MakePolymorphicMatcher(FailsWithKindMatcher<Kind>());
}

}  // namespace cv::test
