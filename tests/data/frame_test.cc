#include "data/frame.h"

#include <bit>
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cv::data {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

Time At(std::chrono::nanoseconds ns) {
  return Time(ns);
}

TEST(FieldType, TextsAndTwins) {
  EXPECT_EQ(String(FieldType::NullableFloat64), "[]*float64");
  EXPECT_EQ(String(FieldType::Time), "[]time.Time");
  EXPECT_EQ(String(FieldType(0)), "invalid/unsupported");
  EXPECT_EQ(ItemTypeString(FieldType(31)), "invalid/unsupported type");
  EXPECT_EQ(ItemTypeString(FieldType::NullableJSON), "*json.RawMessage");
  // The values 1 to 30 form pairs, an odd plain type followed by its even nullable twin, so 0 and
  // 31 are the nearest values outside the range. A type added without its twin would break the
  // parity test.
  for (int t = 1; t <= 30; ++t) {
    const auto type = FieldType(t);
    EXPECT_EQ(Nullable(type), t % 2 == 0) << t;
    // Going to the plain twin and back must land on the same nullable type, whichever twin the
    // loop started from.
    EXPECT_EQ(NullableType(NonNullableType(type)), NullableType(type)) << t;
    EXPECT_TRUE(Nullable(NullableType(type)) && !Nullable(NonNullableType(type))) << t;
    auto [back, ok] = FieldTypeFromItemTypeString(ItemTypeString(type));
    EXPECT_TRUE(ok && back == type) << t;
  }
  EXPECT_THROW(NullableType(FieldType(0)), ProgrammingError);
  try {
    NonNullableType(FieldType(31));
  } catch (const ProgrammingError& e) {
    EXPECT_STREQ(e.what(), "unsupported vector ptype: []invalid/unsupported type");
  }
}

TEST(FieldType, FromItemTypeStringAliases) {
  const std::pair<std::string_view, FieldType> good[] = {{"int", FieldType::Int64},
                                                         {"float", FieldType::Float64},
                                                         {"double", FieldType::Float64},
                                                         {"boolean", FieldType::Bool},
                                                         {"time", FieldType::Time},
                                                         {"json", FieldType::JSON},
                                                         {"*time.Time", FieldType::NullableTime}};
  for (auto [text, want] : good) {
    auto [type, ok] = FieldTypeFromItemTypeString(text);
    EXPECT_TRUE(ok) << text;
    EXPECT_EQ(type, want) << text;
  }
  for (std::string_view bad : {"Float64", "", "int128"}) {
    auto [type, ok] = FieldTypeFromItemTypeString(bad);
    EXPECT_FALSE(ok) << bad;
    EXPECT_EQ(type, FieldType::NullableString) << bad;
  }
  EXPECT_EQ(FieldTypeFromJSON("\"double\"").value(), FieldType::Float64);
  EXPECT_EQ(FieldTypeFromJSON("\"x\"").error().Text(), "unknown field type: x");
}

TEST(Vector, InsertDeleteGrowAndBadIndices) {
  // The edits run {1,2}, {1,2,3}, {0,1,2,3}. Index 5 is then refused because an insert may go at
  // most at the length, 4, and deleting index 1 leaves {0,2,3}.
  Field f = NewField("v", std::nullopt, std::vector<int64_t>{1, 2});
  f.Insert(2, int64_t{3});  // at Len: append
  f.Insert(0, int64_t{0});
  EXPECT_THROW(f.Insert(5, int64_t{9}), ProgrammingError);
  EXPECT_EQ(f.Len(), 4u);
  f.Delete(1);
  EXPECT_THAT(f.Values<int64_t>().Values(), ElementsAre(0, 2, 3));
  EXPECT_THROW(f.At(3), ProgrammingError);
  EXPECT_THROW(f.Set(0, 1.5), ProgrammingError);  // wrong kind
  // A null is refused as well, because the elements of this column are plain int64_t.
  EXPECT_THROW(f.Set(0, std::nullopt), ProgrammingError);
  EXPECT_THROW(f.Extend(-1), ProgrammingError);

  // Zero and negative amounts are accepted and change nothing. Grow counts from the length, not
  // the capacity: 3 cells plus room for 10 more gives 13.
  f.Grow(0);
  f.Grow(-3);
  f.Grow(10);
  EXPECT_EQ(f.Capacity(), 13u);
  const void* storage = f.PointerAt(0);
  f.Grow(5);  // enough room already: no reallocation
  // The extension uses exactly the 10 spare cells, so the address taken earlier must still hold.
  f.Extend(10);
  EXPECT_EQ(f.PointerAt(0), storage);
  // Clearing drops the cells but keeps the storage for reuse.
  f.Clear();
  EXPECT_EQ(f.Len(), 0u);
  EXPECT_EQ(f.Capacity(), 13u);

  try {
    f.Insert(1, int64_t{1});
    FAIL();
  } catch (const ProgrammingError& e) {
    EXPECT_STREQ(e.what(), "Invalid index; vector length should be greater or equal to that index");
  }
}

TEST(Vector, NullableCellsAndExtend) {
  Field f = NewField("v", std::nullopt, std::vector<std::optional<std::string>>{"a", std::nullopt});
  EXPECT_EQ(f.Type(), FieldType::NullableString);
  EXPECT_FALSE(f.NilAt(0));
  EXPECT_TRUE(f.NilAt(1));
  // For a null, ConcreteAt gives the zero value of the element type with false. The flag is what
  // tells a null from a real empty string.
  EXPECT_EQ(f.ConcreteAt(1), std::make_pair(Element(std::string()), false));
  EXPECT_EQ(f.ConcreteAt(0), std::make_pair(Element(std::string("a")), true));
  // New cells in a nullable column start as null, here at indices 2 and 3.
  f.Extend(2);
  EXPECT_EQ(f.At(3), std::nullopt);
  // SetConcrete takes the plain value and stores it as a non-null cell, so reading it back gives a
  // filled optional.
  f.SetConcrete(3, std::string("z"));
  EXPECT_EQ(f.CopyAt(3), Cell(std::string("z")));
  f.Set(0, std::nullopt);
  EXPECT_TRUE(f.NilAt(0));
  // Cells 0, 1 and 2 are null by now and cell 3 holds "z".
  EXPECT_EQ(f.NullableValues<std::string>().NullCount(), 3u);

  // A column made from a type and a length is filled with zero values when the type is plain and
  // with nulls when it is nullable.
  Field plain = NewFieldFromFieldType(FieldType::Time, 2);
  EXPECT_EQ(plain.At(1), Cell(Time{}));
  Field nulls = NewFieldFromFieldType(FieldType::NullableEnum, 2);
  EXPECT_TRUE(nulls.NilAt(0) && nulls.NilAt(1));
  EXPECT_THROW(NewFieldFromFieldType(FieldType(0), 1), ProgrammingError);
  EXPECT_THROW(NewFieldFromFieldType(FieldType(31), 1), ProgrammingError);
}

TEST(Field, NewFieldRejectsUnsupportedArrays) {
  try {
    NewField("x", std::nullopt, std::vector<long long>{1});
    FAIL();
  } catch (const ProgrammingError& e) {
    EXPECT_THAT(e.what(),
                HasSubstr("field 'x' specified with unsupported type std::vector<long long"));
  }
  // The caller's array is copied.
  std::vector<double> values{1, 2};
  Field f = NewField("x", std::nullopt, values);
  values[0] = 9;
  EXPECT_EQ(f.At(0), Cell(1.0));
}

TEST(Field, FloatAt) {
  // A null becomes a NaN with this exact bit pattern. NaN compares unequal even to itself, so the
  // check further down compares the bits.
  const double kNullNaN = std::bit_cast<double>(uint64_t{0x7FF8000000000001});
  struct Case {
    Field field;
    size_t row;
    double want;
  };
  // UINT64_MAX has no exact double, so both sides round to 2^64. Times become whole milliseconds:
  // the fraction .123456789 s keeps 123, and -1.5 ms gives -1 where rounding down would give -2. A
  // null bool counts as 0, unlike the null double and null time tested below.
  Case cases[] = {
      {NewField("", std::nullopt, std::vector<uint64_t>{UINT64_MAX}), 0, 18446744073709551615.0},
      {NewField("", std::nullopt, std::vector<int8_t>{-5}), 0, -5},
      {NewField("", std::nullopt, std::vector<std::optional<bool>>{std::nullopt}), 0, 0},
      {NewField("", std::nullopt, std::vector<bool>{true}), 0, 1},
      {NewField("", std::nullopt, std::vector<std::string>{"2.5e3"}), 0, 2500},
      {NewField("", std::nullopt, std::vector<Time>{At(1'577'836'800'123'456'789ns)}), 0,
       1577836800123.0},
      {NewField("", std::nullopt, std::vector<Time>{At(-1'500'000ns)}), 0, -1},  // toward zero
  };
  for (auto& c : cases) {
    auto got = c.field.FloatAt(c.row);
    ASSERT_TRUE(got.has_value()) << String(c.field.Type());
    EXPECT_EQ(*got, c.want) << String(c.field.Type());
  }
  for (Field f : {NewField("", std::nullopt, std::vector<std::optional<double>>{std::nullopt}),
                  NewField("", std::nullopt, std::vector<std::optional<Time>>{std::nullopt})}) {
    EXPECT_EQ(std::bit_cast<uint64_t>(f.FloatAt(0).value()), std::bit_cast<uint64_t>(kNullNaN));
    // Two layers are at work: the conversion succeeds, and the optional inside the result is
    // empty. Callers who must tell null from NaN need this method.
    EXPECT_EQ(f.NullableFloatAt(0).value(), std::nullopt);
  }
  auto bad = NewField("", std::nullopt, std::vector<std::string>{"abc"}).FloatAt(0);
  EXPECT_EQ(bad.error().Text(), "strconv.ParseFloat: parsing \"abc\": invalid syntax");
  // The text is a well-formed number, but it exceeds the largest double, about 1.8e308, so the
  // error differs from the one for bad syntax.
  auto huge = NewField("", std::nullopt, std::vector<std::string>{"1e400"}).FloatAt(0);
  EXPECT_THAT(huge.error().Text(), HasSubstr("value out of range"));
  auto json = NewField("", std::nullopt, std::vector<RawMessage>{{"1"}}).NullableFloatAt(0);
  EXPECT_EQ(json.error().Text(), "unsupported field type data.FieldType");
  auto nb = NewField("", std::nullopt, std::vector<std::optional<bool>>{true}).NullableFloatAt(0);
  EXPECT_EQ(nb.value(), 1.0);
}

// Builds a fresh three-row series with a null in the middle row. Tests depend on its details: the
// labels, config and meta for copying, the null for filtering, and the times 1s to 3s for row
// edits.
Frame seriesFrame() {
  Frame f("s");
  f.ref_id = "A";
  f.fields.push_back(NewField("time", std::nullopt, std::vector<Time>{At(1s), At(2s), At(3s)}));
  f.fields.push_back(NewField("value", Labels{{"a", "b"}},
                              std::vector<std::optional<double>>{1.5, std::nullopt, 3}));
  f.fields[1].config = FieldConfig{.display_name_from_ds = "a.b"};
  f.meta = FrameMeta{.type = "timeseries-multi"};
  return f;
}

TEST(Frame, RowLenAndMalformedFrames) {
  Frame empty;
  EXPECT_EQ(empty.RowLen().value(), 0u);
  Frame f = seriesFrame();
  EXPECT_EQ(f.RowLen().value(), 3u);
  f.fields[1].Delete(0);
  EXPECT_EQ(f.RowLen().error().Text(),
            "frame has different field lengths, field 0 is len 3 but field 1 is len 2");
  f.fields.emplace_back();
  // Brings field 1 back to three rows, so the lengths agree and the default-constructed field is
  // the fault that RowLen reports.
  f.fields[1].Extend(1);
  EXPECT_EQ(f.RowLen().error().Text(), "frame's field at index 2 is nil");
  // Rows still gives a number where RowLen returns an error, so it cannot serve as a test of a
  // well-formed frame.
  EXPECT_EQ(f.Rows(), 3u);
}

TEST(Frame, RowOperations) {
  Frame f = seriesFrame();
  // The times go from 1,2,3 to 1,2,3,4 and then 0,1,2,3,4. Row 0 is overwritten with 9 and
  // deleted, which puts 1s first again and leaves four rows.
  f.AppendRow({At(4s), 4.0});
  f.InsertRow(0, {At(0s), std::nullopt});
  EXPECT_EQ(f.RowLen().value(), 5u);
  EXPECT_EQ(f.RowCopy(0), (std::vector<Cell>{At(0s), std::nullopt}));
  f.SetRow(0, {At(9s), 9.0});
  // The field index comes first and the row second, here and in At.
  EXPECT_EQ(f.FloatAt(1, 0).value(), 9.0);
  f.DeleteRow(0);
  EXPECT_EQ(f.At(0, 0), Cell(At(1s)));
  // The third value has no field to go to. The throw leaves the earlier fields one row longer, so
  // a caller that catches it holds a changed frame.
  EXPECT_THROW(f.AppendRow({At(5s), 5.0, 1.0}), ProgrammingError);
  EXPECT_EQ(f.fields[0].Len(), 5u);  // fields before the failing one are extended
  EXPECT_THROW(f.At(7, 0), ProgrammingError);
  EXPECT_EQ(f.FieldByName("value").second, 1);
  EXPECT_EQ(f.FieldByName("Value").second, -1);
  EXPECT_THAT(f.TypeIndices({FieldType::NullableFloat64, FieldType::Bool}), ElementsAre(1));
  // A wrong number of names is refused before anything is renamed, as the unchanged "time" shows.
  EXPECT_EQ(f.SetFieldNames({"x"}).error().Text(),
            "can not set field names, number of names 1 does not match frame field length 2");
  EXPECT_EQ(f.fields[0].name, "time");
  f.AppendNotices({Notice{.severity = NoticeSeverity::Warning, .text = "w"}});
  EXPECT_EQ(f.meta->notices.size(), 1u);
  EXPECT_EQ(Frame().TypeInfo().second, FrameTypeVersion{});
}

TEST(Frame, EmptyCopyDropsMetaAndConfig) {
  Frame f = seriesFrame();
  // The copy has the same columns, with names, types and labels but no rows.
  Frame c = f.EmptyCopy();
  EXPECT_EQ(c.name, "s");
  EXPECT_EQ(c.ref_id, "A");
  EXPECT_FALSE(c.meta);
  ASSERT_EQ(c.fields.size(), 2u);
  EXPECT_EQ(c.fields[1].Type(), FieldType::NullableFloat64);
  EXPECT_EQ(c.fields[1].labels, (Labels{{"a", "b"}}));
  EXPECT_FALSE(c.fields[1].config);
  EXPECT_EQ(c.Rows(), 0u);
}

TEST(Frame, FilterRowsByField) {
  Frame f = seriesFrame();
  auto kept = f.FilterRowsByField(1, [](const Cell& c) -> Result<bool> { return c.has_value(); });
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->RowLen().value(), 2u);
  EXPECT_EQ(kept->At(0, 1), Cell(At(3s)));
  auto failed = f.FilterRowsByField(
      0, [](const Cell&) -> Result<bool> { return Unexpected(NewError("stop")); });
  EXPECT_EQ(failed.error().Text(), "stop");
  f.fields[0].Delete(0);
  EXPECT_FALSE(
      f.FilterRowsByField(0, [](const Cell&) -> Result<bool> { return true; }).has_value());
}

TEST(Frame, TimeSeriesSchema) {
  auto frame = [](std::vector<FieldType> types) {
    Frame f;
    for (FieldType t : types) f.fields.push_back(NewFieldFromFieldType(t, 0));
    return f.TimeSeriesSchema();
  };
  auto wide = frame({FieldType::Time, FieldType::Float64});
  EXPECT_EQ(wide.type, TimeSeriesType::Wide);
  EXPECT_THAT(wide.value_indices, ElementsAre(1));
  auto long_ =
      frame({FieldType::Float64, FieldType::NullableTime, FieldType::String, FieldType::Time});
  EXPECT_EQ(long_.type, TimeSeriesType::Long);
  EXPECT_EQ(long_.time_index, 1u);
  EXPECT_TRUE(long_.time_is_nullable);
  EXPECT_THAT(long_.value_indices, ElementsAre(0, 3));
  EXPECT_THAT(long_.factor_indices, ElementsAre(2));
  EXPECT_EQ(frame({FieldType::Float64}).type, TimeSeriesType::Not);
  EXPECT_EQ(frame({FieldType::Time, FieldType::Bool}).type, TimeSeriesType::Not);
  EXPECT_EQ(TimeSeriesTypeText(TimeSeriesType(7)), "not");
}

TEST(Frame, StringTable) {
  Frame f = seriesFrame();
  EXPECT_EQ(f.StringTable(1, -1).error().Text(),
            "maxFields must be less than 0 (unlimited) or greather than 2, got 1");
  auto all = f.StringTable(-1, -1).value();
  EXPECT_THAT(all, HasSubstr("Name: s\nDimensions: 2 Fields by 3 Rows\n"));
  EXPECT_THAT(all, HasSubstr("Labels: a=b"));
  EXPECT_THAT(all, HasSubstr("Type: []*float64"));
  EXPECT_THAT(all, HasSubstr("null"));
  EXPECT_THAT(all, HasSubstr("1970-01-01 00:00:03 +0000 UTC"));
  f.fields.push_back(NewField("flag", std::nullopt, std::vector<bool>{true, false, true}));
  // With a limit of 2, the second column is given to the note, so one of three fields is shown and
  // the note counts the other two. Rows are cut in the same way.
  auto cut = f.StringTable(2, 2).value();
  EXPECT_THAT(cut, HasSubstr("...+2 field..."));
  EXPECT_THAT(cut, Not(HasSubstr("Name: value")));
  EXPECT_THAT(cut, Not(HasSubstr("00:00:02")));  // only one real row, then "..."
  EXPECT_THAT(cut, HasSubstr("00:00:01"));
}

}  // namespace
}  // namespace cv::data
