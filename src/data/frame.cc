/*
 * Builds, edits, inspects and prints a table made of typed columns. Row operations hand value k to
 * field k through FieldAt, whose bounds check throws, while problems with the table's contents
 * come back as Result errors. RowLen is the gate for code that needs a rectangular table:
 * FilterRowsByField and StringTable call it before they read a cell. TimeSeriesSchema sorts the
 * columns into time, factor and value indices, and renderTable turns the text cells gathered by
 * StringTable into a bordered grid.
 */
#include "data/frame.h"

#include <algorithm>

#include <fmt/format.h>

namespace cv::data {

std::string_view TimeSeriesTypeText(TimeSeriesType t) {
  switch (t) {
    case TimeSeriesType::Long:
      return "long";
    case TimeSeriesType::Wide:
      return "wide";
    default:
      return "not";
  }
}

// Stops at the first bad field in index order: lengths 3, 3, 2, 1 are reported as field 0 against
// field 2, and field 3 is not looked at. Each field is tested for a vector before its length is
// asked for.
Result<size_t> Frame::RowLen() const {
  if (fields.empty()) return size_t{0};
  size_t len = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i].HasVector()) {
      return Unexpected(NewError(fmt::format("frame's field at index {} is nil", i)));
    }
    if (i == 0) {
      len = fields[0].Len();
    } else if (fields[i].Len() != len) {
      return Unexpected(NewError(
          fmt::format("frame has different field lengths, field 0 is len {} but field {} is len {}",
                      len, i, fields[i].Len())));
    }
  }
  return len;
}

// The single bounds check behind the header's cell accessors and the row writers below. The loops
// that walk fields directly, such as DeleteRow and RowCopy, do not need it.
Field& Frame::FieldAt(size_t i) {
  if (i >= fields.size()) {
    throw ProgrammingError(
        fmt::format("field index out of range [{}] with length {}", i, fields.size()));
  }
  return fields[i];
}

const Field& Frame::FieldAt(size_t i) const {
  // Casting away const is sound because the other overload only reads, and the reference goes back
  // out as const.
  return const_cast<Frame*>(this)->FieldAt(i);
}

// Fewer values than fields leave the remaining fields one cell behind, so RowLen then fails. Pass
// one value per field to keep the table rectangular.
void Frame::AppendRow(std::initializer_list<Cell> values) {
  size_t k = 0;
  for (const Cell& v : values) FieldAt(k++).Append(v);
}

void Frame::AppendRow(const std::vector<Cell>& values) {
  for (size_t k = 0; k < values.size(); ++k) FieldAt(k).Append(values[k]);
}

void Frame::InsertRow(size_t r, const std::vector<Cell>& values) {
  for (size_t k = 0; k < values.size(); ++k) FieldAt(k).Insert(r, values[k]);
}

void Frame::SetRow(size_t r, const std::vector<Cell>& values) {
  for (size_t k = 0; k < values.size(); ++k) FieldAt(k).Set(r, values[k]);
}

void Frame::DeleteRow(size_t r) {
  for (Field& f : fields) f.Delete(r);
}

void Frame::Extend(int64_t n) {
  for (Field& f : fields) f.Extend(n);
}

void Frame::SetRowCapacity(int64_t n) {
  for (Field& f : fields) {
    if (f.HasVector()) f.Grow(n);
  }
}

void Frame::Clear() {
  for (Field& f : fields) f.Clear();
}

std::vector<Cell> Frame::RowCopy(size_t r) const {
  std::vector<Cell> row;
  row.reserve(fields.size());
  for (const Field& f : fields) row.push_back(f.CopyAt(r));
  return row;
}

// The result follows field order, not the order of types. TimeSeriesSchema relies on that when it
// takes element 0 as the first time column.
std::vector<size_t> Frame::TypeIndices(std::initializer_list<FieldType> types) const {
  std::vector<size_t> out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (std::find(types.begin(), types.end(), fields[i].Type()) != types.end()) out.push_back(i);
  }
  return out;
}

// The returned pointer points into the fields vector, so adding or removing fields can leave it
// dangling.
std::pair<const Field*, int> Frame::FieldByName(std::string_view n) const {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == n) return {&fields[i], int(i)};
  }
  return {nullptr, -1};
}

std::pair<Field*, int> Frame::FieldByName(std::string_view n) {
  // as_const selects the const overload; without it this call would recurse into itself.
  auto [f, i] = std::as_const(*this).FieldByName(n);
  return {const_cast<Field*>(f), i};
}

Status Frame::SetFieldNames(const std::vector<std::string>& names) {
  if (names.size() != fields.size()) {
    return Unexpected(NewError(fmt::format(
        "can not set field names, number of names {} does not match frame field length {}",
        names.size(), fields.size())));
  }
  for (size_t i = 0; i < names.size(); ++i) fields[i].name = names[i];
  return Ok();
}

std::pair<FrameType, FrameTypeVersion> Frame::TypeInfo() const {
  if (!meta) return {};
  return {meta->type, meta->type_version};
}

void Frame::AppendNotices(const std::vector<Notice>& notices) {
  // Creates meta even when notices is empty, and from then on the frame's JSON carries a meta
  // object.
  if (!meta) meta.emplace();
  meta->notices.insert(meta->notices.end(), notices.begin(), notices.end());
}

Frame Frame::EmptyCopy() const {
  Frame out(name);
  out.ref_id = ref_id;
  out.fields.reserve(fields.size());
  for (const Field& f : fields) {
    // A field without a vector stays without one, so RowLen reports the copy just as it reports
    // the original.
    out.fields.emplace_back(f.name, f.labels, f.HasVector() ? f.vector().NewEmpty() : nullptr);
  }
  return out;
}

Result<Frame> Frame::FilterRowsByField(size_t i,
                                       const std::function<Result<bool>(const Cell&)>& keep) const {
  Frame out = EmptyCopy();
  // Checked before the loop so that At and RowCopy read from columns of equal length. Index i is
  // checked inside At, so a frame with zero rows accepts an i outside the list.
  auto rows = RowLen();
  if (!rows) return Unexpected(rows.error());
  for (size_t r = 0; r < *rows; ++r) {
    auto ok = keep(At(i, r));
    if (!ok) return Unexpected(ok.error());
    // RowCopy yields one value per field, which keeps the columns of the result equally long. Rows
    // that fail the test are not copied.
    if (*ok) out.AppendRow(RowCopy(r));
  }
  return out;
}

// Fields (time, string, double) give time_index 0, factors {1}, values {2} and Long; without the
// string column the result is Wide. With a time column but no value column the type is Not, yet
// the indices stay filled in.
data::TimeSeriesSchema Frame::TimeSeriesSchema() const {
  data::TimeSeriesSchema s;
  if (fields.empty()) return s;
  auto times = TypeIndices({FieldType::Time, FieldType::NullableTime});
  // time_index is 0 here although no time column exists, so callers must look at type before they
  // use it.
  if (times.empty()) return s;
  s.time_index = times[0];
  s.time_is_nullable = fields[s.time_index].Nullable();
  for (size_t i = 0; i < fields.size(); ++i) {
    // Just the first time column is skipped; a second one falls to the default case and counts as
    // a value.
    if (i == s.time_index) continue;
    switch (fields[i].Type()) {
      case FieldType::String:
      case FieldType::NullableString:
      case FieldType::Bool:
      case FieldType::NullableBool:
        s.factor_indices.push_back(i);
        break;
      default:
        s.value_indices.push_back(i);
    }
  }
  if (s.value_indices.empty()) {
    s.type = TimeSeriesType::Not;
  } else {
    s.type = s.factor_indices.empty() ? TimeSeriesType::Wide : TimeSeriesType::Long;
  }
  return s;
}

namespace {

// Rows of text per cell -> a bordered table: each cell may hold several lines.
std::string renderTable(const std::vector<std::vector<std::string>>& rows, size_t header_rows) {
  // Every row must have as many cells as rows[0]. The views collected below point into rows, which
  // has to outlive them.
  if (rows.empty()) return {};
  const size_t cols = rows[0].size();
  std::vector<std::vector<std::vector<std::string_view>>> lines(rows.size());
  std::vector<size_t> width(cols, 0);
  for (size_t r = 0; r < rows.size(); ++r) {
    lines[r].resize(cols);
    for (size_t c = 0; c < cols; ++c) {
      std::string_view cell = rows[r][c];
      size_t start = 0;
      while (true) {
        size_t nl = cell.find('\n', start);
        // A count of npos takes the rest of the cell. An empty cell still yields one empty line,
        // so a row is at least one line high.
        std::string_view line = cell.substr(start, nl == std::string_view::npos ? nl : nl - start);
        lines[r][c].push_back(line);
        // Widths count bytes, so text with multi-byte characters takes more padding than it shows.
        width[c] = std::max(width[c], line.size());
        if (nl == std::string_view::npos) break;
        start = nl + 1;
      }
    }
  }
  std::string border = "+";
  // The extra 2 is the space on each side of the text. For width 5, "abc" is written as one space,
  // three letters and three spaces, which matches the seven dashes.
  for (size_t w : width) border += std::string(w + 2, '-') + "+";
  border += '\n';
  std::string out = border;
  for (size_t r = 0; r < rows.size(); ++r) {
    size_t height = 0;
    for (const auto& cell : lines[r]) height = std::max(height, cell.size());
    for (size_t l = 0; l < height; ++l) {
      out += '|';
      for (size_t c = 0; c < cols; ++c) {
        // Cells with fewer lines than the tallest one in the row are filled up with blank lines.
        std::string_view line = l < lines[r][c].size() ? lines[r][c][l] : std::string_view();
        out += ' ';
        out += line;
        out += std::string(width[c] - line.size() + 1, ' ');
        out += '|';
      }
      out += '\n';
    }
    if (r + 1 == header_rows) out += border;
  }
  out += border;
  return out;
}

}  // namespace

Result<std::string> Frame::StringTable(int max_fields, int max_rows) const {
  if (max_fields == 1) {
    return Unexpected(NewError(fmt::format(
        "maxFields must be less than 0 (unlimited) or greather than 2, got {}", max_fields)));
  }
  auto rows = RowLen();
  if (!rows) return Unexpected(rows.error());
  std::string out =
      fmt::format("Name: {}\nDimensions: {} Fields by {} Rows\n", name, fields.size(), *rows);
  if (fields.empty()) return out;

  const bool cut_fields = max_fields > 0 && size_t(max_fields) < fields.size();
  // The marker column takes one of the allowed places: 5 fields with a limit of 3 show 2 fields
  // and "...+3 field...". A limit of 0 does not cut fields.
  const size_t shown = cut_fields ? size_t(max_fields) - 1 : fields.size();
  const bool cut_rows = max_rows >= 0 && size_t(max_rows) < *rows;
  // The "..." row counts towards the limit as well: 100 rows with a limit of 10 show 9 rows and
  // the marker. A limit of 0 prints the header alone, without a marker row.
  const size_t shown_rows = cut_rows ? (max_rows == 0 ? 0 : size_t(max_rows) - 1) : *rows;

  std::vector<std::vector<std::string>> table;
  std::vector<std::string> header;
  for (size_t i = 0; i < shown; ++i) {
    const Field& f = fields[i];
    header.push_back(fmt::format("Name: {}\nLabels: {}\nType: {}", f.name,
                                 f.labels ? f.labels->String() : "", String(f.Type())));
  }
  if (cut_fields) header.push_back(fmt::format("...+{} field...", fields.size() - shown));
  table.push_back(std::move(header));
  for (size_t r = 0; r < shown_rows; ++r) {
    std::vector<std::string> line;
    for (size_t i = 0; i < shown; ++i) line.push_back(CellText(fields[i].CopyAt(r)));
    if (cut_fields) line.push_back("...");
    table.push_back(std::move(line));
  }
  // Sized from the header row, so it also fills the marker column when fields were cut.
  if (cut_rows && max_rows > 0) table.emplace_back(table[0].size(), "...");
  out += renderTable(table, 1);
  return out;
}

}  // namespace cv::data
