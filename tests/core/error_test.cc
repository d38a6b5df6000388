/*
 * Checks the error values: the text each kind prints, how Is and As search a tree of causes, when
 * an error counts as a timeout, and the test matchers built on these. The three helpers nest the
 * way a failed HTTP call does, with a system call error inside a network error inside a URL error.
 * The tests combine them with wraps and joins to get chains of known shape.
 */
#include "core/error.h"

#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.h"

namespace cv {
namespace {

using test::FailsWith;
using test::FailsWithKind;
using test::Succeeds;
using ::testing::HasSubstr;

Error refused() {
  return MakeError<SyscallError>(ECONNREFUSED, std::string("connect"));
}
// The timeout flag marks the network error itself as timed out. Without it the answer comes from
// the cause, as TimeoutFollowsTheCause checks.
Error dial(Error cause, bool timeout = false) {
  return MakeError<NetError>(std::string("dial"), std::string("tcp"), std::string("127.0.0.1:1"),
                             std::vector<Error>{std::move(cause)}, timeout);
}
Error get(std::string url, Error cause) {
  return MakeError<UrlError>(std::string("Get"), std::move(url),
                             std::vector<Error>{std::move(cause)});
}

TEST(ErrorText, KindsPrintAsTheHostPrintsThem) {
  // Text is put together from the outside in, and empty parts drop out together with their
  // separators: a NetError with only "read" prints "read: EOF". A URL is printed quoted, so quotes
  // inside it come out escaped. WrapWithText prints just the text it was given, though the cause
  // stays reachable.
  const std::pair<Error, std::string> cases[] = {
      {dial(refused()), "dial tcp 127.0.0.1:1: connect: connection refused"},
      {MakeError<SyscallError>(ECONNRESET), "connection reset by peer"},
      {MakeError<SyscallError>(EIO, std::string("read")), "read: input/output error"},
      {MakeError<NetError>(std::string("read"), std::string(), std::string(),
                           std::vector<Error>{Eof()}),
       "read: EOF"},
      {MakeError<DnsError>(std::string("graphite"), std::string("no such host"), true),
       "lookup graphite: no such host"},
      {get("http://g/render?q=\"a\"", dial(refused())),
       "Get \"http://g/render?q=\\\"a\\\"\": dial tcp 127.0.0.1:1: connect: connection refused"},
      {MakeError<GrpcStatusError>(14, std::string("down"), std::string()),
       "rpc error: code = Unavailable desc = down"},
      {MakeError<GrpcStatusError>(99, std::string("odd"), std::string()),
       "rpc error: code = Code(99) desc = odd"},
      {Canceled(), "context canceled"},
      {DeadlineExceeded(), "context deadline exceeded"},
      {IoTimeout(), "i/o timeout"},
      {UnexpectedEof(), "unexpected EOF"},
      {Wrap("render: ", Eof()), "render: EOF"},
      {WrapWithText("a (EOF) b", {Eof()}), "a (EOF) b"},
      {Join({NewError("first"), Wrap("second: ", Canceled())}), "first\nsecond: context canceled"},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(err.Text(), want);
}

// Is and As search every branch, depth first in cause order, through wraps and joins.
TEST(ErrorChain, IsAndAsWalkJoinsDepthFirst) {
  const Error inner_net = dial(refused());
  const Error outer_net = dial(IoTimeout());
  // Join has three branches: the refused connection under a wrap and a URL error, the timed-out
  // dial, and the cancel under its own text.
  const Error chain = Wrap("query: ", Join({Wrap("a: ", get("http://g", inner_net)), outer_net,
                                            WrapWithText("late", {Canceled()})}));

  EXPECT_TRUE(Is(chain, Canceled()));
  EXPECT_TRUE(Is(chain, IoTimeout()));
  // IoTimeout is in the chain and both are timeouts, yet they stay different errors for Is.
  EXPECT_FALSE(Is(chain, DeadlineExceeded()));
  // Both network errors would fit. inner_net lies deeper but in the first branch, so finding it
  // proves that a branch is searched to its end before the next; going level by level would give
  // outer_net.
  EXPECT_EQ(As<NetError>(chain), inner_net.get());
  EXPECT_NE(As<UrlError>(chain), nullptr);
  EXPECT_EQ(As<DnsError>(chain), nullptr);

  // Identity, not text: a look-alike is a different error.
  EXPECT_FALSE(Is(Wrap("x: ", NewError("boom")), NewError("boom")));
  // An errno matches by value wherever it sits.
  EXPECT_TRUE(Is(chain, MakeError<SyscallError>(ECONNREFUSED)));
  EXPECT_FALSE(Is(chain, MakeError<SyscallError>(ECONNRESET)));
}

TEST(ErrorChain, TimeoutFollowsTheCause) {
  const std::pair<Error, bool> cases[] = {
      {DeadlineExceeded(), true},
      {IoTimeout(), true},
      {Canceled(), false},
      {dial(refused()), false},
      {dial(refused(), true), true},
      {dial(IoTimeout()), true},
      {get("http://g", dial(IoTimeout())), true},
      {get("http://g", dial(refused())), false},
      {MakeError<SyscallError>(ETIMEDOUT), true},
  };
  // Kind() is asked on the outermost error only, so a true for the URL error shows the answer
  // being passed up through two layers.
  for (const auto& [err, want] : cases) EXPECT_EQ(err.Kind().Timeout(), want) << err.Text();
}

TEST(Matchers, NameTheTextOrKind) {
  const Result<int> ok = 7;
  const Result<int> failed = Unexpected(get("http://g", dial(refused())));
  EXPECT_THAT(ok, Succeeds());
  EXPECT_THAT(ok, Succeeds(7));
  EXPECT_THAT(ok, ::testing::Not(Succeeds(8)));
  EXPECT_THAT(failed, ::testing::Not(Succeeds()));
  EXPECT_THAT(failed, FailsWith(HasSubstr("connection refused")));
  // A plain string has to equal the whole text, and here the text also holds the URL and the dial
  // part. Only a matcher such as HasSubstr accepts a piece of it.
  EXPECT_THAT(failed, ::testing::Not(FailsWith("connection refused")));
  // The NetError lies below the UrlError, so the kind is looked for along the chain and not just
  // at the top.
  EXPECT_THAT(failed, FailsWithKind<NetError>());
  EXPECT_THAT(failed, ::testing::Not(FailsWithKind<DnsError>()));
  // A status without an error must simply not match, since it has no error to search.
  EXPECT_THAT(Status(Ok()), ::testing::Not(FailsWithKind<NetError>()));
}

}  // namespace
}  // namespace cv
