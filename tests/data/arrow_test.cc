#include "data/arrow.h"

#include <cmath>
#include <cstring>
#include <thread>

#include <flatbuffers/flatbuffers.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "arrow/arrow_ipc_generated.h"
#include "data/json_internal.h"

namespace cv::data {
namespace {

namespace fb = cv::arrowfb;
using namespace std::chrono_literals;

// Copies the bytes instead of casting the pointer, because positions such as the footer length,
// ten bytes before the end, need not be aligned for T. The caller has to keep the read within the
// string.
template <class T>
T load(const std::string& bytes, size_t at) {
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

// What an Arrow file reader sees, decoded from the bytes with the generated accessors; every
// structural rule a reader relies on is checked on the way.
struct Decoded {
  const fb::Footer* footer = nullptr;
  const fb::Schema* stream_schema = nullptr;
  // Stays null when the file has no record batch, as for a frame without rows; bufferBytes must
  // not be called then.
  const fb::RecordBatch* batch = nullptr;
  std::string_view body;
};

Decoded decode(std::string&&) = delete;  // the result points into the bytes
Decoded decode(const std::string& f) {
  Decoded d;
  EXPECT_GE(f.size(), 8u + 8 + 10);
  EXPECT_EQ(f.substr(0, 8), std::string("ARROW1\0\0", 8));
  EXPECT_EQ(f.substr(f.size() - 6), "ARROW1");
  const int32_t footer_len = load<int32_t>(f, f.size() - 10);
  const size_t footer_at = f.size() - 10 - size_t(footer_len);
  EXPECT_EQ(footer_at % 8, 0u);
  EXPECT_EQ(f.substr(footer_at - 8, 8), std::string("\xff\xff\xff\xff\0\0\0\0", 8));  // EOS
  flatbuffers::Verifier fv(reinterpret_cast<const uint8_t*>(f.data() + footer_at),
                           size_t(footer_len));
  EXPECT_TRUE(fv.VerifyBuffer<fb::Footer>(nullptr));
  d.footer = flatbuffers::GetRoot<fb::Footer>(f.data() + footer_at);
  EXPECT_EQ(d.footer->version(), fb::MetadataVersion_V5);

  // The stream's schema message right after the magic.
  EXPECT_EQ(load<uint32_t>(f, 8), 0xFFFFFFFFu);
  const int32_t schema_len = load<int32_t>(f, 12);
  EXPECT_EQ(schema_len % 8, 0);
  flatbuffers::Verifier sv(reinterpret_cast<const uint8_t*>(f.data() + 16), size_t(schema_len));
  EXPECT_TRUE(fb::VerifyMessageBuffer(sv));
  const auto* msg = fb::GetMessage(f.data() + 16);
  EXPECT_EQ(msg->version(), fb::MetadataVersion_V5);
  d.stream_schema = msg->header_as_Schema();
  EXPECT_NE(d.stream_schema, nullptr);

  const auto* blocks = d.footer->record_batches();
  EXPECT_NE(blocks, nullptr);
  EXPECT_NE(d.footer->dictionaries(), nullptr);
  if (blocks != nullptr && blocks->size() == 1) {
    const fb::Block* b = blocks->Get(0);
    EXPECT_EQ(b->offset() % 8, 0);
    EXPECT_EQ(b->meta_data_length() % 8, 0);
    EXPECT_EQ(b->body_length() % 8, 0);
    EXPECT_EQ(size_t(b->offset()), 16 + size_t(schema_len));
    EXPECT_EQ(load<uint32_t>(f, size_t(b->offset())), 0xFFFFFFFFu);
    EXPECT_EQ(load<int32_t>(f, size_t(b->offset()) + 4) + 8, b->meta_data_length());
    const auto* bm = fb::GetMessage(f.data() + b->offset() + 8);
    EXPECT_EQ(bm->body_length(), b->body_length());
    d.batch = bm->header_as_RecordBatch();
    d.body = std::string_view(f).substr(size_t(b->offset() + b->meta_data_length()),
                                        size_t(b->body_length()));
    EXPECT_EQ(size_t(b->offset() + b->meta_data_length() + b->body_length()) + 8, footer_at);
    for (const fb::Buffer* buf : *d.batch->buffers()) {
      EXPECT_EQ(buf->offset() % 8, 0);
      EXPECT_LE(size_t(buf->offset() + buf->length()), d.body.size());
    }
  }
  return d;
}

std::vector<std::pair<std::string, std::string>> metadata(
    const flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>* kvs) {
  std::vector<std::pair<std::string, std::string>> out;
  // Missing metadata and an empty list both come out empty. Otherwise the order in the file is
  // kept, so the comparisons below also check the order of keys.
  if (kvs == nullptr) return out;
  for (const fb::KeyValue* kv : *kvs) out.emplace_back(kv->key()->str(), kv->value()->str());
  return out;
}

using KV = std::vector<std::pair<std::string, std::string>>;

// The index runs over the buffers of all fields in turn: a number, time or boolean field has two,
// bitmap and values, and a string field three, bitmap, offsets and text. For a string field
// followed by a boolean one, the boolean values are thus number 4.
std::string_view bufferBytes(const Decoded& d, size_t i) {
  const fb::Buffer* b = d.batch->buffers()->Get(flatbuffers::uoffset_t(i));
  return d.body.substr(size_t(b->offset()), size_t(b->length()));
}

// The series frame the Graphite data source builds for target a.b without tags.
Frame graphiteSeries() {
  Frame f;
  f.ref_id = "A";
  f.meta = FrameMeta{.type = "timeseries-multi"};
  f.fields.push_back(
      NewField("time", std::nullopt, std::vector<Time>{Time(1s), Time(2s + 123ns), Time(3s)}));
  f.fields.push_back(
      NewField("value", Labels{}, std::vector<std::optional<double>>{1.5, std::nullopt, NAN}));
  f.fields[1].config = FieldConfig{.display_name_from_ds = "a.b"};
  return f;
}

TEST(Arrow, GraphiteSeriesFrame) {
  auto bytes = MarshalArrow(graphiteSeries());
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
  Decoded d = decode(*bytes);
  const fb::Schema* schema = d.footer->schema();
  EXPECT_EQ(metadata(schema->custom_metadata()),
            (KV{{"meta", R"({"type":"timeseries-multi","typeVersion":[0,0]})"},
                {"name", ""},
                {"refId", "A"}}));
  ASSERT_EQ(schema->fields()->size(), 2u);
  const fb::Field* time = schema->fields()->Get(0);
  EXPECT_EQ(time->name()->str(), "time");
  EXPECT_FALSE(time->nullable());
  ASSERT_EQ(time->type_type(), fb::Type_Timestamp);
  EXPECT_EQ(time->type_as_Timestamp()->unit(), fb::TimeUnit_NANOSECOND);
  EXPECT_EQ(time->type_as_Timestamp()->timezone(), nullptr);
  EXPECT_EQ(metadata(time->custom_metadata()), (KV{{"tstype", "time"}}));
  const fb::Field* value = schema->fields()->Get(1);
  EXPECT_TRUE(value->nullable());
  ASSERT_EQ(value->type_type(), fb::Type_FloatingPoint);
  EXPECT_EQ(value->type_as_FloatingPoint()->precision(), fb::Precision_DOUBLE);
  EXPECT_EQ(
      metadata(value->custom_metadata()),
      (KV{{"config", R"({"displayNameFromDS":"a.b"})"}, {"labels", "{}"}, {"tstype", "number"}}));

  // Both schema copies are identical.
  EXPECT_EQ(metadata(d.stream_schema->custom_metadata()), metadata(schema->custom_metadata()));
  EXPECT_EQ(d.stream_schema->fields()->size(), schema->fields()->size());

  ASSERT_NE(d.batch, nullptr);
  EXPECT_EQ(d.batch->length(), 3);
  ASSERT_EQ(d.batch->nodes()->size(), 2u);
  EXPECT_EQ(d.batch->nodes()->Get(0)->null_count(), 0);
  EXPECT_EQ(d.batch->nodes()->Get(1)->null_count(), 1);
  ASSERT_EQ(d.batch->buffers()->size(), 4u);
  EXPECT_EQ(bufferBytes(d, 0).size(), 0u);  // no nulls: bitmap dropped
  auto times = bufferBytes(d, 1);
  ASSERT_EQ(times.size(), 24u);
  int64_t t1;
  std::memcpy(&t1, times.data() + 8, 8);
  EXPECT_EQ(t1, 2'000'000'123);                            // sub-millisecond part kept
  EXPECT_EQ(bufferBytes(d, 2), std::string_view("\x05"));  // rows 0 and 2 valid
  auto values = bufferBytes(d, 3);
  double v0, v2;
  std::memcpy(&v0, values.data(), 8);
  std::memcpy(&v2, values.data() + 16, 8);
  EXPECT_EQ(v0, 1.5);
  EXPECT_TRUE(std::isnan(v2));  // NaN is a value, not a null
}

TEST(Arrow, BitmapsStringsAndBools) {
  // 17 rows: bitmaps cross two byte boundaries; strings with empty values next to nulls.
  std::vector<std::optional<std::string>> texts;
  std::vector<bool> flags;
  for (int i = 0; i < 17; ++i) {
    // By remainder of 3: null for 0, empty for 1, "é" for 2. That makes six nulls, six empty texts
    // and five letters in 17 rows.
    texts.push_back(i % 3 == 0 ? std::nullopt : std::optional<std::string>(i % 3 == 1 ? "" : "é"));
    flags.push_back(i % 2 == 0);
  }
  Frame f("n");
  f.fields.push_back(NewField("s", std::nullopt, texts));
  f.fields.push_back(NewField("b", Labels{{"B", "1"}, {"a", "2"}}, flags));
  auto bytes = MarshalArrow(f);
  ASSERT_TRUE(bytes.has_value());
  Decoded d = decode(*bytes);
  EXPECT_EQ(d.batch->nodes()->Get(0)->null_count(), 6);
  // Rows 1, 2, 4, 5 and 7 are valid in the first byte: 2 + 4 + 16 + 32 + 128 = 0xb6. Row 16 sits
  // alone in the third byte, whose unused bits must be zero.
  EXPECT_EQ(bufferBytes(d, 0), std::string_view("\xb6\x6d\x01", 3));
  auto offsets = bufferBytes(d, 1);
  // One offset more than there are rows, because each text ends where the next begins. The last
  // offset is the total size of the text.
  ASSERT_EQ(offsets.size(), 18u * 4);
  EXPECT_EQ(load<int32_t>(std::string(offsets), 17 * 4), 5 * 2);  // five "é" of two bytes
  EXPECT_EQ(bufferBytes(d, 2), "ééééé");
  // Even rows are true, which sets bits 0, 2, 4 and 6 of each full byte: 0x55.
  EXPECT_EQ(bufferBytes(d, 4), std::string_view("\x55\x55\x01", 3));
  // Labels are ordered by byte value, so the capital "B" comes before "a".
  EXPECT_EQ(metadata(d.footer->schema()->fields()->Get(1)->custom_metadata()),
            (KV{{"labels", R"({"B":"1","a":"2"})"}, {"tstype", "boolean"}}));
}

TEST(Arrow, ZeroRowsAndZeroFields) {
  Frame no_rows = graphiteSeries().EmptyCopy();
  // The bytes need a name of their own because decode refuses temporaries: its result points into
  // them.
  const std::string rows_bytes = MarshalArrow(no_rows).value();
  Decoded d = decode(rows_bytes);
  EXPECT_EQ(d.footer->record_batches()->size(), 0u);
  EXPECT_EQ(d.footer->schema()->fields()->size(), 2u);

  Frame no_fields;
  no_fields.name = "x";
  const std::string fields_bytes = MarshalArrow(no_fields).value();
  Decoded e = decode(fields_bytes);
  EXPECT_EQ(e.footer->record_batches()->size(), 0u);
  // The list of fields must exist even with nothing in it, so that a reader can ask for its size.
  ASSERT_NE(e.footer->schema()->fields(), nullptr);
  EXPECT_EQ(e.footer->schema()->fields()->size(), 0u);
  EXPECT_EQ(metadata(e.footer->schema()->custom_metadata()), (KV{{"name", "x"}, {"refId", ""}}));
}

TEST(Arrow, FailuresEncodeNothing) {
  Frame uneven = graphiteSeries();
  uneven.fields[1].Delete(0);
  std::string out = "kept";
  EXPECT_EQ(WriteArrowFile(uneven, out).error().Text(),
            "frame has different field lengths, field 0 is len 3 but field 1 is len 2");
  EXPECT_EQ(out, "kept");

  Frame bad_config = graphiteSeries();
  bad_config.fields[1].config->interval = INFINITY;
  EXPECT_FALSE(WriteArrowFile(bad_config, out).has_value());
  EXPECT_EQ(out, "kept");

  Frame bad_custom = graphiteSeries();
  bad_custom.meta = FrameMeta{.custom = "not json"};
  EXPECT_EQ(WriteArrowFile(bad_custom, out).error().Text(),
            "json: meta custom is not one JSON value");
  EXPECT_EQ(out, "kept");

  Frames frames{std::make_shared<Frame>(graphiteSeries()), nullptr};
  EXPECT_EQ(MarshalArrow(frames).error().Text(), "frame can not be nil");
  frames.pop_back();
  EXPECT_EQ(MarshalArrow(frames).value().size(), 1u);
}

TEST(Arrow, AppendsAndKeepsCapacity) {
  const std::string one = MarshalArrow(graphiteSeries()).value();
  // Puts the file at position 2 of the string. Alignment and offsets must be reckoned from the
  // start of the file and not of the string, or the bytes would differ from one.
  std::string out = "xy";
  ASSERT_TRUE(WriteArrowFile(graphiteSeries(), out).has_value());
  EXPECT_EQ(out.substr(2), one);
  out.clear();
  // The same frame again needs no more room than before, so a caller that clears and reuses its
  // string should see no new allocation.
  const size_t cap = out.capacity();
  ASSERT_TRUE(WriteArrowFile(graphiteSeries(), out).has_value());
  EXPECT_EQ(out, one);
  EXPECT_EQ(out.capacity(), cap);
}

// ---- byte layout ----

flatbuffers::Offset<fb::Schema> rebuildSchema(flatbuffers::FlatBufferBuilder& fbb,
                                              const fb::Schema& schema) {
  auto key_values = [&fbb](const flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>* kvs) {
    std::vector<flatbuffers::Offset<fb::KeyValue>> offsets;
    for (const fb::KeyValue* kv : *kvs) {
      auto k = fbb.CreateString(kv->key()->string_view());
      auto v = fbb.CreateString(kv->value()->string_view());
      offsets.push_back(fb::CreateKeyValue(fbb, k, v));
    }
    return fbb.CreateVector(offsets);
  };
  std::vector<flatbuffers::Offset<fb::Field>> fields;
  for (const fb::Field* f : *schema.fields()) {
    auto name = fbb.CreateString(f->name()->string_view());
    flatbuffers::Offset<void> type;
    switch (f->type_type()) {
      case fb::Type_Int:
        type = fb::CreateInt(fbb, f->type_as_Int()->bit_width(), f->type_as_Int()->is_signed())
                   .Union();
        break;
      case fb::Type_FloatingPoint:
        type = fb::CreateFloatingPoint(fbb, f->type_as_FloatingPoint()->precision()).Union();
        break;
      case fb::Type_Timestamp:
        type = fb::CreateTimestamp(fbb, f->type_as_Timestamp()->unit()).Union();
        break;
      case fb::Type_Utf8:
        type = fb::CreateUtf8(fbb).Union();
        break;
      case fb::Type_Bool:
        type = fb::CreateBool(fbb).Union();
        break;
      case fb::Type_Binary:
        type = fb::CreateBinary(fbb).Union();
        break;
      default:
        ADD_FAILURE() << "unexpected type " << int(f->type_type());
    }
    auto children = fbb.CreateVector(std::vector<flatbuffers::Offset<fb::Field>>{});
    auto metadata = key_values(f->custom_metadata());
    fields.push_back(
        fb::CreateField(fbb, name, f->nullable(), f->type_type(), type, 0, children, metadata));
  }
  auto field_vector = fbb.CreateVector(fields);
  auto metadata = key_values(schema.custom_metadata());
  return fb::CreateSchema(fbb, schema.endianness(), field_vector, metadata);
}

std::string padded(const flatbuffers::FlatBufferBuilder& fbb) {
  std::string bytes(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
  // Rounds up to the next multiple of 8: 13 becomes 16, and 16 stays 16. Messages in the stream
  // are padded this way; the footer is compared without it.
  bytes.resize((bytes.size() + 7) / 8 * 8, '\0');
  return bytes;
}

// Every message of `file`, built again from what a reader sees with the FlatBuffers library's
// own builder, must come out byte for byte as we wrote it.
void expectBuilderLayout(const std::string& file) {
  Decoded d = decode(file);
  ASSERT_NE(d.footer, nullptr);
  const int32_t schema_len = load<int32_t>(file, 12);
  {
    flatbuffers::FlatBufferBuilder fbb;
    auto schema = rebuildSchema(fbb, *d.stream_schema);
    fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion_V5, fb::MessageHeader_Schema,
                                 schema.Union(), 0));
    EXPECT_EQ(file.substr(16, size_t(schema_len)), padded(fbb)) << "schema message";
  }
  std::vector<fb::Block> blocks;
  if (d.batch != nullptr) {
    const fb::Block* block = d.footer->record_batches()->Get(0);
    blocks.push_back(*block);
    flatbuffers::FlatBufferBuilder fbb;
    // Buffers before nodes, as our files have always had them.
    std::vector<fb::Buffer> buffer_list;
    for (const fb::Buffer* b : *d.batch->buffers()) buffer_list.push_back(*b);
    std::vector<fb::FieldNode> node_list;
    for (const fb::FieldNode* n : *d.batch->nodes()) node_list.push_back(*n);
    auto buffers = fbb.CreateVectorOfStructs(buffer_list);
    auto nodes = fbb.CreateVectorOfStructs(node_list);
    auto batch = fb::CreateRecordBatch(fbb, d.batch->length(), nodes, buffers);
    fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion_V5, fb::MessageHeader_RecordBatch,
                                 batch.Union(), block->body_length()));
    EXPECT_EQ(file.substr(size_t(block->offset()) + 8, size_t(block->meta_data_length()) - 8),
              padded(fbb))
        << "record batch message";
  }
  flatbuffers::FlatBufferBuilder fbb;
  auto schema = rebuildSchema(fbb, *d.footer->schema());
  auto dictionaries = fbb.CreateVectorOfStructs(std::vector<fb::Block>{});
  auto batches = fbb.CreateVectorOfStructs(blocks);
  fbb.Finish(fb::CreateFooter(fbb, fb::MetadataVersion_V5, schema, dictionaries, batches));
  const size_t footer_len = size_t(load<int32_t>(file, file.size() - 10));
  EXPECT_EQ(file.substr(file.size() - 10 - footer_len, footer_len),
            std::string(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize()))
      << "footer";
}

// The answer of a tagged series, and frames whose names, texts and types move every table to
// another alignment and share vtables in other ways.
std::vector<std::pair<std::string, Frame>> layoutFrames() {
  std::vector<std::pair<std::string, Frame>> frames;
  // Must stay first and keep its meta and the config of fields[1]: EarlierFramesLeaveNoTrace takes
  // entry 0 and writes through both.
  Frame tagged = graphiteSeries();
  tagged.fields[1].labels = Labels{{"dc", "eu-west"}, {"host", "web01"}, {"name", "cpu.load"}};
  tagged.fields[1].config->display_name_from_ds = "servers.web01.cpu.load;dc=eu-west";
  frames.emplace_back("tagged series", std::move(tagged));
  frames.emplace_back("zero rows", graphiteSeries().EmptyCopy());
  frames.emplace_back("no fields", Frame("only a name"));
  Frame mixed("mixed");
  mixed.meta = FrameMeta{.type = "numeric-wide", .executed_query_string = "sumSeries(a.*)"};
  mixed.meta->notices.push_back(Notice{.severity = NoticeSeverity::Warning, .text = "partial"});
  for (size_t i = 0; i < 40; ++i) {
    // Runs through types 1 to 30, then 1 to 10 again, each with five rows. The periods for name
    // length, labels and config differ, so the combinations keep changing; i = 0 gives an empty
    // name and a label with empty key and value.
    Field f = NewFieldFromFieldType(FieldType(1 + i % 30), 5);
    f.name = std::string(i % 11, char('a' + i % 26));
    if (i % 3 == 0) f.labels = Labels{{std::string(i % 5, 'k'), std::string(i % 7, 'v')}};
    if (i % 4 == 1) f.config = FieldConfig{.unit = std::string(i % 6, 'u')};
    mixed.fields.push_back(std::move(f));
  }
  frames.emplace_back("forty fields", std::move(mixed));
  return frames;
}

TEST(Arrow, MessagesLaidOutAsTheFlatBuffersBuilderDoes) {
  for (const auto& [name, frame] : layoutFrames()) {
    SCOPED_TRACE(name);
    auto bytes = MarshalArrow(frame);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
    expectBuilderLayout(*bytes);
  }
}

TEST(Arrow, LabelsMetadataInTheFrameJsonForm) {
  const std::vector<Labels> cases = {
      {},
      {{"host", "web01"}},
      {{"a", ""}, {"", "b"}},
      {{"q\"uote", "back\\slash"}},
      {{"ctl", std::string("\x01\n\t", 3)}, {"utf8", "h\xc3\xa9 \xe2\x9c\x93"}},
  };
  for (const Labels& labels : cases) {
    Frame f;
    f.fields.push_back(NewField("v", labels, std::vector<double>{1}));
    auto bytes = MarshalArrow(f);
    ASSERT_TRUE(bytes.has_value());
    std::string want;
    // The expected text comes from the function for a frame's JSON labels, so the two forms cannot
    // drift apart unnoticed.
    internal::AppendLabels(want, labels);
    Decoded d = decode(*bytes);
    EXPECT_EQ(metadata(d.footer->schema()->fields()->Get(0)->custom_metadata()),
              (KV{{"labels", want}, {"tstype", "number"}}));
    expectBuilderLayout(*bytes);
  }
}

// Encoding keeps per-thread state between frames: a failed frame, or a huge one, must leave
// nothing behind that changes the next frame's bytes.
TEST(Arrow, EarlierFramesLeaveNoTrace) {
  const Frame frame = layoutFrames()[0].second;
  // Taken before any failure, as the yardstick for what the same frame gives later.
  const std::string alone = MarshalArrow(frame).value();

  Frame bad_meta = frame;
  // One failure comes from the frame's meta, the next from a field's config, so encoding is
  // abandoned at two different places before the good frame is tried again.
  bad_meta.meta->stats.push_back(QueryStat{});
  bad_meta.meta->stats.back().value = NAN;
  EXPECT_FALSE(MarshalArrow(bad_meta).has_value());
  Frame bad_config = frame;
  bad_config.fields[1].config->interval = INFINITY;
  EXPECT_FALSE(MarshalArrow(bad_config).has_value());
  EXPECT_EQ(MarshalArrow(frame).value(), alone);

  Frame huge = frame;
  // The quotes make this one JSON string value. Its three mebibytes make the schema far larger
  // than in the other frames.
  huge.fields[1].config->custom["big"] = '"' + std::string(3 << 20, 'x') + '"';
  auto huge_bytes = MarshalArrow(huge);
  ASSERT_TRUE(huge_bytes.has_value());
  expectBuilderLayout(*huge_bytes);
  EXPECT_EQ(MarshalArrow(frame).value(), alone);
}

TEST(Arrow, ThreadsEncodeAtOnce) {
  const auto frames = layoutFrames();
  std::vector<std::string> want;
  for (const auto& [name, frame] : frames) want.push_back(MarshalArrow(frame).value());
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (size_t i = 0; i < frames.size(); ++i) {
          if (MarshalArrow(frames[(i + t) % frames.size()].second).value() !=
              want[(i + t) % frames.size()]) {
            ++mismatches[t];
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(mismatches.size(), 0));
}

}  // namespace
}  // namespace cv::data
