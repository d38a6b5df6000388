// cvhost's printers of the plugin's JSON frames: a table of every field, and a block chart of one
// time series. Both read the frame themselves; a frame that does not read as JSON is printed as
// it came (the table) or not drawn (the chart), never a failure of the command.
#pragma once

#include <cstddef>
#include <ostream>
#include <string_view>

namespace cvhost {

// One JSON frame (schema and data) as a table of at most `max_rows` rows; the raw text when it
// does not read.
void PrintFrameTable(std::ostream& os, std::string_view frame_json, size_t max_rows);

// The last field of one JSON frame (a time series: a time field and a number field) as a block
// chart of `height` rows over at most `width` columns, each column the mean of its points; nulls
// leave gaps. Nothing is drawn for a frame without numbers.
void PrintFrameChart(std::ostream& os, std::string_view frame_json, int height, size_t width);

}  // namespace cvhost
