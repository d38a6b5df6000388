// The service adapters behind an in-process gRPC server, called as the host calls them.
#include "backend/services.h"

#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "backend/call_context.h"
#include "backend/convert.h"
#include "backend/error_source.h"
#include "backend/stream_sender.h"
#include "data/field.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "support/matchers.h"

namespace cv::backend {
namespace {

using test::FailsWith;
using test::Succeeds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A handler whose answers each test sets.
struct Scripted final : Handler {
  // The defaults succeed with empty answers, so a test replaces just the behaviour it looks at.
  // gRPC runs these functions on a server thread, so a test should read what they record after the
  // call has ended.
  std::function<Result<QueryDataResponse>()> query_data = [] {
    return QueryDataResponse{};
  };
  std::function<Status(ChunkedDataWriter&)> chunked = [](ChunkedDataWriter&) {
    return Ok();
  };
  std::function<Status(StreamSender&)> run_stream = [](StreamSender&) {
    return Ok();
  };
  std::vector<std::string> converted;  // ConvertObjects saw these objects' bytes

  Result<QueryDataResponse> QueryData(const Context&, const QueryDataRequest&) override {
    return query_data();
  }
  Status QueryChunkedData(const Context&, const QueryChunkedDataRequest&,
                          ChunkedDataWriter& w) override {
    return chunked(w);
  }
  Result<CheckHealthResult> CheckHealth(const Context&, const CheckHealthRequest&) override {
    return CheckHealthResult{};
  }
  Status CallResource(const Context&, const CallResourceRequest&,
                      CallResourceResponseSender&) override {
    return Ok();
  }
  Result<CollectMetricsResult> CollectMetrics(const Context&,
                                              const CollectMetricsRequest&) override {
    return CollectMetricsResult{};
  }
  Result<SubscribeStreamResponse> SubscribeStream(const Context&,
                                                  const SubscribeStreamRequest&) override {
    // No initial data: on the wire this reads back as an empty `data` field.
    return SubscribeStreamResponse{kStreamStatusOK, std::nullopt};
  }
  Result<PublishStreamResponse> PublishStream(const Context&,
                                              const PublishStreamRequest&) override {
    return PublishStreamResponse{kStreamStatusPermissionDenied, "{}"};
  }
  Status RunStream(const Context&, const RunStreamRequest&, StreamSender& s) override {
    return run_stream(s);
  }
  Result<ValidationResponse> ValidateAdmission(const Context&, const AdmissionRequest& r) override {
    if (r.Kind.Kind.empty()) {
      return ValidationResponse{
          false, StatusResult{"Failure", "kind missing", "BadRequest", 400}, {}};
    }
    return ValidationResponse{true, std::nullopt, {"looks odd"}};
  }
  Result<MutationResponse> MutateAdmission(const Context&, const AdmissionRequest& r) override {
    return MutationResponse{true, std::nullopt, {}, r.ObjectBytes + "!"};
  }
  Result<ConversionResponse> ConvertObjects(const Context&, const ConversionRequest& r) override {
    for (const RawObject& o : r.Objects) converted.push_back(o.Raw);
    // Echoes the request's UID, which the conversion test uses to tell this route from the query
    // conversion.
    return ConversionResponse{r.UID, std::nullopt, r.Objects};
  }
};

// Yields one output per query, not per incoming object, so an object with two queries comes back
// as two.
struct QueryConverter final : QueryConversionHandler {
  Result<QueryConversionResponse> ConvertQueryDataRequest(const Context&,
                                                          const QueryDataRequest& r) override {
    QueryConversionResponse out;
    for (const DataQuery& q : r.Queries) out.Queries.push_back("{\"refId\":\"" + q.RefID + "\"}");
    return out;
  }
};

class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = std::make_unique<DataService>(handler_, handler_);
    stream_ = std::make_unique<StreamService>(handler_);
    admission_ = std::make_unique<AdmissionService>(handler_);
    conversion_ = std::make_unique<ConversionService>(handler_, std::make_shared<QueryConverter>());
    grpc::ServerBuilder builder;
    for (grpc::Service* s : std::initializer_list<grpc::Service*>{
             data_.get(), stream_.get(), admission_.get(), conversion_.get()}) {
      builder.RegisterService(s);
    }
    // No listening port is added; the in-process channel reaches the server directly.
    server_ = builder.BuildAndStart();
    channel_ = server_->InProcessChannel(grpc::ChannelArguments());
  }
  // Shutdown waits for running calls to end, so the services and the handler are still there while
  // they finish.
  void TearDown() override { server_->Shutdown(); }

  // Members are destroyed in reverse order, so the server goes before the services registered with
  // it, as gRPC requires them to outlive it. Keep the services declared above `server_`.
  std::shared_ptr<Scripted> handler_ = std::make_shared<Scripted>();
  std::unique_ptr<DataService> data_;
  std::unique_ptr<StreamService> stream_;
  std::unique_ptr<AdmissionService> admission_;
  std::unique_ptr<ConversionService> conversion_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// gRPC carries rich errors as a serialised google.rpc.Status in the error details. This returns ""
// unless that holds exactly one detail and the detail is an ErrorInfo. An ErrorInfo without the
// "errorSource" key is not tolerated, as at() needs the key to exist.
std::string errorSourceDetail(const grpc::Status& st) {
  google::rpc::Status details;
  if (!details.ParseFromString(st.error_details()) || details.details_size() != 1) return "";
  google::rpc::ErrorInfo info;
  if (!details.details(0).UnpackTo(&info)) return "";
  return info.metadata().at("errorSource");
}

TEST_F(Services, QueryDataErrorsCarryTheirSource) {
  pluginv2::QueryDataRequest req;
  pluginv2::QueryDataResponse out;
  {
    handler_->query_data = [] {
      return Unexpected(errsource::DownstreamError(NewError("gone")));
    };
    // A ClientContext serves a single call, so each block makes a new one.
    grpc::ClientContext ctx;
    grpc::Status st = pluginv2::Data::NewStub(channel_)->QueryData(&ctx, req, &out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "gone");
    EXPECT_EQ(errorSourceDetail(st), "downstream");
  }
  {
    // An error with no source attached keeps its text but sends no details, so the caller can
    // distinguish it from one marked downstream.
    handler_->query_data = [] {
      return Unexpected(NewError("plain"));
    };
    grpc::ClientContext ctx;
    grpc::Status st = pluginv2::Data::NewStub(channel_)->QueryData(&ctx, req, &out);
    EXPECT_EQ(st.error_message(), "plain");
    EXPECT_TRUE(st.error_details().empty());
  }
  {
    // The return type is spelled out because a body that just throws would be deduced as void. The
    // exception must end as a status with the "panic triggered: " prefix rather than leave the
    // service method.
    handler_->query_data = []() -> Result<QueryDataResponse> {
      throw std::runtime_error("bug");
    };
    grpc::ClientContext ctx;
    grpc::Status st = pluginv2::Data::NewStub(channel_)->QueryData(&ctx, req, &out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "panic triggered: bug");
  }
}

// A strict reader (this client, as the host) refuses a whole message whose string fields are not
// UTF-8, and a status detail likewise: what leaves is repaired.
TEST_F(Services, TextsThatAreNotUtf8LeaveRepaired) {
  pluginv2::QueryDataRequest req;
  {
    handler_->query_data = []() -> Result<QueryDataResponse> {
      QueryDataResponse resp;
      // A lone 0xE9 byte is not valid UTF-8, and it comes back as U+FFFD. Here the text sits in a
      // message field; in the next block it is the status message, and the details must stay
      // readable beside it.
      resp.responses.emplace()["A"].error = NewError("caf\xe9");
      return resp;
    };
    pluginv2::QueryDataResponse out;
    grpc::ClientContext ctx;
    ASSERT_TRUE(pluginv2::Data::NewStub(channel_)->QueryData(&ctx, req, &out).ok());
    EXPECT_EQ(out.responses().at("A").error(), "caf\uFFFD");
  }
  {
    handler_->query_data = [] {
      return Unexpected(errsource::DownstreamError(NewError("caf\xe9")));
    };
    pluginv2::QueryDataResponse out;
    grpc::ClientContext ctx;
    grpc::Status st = pluginv2::Data::NewStub(channel_)->QueryData(&ctx, req, &out);
    EXPECT_EQ(st.error_message(), "caf\uFFFD");
    EXPECT_EQ(errorSourceDetail(st), "downstream");
  }
  // The text is 100001 bytes: 100000 letters and one bad byte. The client gets the first
  // kMaxWireErrorTextBytes letters and the original length; the bad byte lies past the cut.
  // Counting after the repair would give 100003, since U+FFFD takes three bytes.
  handler_->chunked = [&](ChunkedDataWriter& w) -> Status {
    return w.WriteError(Context::Background(), "B", 500,
                        NewError(std::string(100000, 'x') + "\xe9"));
  };
  grpc::ClientContext ctx;
  auto reader = pluginv2::Data::NewStub(channel_)->QueryChunkedData(
      &ctx, pluginv2::QueryChunkedDataRequest());
  pluginv2::QueryChunkedDataResponse m;
  ASSERT_TRUE(reader->Read(&m));
  EXPECT_EQ(m.error(), std::string(kMaxWireErrorTextBytes, 'x') + "... [cut, 100001 bytes in all]");
  EXPECT_TRUE(reader->Finish().ok());
}

// Verifies the chunked writer: JSON schema once per refID/frameID, Arrow always whole, errors as
// given, and the checks of the identifiers.
TEST_F(Services, ChunkedWriter) {
  for (auto format : {pluginv2::JSON, pluginv2::ARROW}) {
    std::vector<Status> writes;
    handler_->chunked = [&](ChunkedDataWriter& w) -> Status {
      data::Frame frame("f");
      // "X" is there to be overwritten: WriteFrame puts its own refID argument into the caller's
      // frame, which the check after the first write reads back as "A".
      frame.ref_id = "X";
      frame.fields.push_back(data::NewField<int64_t>("v", std::nullopt, {1, 2}));
      writes.push_back(w.WriteFrame(Context::Background(), "A", "f1", frame));
      EXPECT_EQ(frame.ref_id, "A");
      writes.push_back(w.WriteFrame(Context::Background(), "A", "f1", frame));
      writes.push_back(w.WriteFrame(Context::Background(), "A", "f2", frame));
      // The two calls with an empty identifier are refused without ending the stream, so six
      // writes produce four messages: f1, f1 again, f2 and the error.
      writes.push_back(w.WriteFrame(Context::Background(), "", "f1", frame));
      writes.push_back(w.WriteFrame(Context::Background(), "A", "", frame));
      writes.push_back(w.WriteError(Context::Background(), "B", 0, std::nullopt));
      // Returned after messages have gone out, so it reaches the client as the final status, and
      // the four messages still arrive.
      return Unexpected(errsource::DownstreamError(NewError("then it broke")));
    };
    pluginv2::QueryChunkedDataRequest req;
    req.set_format(format);
    grpc::ClientContext ctx;
    auto reader = pluginv2::Data::NewStub(channel_)->QueryChunkedData(&ctx, req);
    std::vector<pluginv2::QueryChunkedDataResponse> msgs;
    pluginv2::QueryChunkedDataResponse m;
    while (reader->Read(&m)) msgs.push_back(m);
    // Read has returned false by now, so the messages are drained before Finish. Once the status
    // is here the handler has returned, and `writes` can be read from this thread.
    grpc::Status st = reader->Finish();
    EXPECT_EQ(st.error_message(), "then it broke");
    EXPECT_EQ(errorSourceDetail(st), "downstream");
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_THAT(writes[3], FailsWith("missing refID identifier"));
    EXPECT_THAT(writes[4], FailsWith("missing frame identifier"));
    EXPECT_EQ(msgs[0].refid(), "A");
    EXPECT_EQ(msgs[0].status(), 200);
    if (format == pluginv2::JSON) {
      EXPECT_THAT(msgs[0].frame(), HasSubstr("\"schema\""));
      EXPECT_THAT(msgs[1].frame(), ::testing::Not(HasSubstr("\"schema\"")));
      EXPECT_THAT(msgs[1].frame(), HasSubstr("\"data\""));
      EXPECT_THAT(msgs[2].frame(), HasSubstr("\"schema\"")) << "a new frame id sends the schema";
    } else {
      // The same frame encodes to the same bytes both times; "ARROW1" is the magic that opens an
      // Arrow file.
      EXPECT_EQ(msgs[0].frame(), msgs[1].frame());
      EXPECT_EQ(msgs[1].frame().substr(0, 6), "ARROW1");
    }
    EXPECT_EQ(msgs[3].refid(), "B");
    // Status 0 and the missing error are passed on as given, while a frame message reports 200.
    EXPECT_EQ(msgs[3].status(), 0);
    EXPECT_EQ(msgs[3].error(), "");
    EXPECT_EQ(msgs[3].frame(), "");
  }
}

TEST_F(Services, Streams) {
  auto stub = pluginv2::Stream::NewStub(channel_);
  {
    grpc::ClientContext ctx;
    pluginv2::SubscribeStreamResponse out;
    ASSERT_TRUE(stub->SubscribeStream(&ctx, {}, &out).ok());
    EXPECT_EQ(out.data(), "");
  }
  {
    grpc::ClientContext ctx;
    pluginv2::PublishStreamResponse out;
    ASSERT_TRUE(stub->PublishStream(&ctx, {}, &out).ok());
    EXPECT_EQ(out.status(), pluginv2::PublishStreamResponse::PERMISSION_DENIED);
  }
  std::vector<Status> sends;
  handler_->run_stream = [&](StreamSender& s) {
    // SendJSON checks the text and refuses the cut-off object, while SendBytes sends the same
    // bytes unchecked. So three sends yield two packets, and the stream still ends with an OK
    // status.
    sends.push_back(s.SendJSON("{\"a\":"));
    sends.push_back(s.SendBytes("{\"a\":"));
    sends.push_back(s.SendJSON("{\"a\":1}"));
    return Ok();
  };
  grpc::ClientContext ctx;
  auto reader = stub->RunStream(&ctx, {});
  std::vector<std::string> packets;
  pluginv2::StreamPacket p;
  while (reader->Read(&p)) packets.push_back(p.data());
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_THAT(sends[0], FailsWith("invalid JSON data"));
  EXPECT_THAT(packets, ElementsAre("{\"a\":", "{\"a\":1}"));

  // Called directly, without a server. The null request means that a missing handler has to be
  // noticed before the request is touched.
  StreamService without(nullptr);
  grpc::ServerContext sc;
  pluginv2::SubscribeStreamResponse out;
  grpc::Status st = without.SubscribeStream(&sc, nullptr, &out);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "not implemented");
}

TEST_F(Services, Admission) {
  auto stub = pluginv2::AdmissionControl::NewStub(channel_);
  pluginv2::AdmissionRequest req;  // no kind on the wire
  grpc::ClientContext ctx;
  pluginv2::ValidationResponse out;
  ASSERT_TRUE(stub->ValidateAdmission(&ctx, req, &out).ok());
  EXPECT_FALSE(out.allowed());
  EXPECT_EQ(out.result().message(), "kind missing");
  EXPECT_EQ(out.result().code(), 400);

  req.mutable_kind()->set_kind("DataSourceInstanceSettings");
  req.set_object_bytes("obj");
  grpc::ClientContext ctx2;
  // Parsing a reply clears the message first, so the reused `out` holds nothing from the refusal
  // above, and has_result() speaks for this reply.
  ASSERT_TRUE(stub->ValidateAdmission(&ctx2, req, &out).ok());
  EXPECT_TRUE(out.allowed());
  EXPECT_FALSE(out.has_result());
  EXPECT_THAT(out.warnings(), ElementsAre("looks odd"));
  grpc::ClientContext ctx3;
  pluginv2::MutationResponse mut;
  ASSERT_TRUE(stub->MutateAdmission(&ctx3, req, &mut).ok());
  EXPECT_EQ(mut.object_bytes(), "obj!");
}

TEST_F(Services, ConversionTriesDataRequestsFirst) {
  auto stub = pluginv2::ResourceConversion::NewStub(channel_);
  pluginv2::ConversionRequest req;
  req.set_uid("u1");
  auto* o = req.add_objects();
  o->set_content_type("application/json");
  // One object holding two queries. It is taken as a data request and goes to QueryConverter,
  // whose two results become two objects; the first is checked to be application/json.
  o->set_raw(
      R"({"Queries":[{"RefID":"A","TimeRange":{"From":1,"To":2},"JSON":{"x":1}},{"RefID":"B"}]})");
  grpc::ClientContext ctx;
  pluginv2::ConversionResponse out;
  ASSERT_TRUE(stub->ConvertObjects(&ctx, req, &out).ok());
  ASSERT_EQ(out.objects_size(), 2);
  EXPECT_EQ(out.objects(0).raw(), "{\"refId\":\"A\"}");
  EXPECT_EQ(out.objects(0).content_type(), "application/json");
  // The request's uid "u1" is not echoed on this route, which separates it from the fallback
  // below.
  EXPECT_EQ(out.uid(), "");
  EXPECT_TRUE(handler_->converted.empty());

  // `o` still points into `req`, so this alters just the content type of the next request. The
  // body is the same as before; the type alone sends it to the fallback.
  o->set_content_type("application/yaml");
  grpc::ClientContext ctx2;
  ASSERT_TRUE(stub->ConvertObjects(&ctx2, req, &out).ok());
  EXPECT_EQ(out.uid(), "u1") << "fell back to the conversion handler";
  EXPECT_EQ(handler_->converted.size(), 1u);

  // A number is refused, not turned into the string "3".
  EXPECT_THAT(QueryDataRequestFromJSON("{\"Queries\":[{\"RefID\":3}]}"),
              FailsWith("RefID must be a string"));
}

}  // namespace
}  // namespace cv::backend
