/*
 * Pins how error chains are classified by source and how they map to HTTP and request statuses.
 * The builders nest the way an outgoing call fails: a syscall error goes inside a dial error,
 * which goes inside a URL error, so get(dial(syscall(ECONNREFUSED))) puts the errno two levels
 * down. The tests hand such chains to the predicates and mappings, which must look through the
 * wrappers to answer. The tests share no state, so their order does not matter.
 */
#include "errsource/errsource.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace cv::errsource {
namespace {

// The operation text is fixed, so two cases built here differ only in their errno.
Error syscall(int number) {
  return MakeError<SyscallError>(number, std::string("connect"));
}
// The cause goes in as a one-element list, which keeps the chain single-cause; StatusFromError
// stops guessing where a list holds several.
Error dial(Error cause) {
  return MakeError<NetError>(std::string("dial"), std::string("tcp"), std::string("127.0.0.1:1"),
                             std::vector<Error>{std::move(cause)}, false);
}
// Takes any cause, not just a dial error: the "eof in url" case puts Eof() directly inside.
Error get(Error cause) {
  return MakeError<UrlError>(std::string("Get"), std::string("http://g/render"),
                             std::vector<Error>{std::move(cause)});
}

// Which chains count as the far side's fault, for calls in general and for outgoing HTTP.
TEST(Classification, DownstreamRules) {
  // In each row a true downstream goes with a true downstream_http. The HTTP answer is the wider
  // one: it also takes in connection, host lookup, certificate and EOF failures.
  struct Case {
    const char* name;
    Error err;
    bool downstream;
    bool downstream_http;
    bool cancelled;
  };
  // Neighbouring rows differ in little, to fix the boundary: under the same dial, ECONNRESET
  // counts for HTTP but EACCES does not; Eof() counts only once wrapped; gRPC code 1 is a
  // cancellation and code 2 is not.
  const Case cases[] = {
      {"plain", NewError("boom"), false, false, false},
      {"marked downstream", DownstreamError(NewError("boom")), true, true, false},
      {"marked plugin", PluginError(NewError("boom")), false, false, false},
      {"wrapped marker", Wrap("query: ", DownstreamError(NewError("x"))), true, true, false},
      {"joined marker", Join({NewError("a"), DownstreamError(NewError("b"))}), true, true, false},
      {"canceled", Wrap("render: ", Canceled()), true, true, true},
      {"grpc cancelled", MakeError<GrpcStatusError>(1, std::string("gone"), std::string()), true,
       true, true},
      {"grpc unknown", MakeError<GrpcStatusError>(2, std::string("x"), std::string()), false, false,
       false},
      {"deadline", Wrap("q: ", DeadlineExceeded()), true, true, false},
      {"io timeout", get(dial(IoTimeout())), true, true, false},
      {"refused", get(dial(syscall(ECONNREFUSED))), false, true, false},
      {"reset", dial(syscall(ECONNRESET)), false, true, false},
      {"unreachable", dial(syscall(ENETUNREACH)), false, true, false},
      {"access denied", dial(syscall(EACCES)), false, false, false},
      {"no such host",
       get(MakeError<DnsError>(std::string("g"), std::string("no such host"), true, false)), false,
       true, false},
      {"dns temporary",
       MakeError<DnsError>(std::string("g"), std::string("try again"), false, false), false, false,
       false},
      {"bad certificate",
       get(MakeError<TlsVerifyError>(TlsVerifyError::Reason::UnknownAuthority,
                                     std::string("x509"))),
       false, true, false},
      {"eof on dial", get(dial(Eof())), false, true, false},
      {"eof in url", get(Eof()), false, true, false},
      {"bare eof", Eof(), false, false, false},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, and the streamed name tells
  // which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(IsDownstreamError(c.err), c.downstream) << c.name;
    EXPECT_EQ(IsDownstreamHTTPError(c.err), c.downstream_http) << c.name;
    EXPECT_EQ(IsCancelledError(c.err), c.cancelled) << c.name;
  }
}

TEST(ErrorWithSource, KeepsTextAndMatchesBySource) {
  // The marker sits below the prefix and adds no text of its own, so the message is just "query A:
  // " plus "refused".
  const Error e = Wrap("query A: ", DownstreamError(NewError("refused")));
  EXPECT_EQ(e.Text(), "query A: refused");
  EXPECT_TRUE(Is(e, DownstreamMarker()));
  EXPECT_FALSE(Is(e, PluginMarker()));
  // This must be an ASSERT, because the next check dereferences the pointer.
  ASSERT_NE(SourceOf(e), nullptr);
  EXPECT_EQ(SourceOf(e)->String(), "downstream");
  EXPECT_TRUE(IsPluginError(PluginError(NewError("x"))));
  // An unmarked error yields null, not a default source.
  EXPECT_EQ(SourceOf(NewError("x")), nullptr);
}

TEST(Source, ValidityAndText) {
  EXPECT_TRUE(Source("plugin").IsValid());
  EXPECT_TRUE(Source("downstream").IsValid());
  // Matching is case-sensitive, so "Downstream" is not valid. An invalid source still prints as
  // "plugin", so the text alone cannot show validity.
  for (const char* odd : {"", "Downstream", "other"}) {
    EXPECT_FALSE(Source(odd).IsValid()) << odd;
    EXPECT_EQ(Source(odd).String(), "plugin") << odd;
  }
}

TEST(ErrorSourceFromHTTPStatus, PluginCodesAndTheRest) {
  for (int code : {405, 406, 412, 413, 414, 416, 417, 426, 431, 501})
    EXPECT_EQ(ErrorSourceFromHTTPStatus(code), Source::Plugin()) << code;
  // Success codes get no special treatment: 200 maps to downstream just as 502 does.
  for (int code : {200, 400, 401, 404, 500, 502, 503, 504})
    EXPECT_EQ(ErrorSourceFromHTTPStatus(code), Source::Downstream()) << code;
}

TEST(StatusFromError, GuessesThroughSingleCauses) {
  // A timeout gives 504, a permission errno 401, a refused or reset connection 502, and anything
  // else here 500. For get(dial(IoTimeout())) the walk passes two wrappers before it finds the
  // timeout.
  const std::pair<Error, int> cases[] = {
      {NewError("plain"), 500},
      {Wrap("q: ", DeadlineExceeded()), 504},
      {get(dial(IoTimeout())), 504},
      {Wrap("open: ", syscall(EACCES)), 401},
      {Wrap("x: ", syscall(EPERM)), 401},
      {get(dial(syscall(ECONNRESET))), 502},
      {Wrap("q: ", syscall(ECONNREFUSED)), 502},
      // Several causes end the walk: nothing is guessed from inside a joined error.
      {Join({NewError("a"), Wrap("b: ", DeadlineExceeded())}), 500},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(StatusFromError(err), want) << err.Text();
}

TEST(StatusText, KnownAndUnknownCodes) {
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(200), "OK");
  // A code without a known text falls back to the text of 500.
  EXPECT_EQ(StatusText(299), "Internal Server Error");
  // Both ends of the range are inclusive.
  EXPECT_TRUE(IsValidStatus(100));
  EXPECT_TRUE(IsValidStatus(599));
  EXPECT_FALSE(IsValidStatus(99));
  EXPECT_FALSE(IsValidStatus(600));
}

TEST(RequestStatus, FromError) {
  // The error is passed by pointer, and null means there was none.
  EXPECT_EQ(RequestStatusFromError(nullptr), RequestStatus::Ok);
  // Named variables are needed because their addresses are taken below.
  const Error cancelled = Wrap("x: ", Canceled());
  const Error failed = NewError("boom");
  EXPECT_EQ(RequestStatusFromError(&cancelled), RequestStatus::Cancelled);
  EXPECT_EQ(RequestStatusFromError(&failed), RequestStatus::Error);
  EXPECT_EQ(RequestStatusText(RequestStatus::Cancelled), "cancelled");
}

}  // namespace
}  // namespace cv::errsource
