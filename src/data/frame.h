// A data frame: a named table of typed columns, the unit of every query answer. A frame whose
// fields differ in length (or holds an absent field) is malformed; RowLen() reports it and the
// encoders refuse it. Frames carry no locks: one thread builds a frame and hands it on; several
// may read it at once while nobody modifies it.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "data/field.h"
#include "data/frame_meta.h"

namespace cv::data {

enum class TimeSeriesType : int { Not = 0, Long = 1, Wide = 2 };
std::string_view TimeSeriesTypeText(TimeSeriesType t);  // "not", "long", "wide"

struct TimeSeriesSchema {
  TimeSeriesType type = TimeSeriesType::Not;
  size_t time_index = 0;
  bool time_is_nullable = false;
  std::vector<size_t> value_indices{};
  std::vector<size_t> factor_indices{};
  bool operator==(const TimeSeriesSchema&) const = default;
};

class Frame {
 public:
  Frame() = default;
  explicit Frame(std::string name, std::vector<Field> fields = {})
      : name(std::move(name)), fields(std::move(fields)) {}

  std::string name{};
  std::vector<Field> fields{};
  std::string ref_id{};
  std::optional<FrameMeta> meta{};

  // Len of the first field; 0 without fields.
  size_t Rows() const { return fields.empty() ? 0 : fields[0].Len(); }
  // The common length of all fields (0 without fields), or "frame's field at index %v is nil" /
  // "frame has different field lengths, field 0 is len %v but field %v is len %v".
  Result<size_t> RowLen() const;

  // Field index i outside the list throws ProgrammingError.
  Field& FieldAt(size_t i);
  const Field& FieldAt(size_t i) const;

  Cell At(size_t i, size_t r) const { return FieldAt(i).At(r); }
  Cell CopyAt(size_t i, size_t r) const { return FieldAt(i).CopyAt(r); }
  std::pair<Element, bool> ConcreteAt(size_t i, size_t r) const { return FieldAt(i).ConcreteAt(r); }
  bool NilAt(size_t i, size_t r) const { return FieldAt(i).NilAt(r); }
  void Set(size_t i, size_t r, const Cell& v) { FieldAt(i).Set(r, v); }
  void SetConcrete(size_t i, size_t r, const Element& v) { FieldAt(i).SetConcrete(r, v); }
  Result<double> FloatAt(size_t i, size_t r) const { return FieldAt(i).FloatAt(r); }

  // Value k goes to field k. More values than fields throws (earlier fields already extended).
  void AppendRow(std::initializer_list<Cell> values);
  void AppendRow(const std::vector<Cell>& values);
  void InsertRow(size_t r, const std::vector<Cell>& values);
  void SetRow(size_t r, const std::vector<Cell>& values);
  void DeleteRow(size_t r);
  void Extend(int64_t n);
  void SetRowCapacity(int64_t n);  // Grow(n) on every field that has a vector
  void Clear();
  std::vector<Cell> RowCopy(size_t r) const;

  std::vector<size_t> TypeIndices(std::initializer_list<FieldType> types) const;
  // (first field named exactly `name`, its index) or (nullptr, -1).
  std::pair<const Field*, int> FieldByName(std::string_view name) const;
  std::pair<Field*, int> FieldByName(std::string_view name);
  // Fails, changing nothing, unless there is one name per field.
  Status SetFieldNames(const std::vector<std::string>& names);

  Frame& SetMeta(FrameMeta m) {
    meta = std::move(m);
    return *this;
  }
  Frame& SetRefID(std::string id) {
    ref_id = std::move(id);
    return *this;
  }
  // (type, version) of meta; ("", 0.0) without meta.
  std::pair<FrameType, FrameTypeVersion> TypeInfo() const;
  void AppendNotices(const std::vector<Notice>& notices);

  // Same name, refId, field names, labels and types, zero rows; no meta, no field configs.
  Frame EmptyCopy() const;
  // The rows whose cell in field i passes `keep`, as a new frame (starting from EmptyCopy). An
  // error from `keep` ends the call with that error.
  Result<Frame> FilterRowsByField(size_t i,
                                  const std::function<Result<bool>(const Cell&)>& keep) const;
  data::TimeSeriesSchema TimeSeriesSchema() const;
  // A bordered text table for debugging; maxFields/maxRows < 0 mean unlimited; maxFields 1 fails.
  Result<std::string> StringTable(int max_fields, int max_rows) const;
};

using Frames = std::vector<std::shared_ptr<Frame>>;

}  // namespace cv::data
