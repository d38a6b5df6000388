// The hand-written schemas against known encodings: a wrong field number or type shows here.
#include <gtest/gtest.h>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "pluginv2/backend.pb.h"

namespace {

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(WireSchemas, RichStatusMatchesTheReferenceVector) {
  google::rpc::ErrorInfo info;
  info.set_reason("NO_SUCH_THING");
  info.set_domain("example.com");
  (*info.mutable_metadata())["k"] = "v";
  google::rpc::Status status;
  status.set_code(5);
  status.set_message("nope");
  status.add_details()->PackFrom(info);
  EXPECT_EQ(hex(status.SerializeAsString()),
            "080512046e6f70651a500a28747970652e676f6f676c65617069732e636f6d2f"
            "676f6f676c652e7270632e4572726f72496e666f12240a0d4e4f5f535543485f"
            "5448494e47120b6578616d706c652e636f6d1a060a016b120176");
}

TEST(WireSchemas, HostMessagesUseTheAgreedFieldNumbers) {
  // One field from deep in each message family, each with a distinct tag byte.
  pluginv2::QueryDataRequest req;
  req.set_format(pluginv2::JSON);            // 4 varint -> 20 01
  auto* q = req.add_queries();               // 3 message -> 1a
  q->set_refid("A");                         // 1 string -> 0a 01 41
  q->mutable_timerange()->set_toepochms(1);  // 4 msg -> 22 02, 2 varint -> 10 01
  req.mutable_plugincontext()->mutable_datasourceinstancesettings()->set_lastupdatedms(3);
  // 1 -> 0a 04, 5 -> 2a 02, 10 varint -> 50 03
  EXPECT_EQ(hex(req.SerializeAsString()),
            "0a042a025003"
            "1a070a014122021001"
            "2001");

  pluginv2::DataResponse resp;
  resp.set_status(404);            // 4 varint -> 20 94 03
  resp.set_errorsource("plugin");  // 5 string -> 2a 06
  EXPECT_EQ(hex(resp.SerializeAsString()), "2094032a06706c7567696e");

  pluginv2::CallResourceRequest call;
  auto& values = (*call.mutable_headers())["A"];  // 5 map entry -> 2a
  values.add_values("1");
  values.add_values("2");
  EXPECT_EQ(hex(call.SerializeAsString()), "2a0b0a014112060a01310a0132");
}

}  // namespace
