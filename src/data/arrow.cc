#include "data/arrow.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "arrow/arrow_ipc_generated.h"
#include "core/json_writer.h"
#include "data/flat_writer_internal.h"
#include "data/json_internal.h"

namespace cv::data {

static_assert(std::endian::native == std::endian::little,
              "the Arrow bodies are written as little-endian memory images");
static_assert(sizeof(Time) == 8 && sizeof(EnumItemIndex) == 2);

namespace fb = cv::arrowfb;

namespace {

constexpr char kMagic[8] = {'A', 'R', 'R', 'O', 'W', '1', 0, 0};
constexpr size_t kAlign = 8;

constexpr size_t align8(size_t n) {
  return (n + kAlign - 1) & ~(kAlign - 1);
}

using internal::FlatWriter;

using Offset = FlatWriter::Offset;

template <class T>
using Scalar = FlatWriter::Scalar<T>;
using Ref = FlatWriter::Ref;

Offset writeType(FlatWriter& w, FieldType type) {
  auto integer = [&w](int32_t bits, bool is_signed) {
    return w.Table(Scalar<int32_t>{fb::Int::VT_BIT_WIDTH, bits},
                   Scalar<uint8_t>{fb::Int::VT_IS_SIGNED, uint8_t(is_signed)});
  };
  auto floating = [&w](fb::Precision precision) {
    return w.Table(Scalar<int16_t>{fb::FloatingPoint::VT_PRECISION, int16_t(precision)});
  };
  switch (NonNullableType(type)) {
    case FieldType::Int8:
      return integer(8, true);
    case FieldType::Int16:
      return integer(16, true);
    case FieldType::Int32:
      return integer(32, true);
    case FieldType::Int64:
      return integer(64, true);
    case FieldType::Uint8:
      return integer(8, false);
    case FieldType::Uint16:
      return integer(16, false);
    case FieldType::Uint32:
      return integer(32, false);
    case FieldType::Uint64:
      return integer(64, false);
    case FieldType::Enum:
      return integer(16, false);
    case FieldType::Float32:
      return floating(fb::Precision_SINGLE);
    case FieldType::Float64:
      return floating(fb::Precision_DOUBLE);
    case FieldType::String:
    case FieldType::Bool:
    case FieldType::JSON:
      return w.Table();  // Utf8, Bool and Binary have no fields
    case FieldType::Time:
      return w.Table(Scalar<int16_t>{fb::Timestamp::VT_UNIT, int16_t(fb::TimeUnit_NANOSECOND)},
                     Ref{fb::Timestamp::VT_TIMEZONE, 0});  // none: times are UTC
    default:
      break;
  }
  throw ProgrammingError(fmt::format("unsupported type for conversion to arrow: {}", String(type)));
}

fb::Type typeTag(FieldType type) {
  switch (NonNullableType(type)) {
    case FieldType::Float32:
    case FieldType::Float64:
      return fb::Type_FloatingPoint;
    case FieldType::String:
      return fb::Type_Utf8;
    case FieldType::Bool:
      return fb::Type_Bool;
    case FieldType::Time:
      return fb::Type_Timestamp;
    case FieldType::JSON:
      return fb::Type_Binary;
    default:
      return fb::Type_Int;
  }
}

// Labels whose keys and values need no escaping, as tags do, and the length of their JSON.
struct PlainLabels {
  const Labels* labels = nullptr;
  size_t length = 0;
};

bool plainText(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

// The labels of internal::AppendLabels' JSON form can be written straight into the buffer when
// nothing in them needs escaping.
std::optional<PlainLabels> plainLabels(const Labels& labels) {
  size_t length = 2;  // {}
  for (const auto& [k, v] : labels) {
    if (!plainText(k) || !plainText(v)) return std::nullopt;
    length += k.size() + v.size() + 6;  // "k":"v" and a comma
  }
  if (!labels.empty()) --length;  // no comma after the last
  return PlainLabels{&labels, length};
}

Offset writeLabels(FlatWriter& w, const PlainLabels& plain) {
  return w.String(plain.length, [&plain](uint8_t* p) {
    auto quoted = [&p](std::string_view s) {
      *p++ = '"';
      std::memcpy(p, s.data(), s.size());
      p += s.size();
      *p++ = '"';
    };
    *p++ = '{';
    bool first = true;
    for (const auto& [k, v] : *plain.labels) {
      if (!first) *p++ = ',';
      first = false;
      quoted(k);
      *p++ = ':';
      quoted(v);
    }
    *p = '}';
  });
}

struct KeyValue {
  std::string_view key;
  std::string_view value;
  std::optional<PlainLabels> labels{};  // written instead of `value`
};

// The keys must be ascending, as readers of our metadata expect.
Offset writeKeyValues(FlatWriter& w, std::span<const KeyValue> kvs) {
  std::array<Offset, 3> offsets;
  for (size_t i = 0; i < kvs.size(); ++i) {
    const Offset key = w.String(kvs[i].key);
    const Offset value = kvs[i].labels ? writeLabels(w, *kvs[i].labels) : w.String(kvs[i].value);
    offsets[i] = w.Table(Ref{fb::KeyValue::VT_VALUE, value}, Ref{fb::KeyValue::VT_KEY, key});
  }
  return w.OffsetVector(std::span(offsets.data(), kvs.size()));
}

Offset writeMessage(FlatWriter& w, fb::MessageHeader type, Offset header, int64_t body_length) {
  return w.Table(Scalar<int64_t>{fb::Message::VT_BODY_LENGTH, body_length},
                 Ref{fb::Message::VT_HEADER, header},
                 Scalar<int16_t>{fb::Message::VT_VERSION, int16_t(fb::MetadataVersion_V5)},
                 Scalar<uint8_t>{fb::Message::VT_HEADER_TYPE, uint8_t(type)});
}

// Metadata JSON, rendered through a writer kept with its text: once warm, rendering allocates
// nothing.
class JsonText {
 public:
  JsonText() = default;
  JsonText(const JsonText&) = delete;
  JsonText& operator=(const JsonText&) = delete;

  template <class Write>
  Status Render(Write&& write) {
    text_.clear();
    // A writer is reused only once it completed its value: a failed one may hold open containers.
    if (!complete_) writer_.emplace(text_);
    complete_ = false;
    Status written = write(*writer_);
    complete_ = written.has_value();
    return written;
  }
  std::string_view Text() const { return text_; }
  void Trim(size_t keep) {
    if (text_.capacity() <= keep) return;
    writer_.reset();
    complete_ = false;
    text_ = {};
  }

 private:
  std::string text_;
  std::optional<json::Writer> writer_;
  bool complete_ = false;
};

size_t elementWidth(FieldType t) {
  switch (NonNullableType(t)) {
    case FieldType::Int8:
    case FieldType::Uint8:
      return 1;
    case FieldType::Int16:
    case FieldType::Uint16:
    case FieldType::Enum:
      return 2;
    case FieldType::Int32:
    case FieldType::Uint32:
    case FieldType::Float32:
      return 4;
    default:
      return 8;  // 64-bit integers, float64, times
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

// One buffer of the body: where its bytes start and how many there are (unpadded).
struct BufferSpec {
  size_t offset = 0;
  size_t length = 0;
};

// One column of the body: where its bytes come from and where they go.
struct ColumnPlan {
  ColumnSource src;
  size_t null_count = 0;
  BufferSpec validity;
  BufferSpec values;
  BufferSpec data;  // strings and binaries only
  bool variable = false;
};

// What one thread keeps from frame to frame, so that encoding a small answer allocates nothing
// but its output.
struct Scratch {
  FlatWriter schema;  // the schema, then its message
  FlatWriter batch;
  FlatWriter footer;  // a copy of the schema, then the footer
  std::vector<Offset> fields;
  std::vector<ColumnPlan> columns;
  JsonText meta;
  JsonText config;
  std::string labels;

  // Storage a huge frame grew is not kept for the small ones after it.
  void Trim() {
    constexpr size_t kKeep = size_t(1) << 20;
    schema.Trim(kKeep);
    batch.Trim(kKeep);
    footer.Trim(kKeep);
    if (fields.capacity() > kKeep / sizeof(Offset)) fields = {};
    if (columns.capacity() > kKeep / sizeof(ColumnPlan)) columns = {};
    meta.Trim(kKeep);
    config.Trim(kKeep);
    if (labels.capacity() > kKeep) labels = {};
  }
};

// The schema table, with a field's metadata in key order: config, labels, tstype.
Result<Offset> writeSchema(Scratch& s, const Frame& frame) {
  FlatWriter& w = s.schema;
  s.fields.clear();
  for (const Field& f : frame.fields) {
    const Offset name = w.String(f.name);
    const Offset type = writeType(w, f.Type());
    const Offset children = w.OffsetVector({});
    std::array<KeyValue, 3> kvs;
    size_t n = 0;
    if (f.config) {
      Status rendered = s.config.Render([&](json::Writer& jw) { return WriteJSON(jw, *f.config); });
      if (!rendered) return Unexpected(rendered.error());
      kvs[n++] = {"config", s.config.Text()};
    }
    if (f.labels) {
      if (auto plain = plainLabels(*f.labels)) {
        kvs[n++] = {"labels", {}, plain};
      } else {
        s.labels.clear();
        internal::AppendLabels(s.labels, *f.labels);
        kvs[n++] = {"labels", s.labels};
      }
    }
    kvs[n++] = {"tstype", TypeHint(f.Type())};
    const Offset metadata = writeKeyValues(w, std::span(kvs.data(), n));
    s.fields.push_back(
        w.Table(Ref{fb::Field::VT_CUSTOM_METADATA, metadata}, Ref{fb::Field::VT_CHILDREN, children},
                Ref{fb::Field::VT_DICTIONARY, 0},  // no dictionaries
                Ref{fb::Field::VT_TYPE, type}, Ref{fb::Field::VT_NAME, name},
                Scalar<uint8_t>{fb::Field::VT_TYPE_TYPE, uint8_t(typeTag(f.Type()))},
                Scalar<uint8_t>{fb::Field::VT_NULLABLE, uint8_t(Nullable(f.Type()))}));
  }
  const Offset fields = w.OffsetVector(s.fields);
  std::array<KeyValue, 3> schema_kvs;
  size_t n = 0;
  if (frame.meta) schema_kvs[n++] = {"meta", s.meta.Text()};
  schema_kvs[n++] = {"name", frame.name};
  schema_kvs[n++] = {"refId", frame.ref_id};
  const Offset metadata = writeKeyValues(w, std::span(schema_kvs.data(), n));
  return w.Table(Ref{fb::Schema::VT_CUSTOM_METADATA, metadata}, Ref{fb::Schema::VT_FIELDS, fields},
                 Scalar<int16_t>{fb::Schema::VT_ENDIANNESS, int16_t(fb::Endianness_Little)});
}

}  // namespace

Status WriteArrowFile(const Frame& frame, std::string& out) {
  auto row_len = frame.RowLen();
  if (!row_len) return Unexpected(row_len.error());
  const size_t rows = *row_len;

  thread_local Scratch s;
  struct TrimOnExit {
    Scratch& s;
    ~TrimOnExit() { s.Trim(); }
  } trim{s};

  // The meta is rendered first so that its error comes before any field's.
  if (frame.meta) {
    Status rendered = s.meta.Render([&](json::Writer& w) { return WriteJSON(w, *frame.meta); });
    if (!rendered) return Unexpected(rendered.error());
  }

  // ---- schema: built once, then wrapped as the stream's message and again in the footer ----
  s.schema.Clear();
  auto schema = writeSchema(s, frame);
  if (!schema) return Unexpected(schema.error());
  s.footer.CopyFrom(s.schema);
  s.schema.Finish(writeMessage(s.schema, fb::MessageHeader_Schema, *schema, 0));

  // ---- body layout ----
  s.columns.clear();
  size_t body = 0;
  auto place = [&body](BufferSpec& b, size_t length) {
    b = {body, length};
    body = align8(body + length);
  };
  size_t buffer_count = 0;
  if (rows > 0) {
    for (const Field& f : frame.fields) {
      ColumnPlan& col = s.columns.emplace_back();
      col.src = sourceOf(f);
      if (col.src.validity != nullptr) {
        size_t valid = 0;
        for (size_t r = 0; r < rows; ++r) valid += col.src.validity[r];
        col.null_count = rows - valid;
      }
      place(col.validity, col.null_count > 0 ? (rows + 7) / 8 : 0);
      const FieldType base = NonNullableType(f.Type());
      if (base == FieldType::String || base == FieldType::JSON) {
        size_t bytes = 0;
        forEachBytes(col.src, rows, [&bytes](std::string_view v) { bytes += v.size(); });
        if (bytes > size_t(std::numeric_limits<int32_t>::max())) {
          return Unexpected(NewError(fmt::format(
              "field '{}' holds {} bytes of text, more than one Arrow record batch can carry",
              f.name, bytes)));
        }
        col.variable = true;
        place(col.values, (rows + 1) * 4);
        place(col.data, bytes);
      } else if (base == FieldType::Bool) {
        place(col.values, (rows + 7) / 8);
      } else {
        place(col.values, rows * elementWidth(base));
      }
      buffer_count += col.variable ? 3 : 2;
    }
  }

  // ---- record batch message ----
  FlatWriter& bw = s.batch;
  bw.Clear();
  if (rows > 0) {
    const Offset buffers = bw.StructVector(
        buffer_count, buffer_count * sizeof(fb::Buffer), alignof(fb::Buffer), [&](uint8_t* p) {
          auto put = [&p](const BufferSpec& b) {
            const fb::Buffer buffer(int64_t(b.offset), int64_t(b.length));
            std::memcpy(p, &buffer, sizeof buffer);
            p += sizeof buffer;
          };
          for (const ColumnPlan& col : s.columns) {
            put(col.validity);
            put(col.values);
            if (col.variable) put(col.data);
          }
        });
    const Offset nodes =
        bw.StructVector(s.columns.size(), s.columns.size() * sizeof(fb::FieldNode),
                        alignof(fb::FieldNode), [&](uint8_t* p) {
                          for (const ColumnPlan& col : s.columns) {
                            const fb::FieldNode node(int64_t(rows), int64_t(col.null_count));
                            std::memcpy(p, &node, sizeof node);
                            p += sizeof node;
                          }
                        });
    const Offset batch =
        bw.Table(Scalar<int64_t>{fb::RecordBatch::VT_LENGTH, int64_t(rows)},
                 Ref{fb::RecordBatch::VT_BUFFERS, buffers}, Ref{fb::RecordBatch::VT_NODES, nodes});
    bw.Finish(writeMessage(bw, fb::MessageHeader_RecordBatch, batch, int64_t(body)));
  }

  // ---- file layout ----
  const size_t schema_len = align8(s.schema.Size());
  const size_t batch_len = rows > 0 ? align8(bw.Size()) : 0;
  const size_t schema_at = sizeof kMagic;
  const size_t batch_at = schema_at + 8 + schema_len;
  const size_t eos_at = rows > 0 ? batch_at + 8 + batch_len + body : batch_at;

  // ---- footer ----
  FlatWriter& fw = s.footer;
  {
    const Offset dictionaries = fw.StructVector(0, 0, alignof(fb::Block), [](uint8_t*) {});
    const size_t blocks = rows > 0 ? 1 : 0;
    const Offset batches =
        fw.StructVector(blocks, blocks * sizeof(fb::Block), alignof(fb::Block), [&](uint8_t* p) {
          const fb::Block block(int64_t(batch_at), int32_t(8 + batch_len), int64_t(body));
          std::memcpy(p, &block, sizeof block);
        });
    fw.Finish(fw.Table(Ref{fb::Footer::VT_RECORD_BATCHES, batches},
                       Ref{fb::Footer::VT_DICTIONARIES, dictionaries},
                       Ref{fb::Footer::VT_SCHEMA, *schema},
                       Scalar<int16_t>{fb::Footer::VT_VERSION, int16_t(fb::MetadataVersion_V5)}));
  }
  const size_t footer_at = eos_at + 8;
  const size_t total = footer_at + fw.Size() + 4 + 6;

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
    auto message = [&](const FlatWriter& w, size_t padded) {
      const uint32_t marker = 0xFFFFFFFF;
      const int32_t len = int32_t(padded);
      put(&marker, 4);
      put(&len, 4);
      put(w.Data(), w.Size());
      zeros(padded - w.Size());
    };
    put(kMagic, sizeof kMagic);
    message(s.schema, schema_len);
    if (rows > 0) {
      message(bw, batch_len);
      char* body_start = p;
      auto pad_to = [&](size_t offset) {
        zeros(size_t(body_start + offset - p));
      };
      for (const ColumnPlan& col : s.columns) {
        const ColumnSource& src = col.src;
        pad_to(col.validity.offset);
        if (col.validity.length > 0) {
          packBits(src.validity, rows, reinterpret_cast<uint8_t*>(p));
          p += col.validity.length;
        }
        pad_to(col.values.offset);
        if (col.variable) {
          int32_t offset = 0;
          put(&offset, 4);
          forEachBytes(src, rows, [&](std::string_view v) {
            offset += int32_t(v.size());
            put(&offset, 4);
          });
          pad_to(col.data.offset);
          forEachBytes(src, rows, [&](std::string_view v) { put(v.data(), v.size()); });
        } else if (NonNullableType(src.vector->Type()) == FieldType::Bool) {
          packBits(static_cast<const uint8_t*>(src.fixed), rows, reinterpret_cast<uint8_t*>(p));
          p += col.values.length;
        } else {
          put(src.fixed, col.values.length);
        }
      }
      pad_to(body);
    }
    const uint64_t eos = 0x00000000FFFFFFFFULL;
    put(&eos, 8);
    put(fw.Data(), fw.Size());
    const int32_t footer_len = int32_t(fw.Size());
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
