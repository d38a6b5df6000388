#include "data/arrow.h"

#include <bit>
#include <cstring>
#include <limits>

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>

#include "arrow/arrow_ipc_generated.h"
#include "data/json_internal.h"

namespace cv::data {

static_assert(std::endian::native == std::endian::little,
              "the Arrow bodies are written as little-endian memory images");
static_assert(sizeof(Time) == 8 && sizeof(EnumItemIndex) == 2);

namespace fb = cv::arrowfb;

namespace {

constexpr char kMagic[8] = {'A', 'R', 'R', 'O', 'W', '1', 0, 0};
constexpr size_t kAlign = 8;

constexpr size_t align8(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

struct KeyValueText {
  std::string_view key;
  std::string value;
};

// What a field contributes to the schema: computed once, used for both schema copies.
struct FieldMeta {
  std::string_view name;
  FieldType type = FieldType::Unknown;
  std::vector<KeyValueText> metadata;  // keys ascending
};

// One buffer of the body: where its bytes start and how many there are (unpadded).
struct BufferSpec {
  size_t offset = 0;
  size_t length = 0;
};

// The body layout of one column.
struct ColumnLayout {
  size_t null_count = 0;
  BufferSpec validity;
  BufferSpec values;
  BufferSpec data;  // strings and binaries only
  bool variable = false;
};

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>> buildKeyValues(
    flatbuffers::FlatBufferBuilder& fbb, const std::vector<KeyValueText>& kvs) {
  std::vector<flatbuffers::Offset<fb::KeyValue>> offsets;
  offsets.reserve(kvs.size());
  for (const auto& kv : kvs) {
    auto k = fbb.CreateString(kv.key.data(), kv.key.size());
    auto v = fbb.CreateString(kv.value);
    offsets.push_back(fb::CreateKeyValue(fbb, k, v));
  }
  return fbb.CreateVector(offsets);
}

std::pair<fb::Type, flatbuffers::Offset<void>> buildType(flatbuffers::FlatBufferBuilder& fbb,
                                                         FieldType type) {
  auto integer = [&](int bits, bool is_signed) {
    return std::pair{fb::Type_Int, fb::CreateInt(fbb, bits, is_signed).Union()};
  };
  switch (NonNullableType(type)) {
    case FieldType::Int8: return integer(8, true);
    case FieldType::Int16: return integer(16, true);
    case FieldType::Int32: return integer(32, true);
    case FieldType::Int64: return integer(64, true);
    case FieldType::Uint8: return integer(8, false);
    case FieldType::Uint16: return integer(16, false);
    case FieldType::Uint32: return integer(32, false);
    case FieldType::Uint64: return integer(64, false);
    case FieldType::Enum: return integer(16, false);
    case FieldType::Float32:
      return {fb::Type_FloatingPoint, fb::CreateFloatingPoint(fbb, fb::Precision_SINGLE).Union()};
    case FieldType::Float64:
      return {fb::Type_FloatingPoint, fb::CreateFloatingPoint(fbb, fb::Precision_DOUBLE).Union()};
    case FieldType::String: return {fb::Type_Utf8, fb::CreateUtf8(fbb).Union()};
    case FieldType::Bool: return {fb::Type_Bool, fb::CreateBool(fbb).Union()};
    case FieldType::Time:
      return {fb::Type_Timestamp, fb::CreateTimestamp(fbb, fb::TimeUnit_NANOSECOND).Union()};
    case FieldType::JSON: return {fb::Type_Binary, fb::CreateBinary(fbb).Union()};
    default: break;
  }
  throw ProgrammingError(fmt::format("unsupported type for conversion to arrow: {}", String(type)));
}

flatbuffers::Offset<fb::Schema> buildSchema(flatbuffers::FlatBufferBuilder& fbb,
                                            const std::vector<FieldMeta>& fields,
                                            const std::vector<KeyValueText>& schema_metadata) {
  std::vector<flatbuffers::Offset<fb::Field>> offsets;
  offsets.reserve(fields.size());
  for (const FieldMeta& f : fields) {
    auto name = fbb.CreateString(f.name.data(), f.name.size());
    auto [tag, type] = buildType(fbb, f.type);
    auto children = fbb.CreateVector(std::vector<flatbuffers::Offset<fb::Field>>{});
    auto metadata = buildKeyValues(fbb, f.metadata);
    offsets.push_back(
        fb::CreateField(fbb, name, Nullable(f.type), tag, type, 0, children, metadata));
  }
  auto field_vector = fbb.CreateVector(offsets);
  auto metadata = buildKeyValues(fbb, schema_metadata);
  return fb::CreateSchema(fbb, fb::Endianness_Little, field_vector, metadata);
}

size_t elementWidth(FieldType t) {
  switch (NonNullableType(t)) {
    case FieldType::Int8: case FieldType::Uint8: return 1;
    case FieldType::Int16: case FieldType::Uint16: case FieldType::Enum: return 2;
    case FieldType::Int32: case FieldType::Uint32: case FieldType::Float32: return 4;
    default: return 8;  // 64-bit integers, float64, times
  }
}

// Packs one byte per row (each 0 or 1) into bits, least significant bit first.
void packBits(const uint8_t* bytes, size_t n, uint8_t* out) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, bytes + i, 8);
    // Moves byte k's low bit to bit 56+k; the partial products below bit 56 never carry.
    *out++ = uint8_t(((x & 0x0101010101010101ULL) * 0x0102040810204080ULL) >> 56);
  }
  if (i < n) {
    uint8_t last = 0;
    for (size_t k = 0; i + k < n; ++k) last |= uint8_t((bytes[i + k] & 1) << k);
    *out = last;
  }
}

// Everything about one column that the body writer needs.
struct ColumnSource {
  const Vector* vector = nullptr;
  const uint8_t* validity = nullptr;  // nullable kinds
  const void* fixed = nullptr;        // fixed-width values (bools: one byte per row)
  std::span<const std::string> strings;
  std::span<const RawMessage> raws;
  bool raw = false;  // JSON kinds: bytes come from raws
};

ColumnSource sourceOf(const Field& field) {
  ColumnSource src;
  src.vector = &field.vector();
  VisitColumn(field.vector(), [&src](const auto& col) {
    using C = std::decay_t<decltype(col)>;
    using S = typename C::Stored;
    if constexpr (requires { col.Validity(); }) src.validity = col.Validity().data();
    if constexpr (std::is_same_v<S, std::string>) {
      src.strings = col.Values();
    } else if constexpr (std::is_same_v<S, RawMessage>) {
      src.raws = col.Values();
      src.raw = true;
    } else {
      src.fixed = col.Values().data();
    }
  });
  return src;
}

template <class F>
void forEachBytes(const ColumnSource& src, size_t rows, F&& f) {
  if (src.raw) {
    for (size_t r = 0; r < rows; ++r) f(std::string_view(src.raws[r].bytes));
  } else {
    for (size_t r = 0; r < rows; ++r) f(std::string_view(src.strings[r]));
  }
}

}  // namespace

Status WriteArrowFile(const Frame& frame, std::string& out) {
  auto row_len = frame.RowLen();
  if (!row_len) return Unexpected(row_len.error());
  const size_t rows = *row_len;

  // ---- schema metadata ----
  std::vector<KeyValueText> schema_metadata;
  if (frame.meta) {
    auto meta = MarshalJSON(*frame.meta);
    if (!meta) return Unexpected(meta.error());
    schema_metadata.push_back({"meta", *std::move(meta)});
  }
  schema_metadata.push_back({"name", frame.name});
  schema_metadata.push_back({"refId", frame.ref_id});

  std::vector<FieldMeta> fields;
  fields.reserve(frame.fields.size());
  for (const Field& f : frame.fields) {
    FieldMeta fm{f.name, f.Type(), {}};
    if (f.config) {
      auto config = MarshalJSON(*f.config);
      if (!config) return Unexpected(config.error());
      fm.metadata.push_back({"config", *std::move(config)});
    }
    if (f.labels) {
      std::string labels;
      internal::AppendLabels(labels, *f.labels);
      fm.metadata.push_back({"labels", std::move(labels)});
    }
    fm.metadata.push_back({"tstype", std::string(TypeHint(f.Type()))});
    fields.push_back(std::move(fm));
  }

  flatbuffers::FlatBufferBuilder schema_fbb;
  {
    auto schema = buildSchema(schema_fbb, fields, schema_metadata);
    schema_fbb.Finish(fb::CreateMessage(schema_fbb, fb::MetadataVersion_V5,
                                        fb::MessageHeader_Schema, schema.Union(), 0));
  }

  // ---- body layout ----
  std::vector<ColumnSource> sources;
  std::vector<ColumnLayout> layouts(frame.fields.size());
  size_t body = 0;
  auto place = [&body](BufferSpec& b, size_t length) {
    b = {body, length};
    body = align8(body + length);
  };
  if (rows > 0) {
    sources.reserve(frame.fields.size());
    for (size_t i = 0; i < frame.fields.size(); ++i) {
      const Field& f = frame.fields[i];
      ColumnSource src = sourceOf(f);
      ColumnLayout& lay = layouts[i];
      if (src.validity != nullptr) {
        size_t valid = 0;
        for (size_t r = 0; r < rows; ++r) valid += src.validity[r];
        lay.null_count = rows - valid;
      }
      place(lay.validity, lay.null_count > 0 ? (rows + 7) / 8 : 0);
      const FieldType base = NonNullableType(f.Type());
      if (base == FieldType::String || base == FieldType::JSON) {
        size_t bytes = 0;
        forEachBytes(src, rows, [&bytes](std::string_view s) { bytes += s.size(); });
        if (bytes > size_t(std::numeric_limits<int32_t>::max())) {
          return Unexpected(NewError(fmt::format(
              "field '{}' holds {} bytes of text, more than one Arrow record batch can carry",
              f.name, bytes)));
        }
        lay.variable = true;
        place(lay.values, (rows + 1) * 4);
        place(lay.data, bytes);
      } else if (base == FieldType::Bool) {
        place(lay.values, (rows + 7) / 8);
      } else {
        place(lay.values, rows * elementWidth(base));
      }
      sources.push_back(src);
    }
  }

  flatbuffers::FlatBufferBuilder batch_fbb;
  if (rows > 0) {
    std::vector<fb::FieldNode> nodes;
    std::vector<fb::Buffer> buffers;
    for (const ColumnLayout& lay : layouts) {
      nodes.emplace_back(int64_t(rows), int64_t(lay.null_count));
      buffers.emplace_back(int64_t(lay.validity.offset), int64_t(lay.validity.length));
      buffers.emplace_back(int64_t(lay.values.offset), int64_t(lay.values.length));
      if (lay.variable) buffers.emplace_back(int64_t(lay.data.offset), int64_t(lay.data.length));
    }
    auto batch = fb::CreateRecordBatch(batch_fbb, int64_t(rows),
                                       batch_fbb.CreateVectorOfStructs(nodes),
                                       batch_fbb.CreateVectorOfStructs(buffers));
    batch_fbb.Finish(fb::CreateMessage(batch_fbb, fb::MetadataVersion_V5,
                                       fb::MessageHeader_RecordBatch, batch.Union(),
                                       int64_t(body)));
  }

  // ---- file layout ----
  const size_t schema_len = align8(schema_fbb.GetSize());
  const size_t batch_len = rows > 0 ? align8(batch_fbb.GetSize()) : 0;
  const size_t schema_at = sizeof kMagic;
  const size_t batch_at = schema_at + 8 + schema_len;
  const size_t eos_at = rows > 0 ? batch_at + 8 + batch_len + body : batch_at;

  flatbuffers::FlatBufferBuilder footer_fbb;
  {
    auto schema = buildSchema(footer_fbb, fields, schema_metadata);
    std::vector<fb::Block> blocks;
    if (rows > 0) blocks.emplace_back(int64_t(batch_at), int32_t(8 + batch_len), int64_t(body));
    auto dictionaries = footer_fbb.CreateVectorOfStructs(std::vector<fb::Block>{});
    auto batches = footer_fbb.CreateVectorOfStructs(blocks);
    footer_fbb.Finish(
        fb::CreateFooter(footer_fbb, fb::MetadataVersion_V5, schema, dictionaries, batches));
  }
  const size_t footer_at = eos_at + 8;
  const size_t total = footer_at + footer_fbb.GetSize() + 4 + 6;

  const size_t base = out.size();
  out.resize_and_overwrite(base + total, [&](char* buf, size_t n) {
    char* p = buf + base;
    auto put = [&p](const void* src, size_t len) {
      std::memcpy(p, src, len);
      p += len;
    };
    auto zeros = [&p](size_t len) {
      std::memset(p, 0, len);
      p += len;
    };
    auto message = [&](const flatbuffers::FlatBufferBuilder& fbb, size_t padded) {
      const uint32_t marker = 0xFFFFFFFF;
      const int32_t len = int32_t(padded);
      put(&marker, 4);
      put(&len, 4);
      put(fbb.GetBufferPointer(), fbb.GetSize());
      zeros(padded - fbb.GetSize());
    };
    put(kMagic, sizeof kMagic);
    message(schema_fbb, schema_len);
    if (rows > 0) {
      message(batch_fbb, batch_len);
      char* body_start = p;
      auto pad_to = [&](size_t offset) { zeros(size_t(body_start + offset - p)); };
      for (size_t i = 0; i < sources.size(); ++i) {
        const ColumnSource& src = sources[i];
        const ColumnLayout& lay = layouts[i];
        pad_to(lay.validity.offset);
        if (lay.validity.length > 0) {
          packBits(src.validity, rows, reinterpret_cast<uint8_t*>(p));
          p += lay.validity.length;
        }
        pad_to(lay.values.offset);
        if (lay.variable) {
          int32_t offset = 0;
          put(&offset, 4);
          forEachBytes(src, rows, [&](std::string_view s) {
            offset += int32_t(s.size());
            put(&offset, 4);
          });
          pad_to(lay.data.offset);
          forEachBytes(src, rows, [&](std::string_view s) { put(s.data(), s.size()); });
        } else if (NonNullableType(src.vector->Type()) == FieldType::Bool) {
          packBits(static_cast<const uint8_t*>(src.fixed), rows, reinterpret_cast<uint8_t*>(p));
          p += lay.values.length;
        } else {
          put(src.fixed, lay.values.length);
        }
      }
      pad_to(body);
    }
    const uint64_t eos = 0x00000000FFFFFFFFULL;
    put(&eos, 8);
    put(footer_fbb.GetBufferPointer(), footer_fbb.GetSize());
    const int32_t footer_len = int32_t(footer_fbb.GetSize());
    put(&footer_len, 4);
    put(kMagic, 6);
    return n;
  });
  return Ok();
}

Result<std::string> MarshalArrow(const Frame& frame) {
  std::string out;
  if (auto st = WriteArrowFile(frame, out); !st) return Unexpected(st.error());
  return out;
}

Result<std::vector<std::string>> MarshalArrow(const Frames& frames) {
  std::vector<std::string> out;
  out.reserve(frames.size());
  for (const auto& frame : frames) {
    if (!frame) return Unexpected(NewError("frame can not be nil"));
    auto bytes = MarshalArrow(*frame);
    if (!bytes) return Unexpected(bytes.error());
    out.push_back(*std::move(bytes));
  }
  return out;
}

}  // namespace cv::data
