/*
 * Turns a JSON stamp linked into the executable into an Info and writes an Info back as JSON. Both
 * directions use the same four keys, and a program linked without a stamp gets an error from the
 * parser, not an empty Info.
 */
#include "app/build_info.h"

#include <simdjson.h>

#include "core/json_writer.h"

namespace cv::app {

// Programs without a stamp (tests, tools) get this empty one; the executable links a stamp object
// whose strong definition replaces it.
[[gnu::weak]] std::string_view BuildInfoStamp() {
  return {};
}

Result<Info> ParseBuildInfo(std::string_view stamp) {
  if (stamp.empty()) return Unexpected(NewError("build info was not set when this was compiled"));
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // parse copies the input into a padded buffer where needed, so the stamp itself needs no
  // simdjson padding.
  if (auto err = parser.parse(stamp.data(), stamp.size()).get(doc))
    return Unexpected(NewError(simdjson::error_message(err)));
  simdjson::dom::object object;
  if (auto err = doc.get(object)) return Unexpected(NewError(simdjson::error_message(err)));
  Info info;
  // Unknown keys leave err at SUCCESS and are skipped; a known key with the wrong type, such as a
  // string for "time", fails the whole parse and is named in the error.
  for (auto [key, value] : object) {
    simdjson::error_code err = simdjson::SUCCESS;
    if (key == "time") {
      err = value.get(info.time);
    } else if (key == "pluginID") {
      std::string_view s;
      err = value.get(s);
      info.plugin_id = s;
    } else if (key == "version") {
      std::string_view s;
      err = value.get(s);
      info.version = s;
    } else if (key == "commit") {
      std::string_view s;
      err = value.get(s);
      info.commit = s;
    }
    if (err)
      return Unexpected(
          NewError(std::string(simdjson::error_message(err)) + " at key " + std::string(key)));
  }
  return info;
}

// Zero and empty fields are left out: time 7 and version "1.2" alone give
// {"time":7,"version":"1.2"}.
std::string BuildInfoJson(const Info& info) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  if (info.time != 0) w.Key("time").Int(info.time);
  if (!info.plugin_id.empty()) w.Key("pluginID").String(info.plugin_id);
  if (!info.version.empty()) w.Key("version").String(info.version);
  if (!info.commit.empty()) w.Key("commit").String(info.commit);
  w.EndObject();
  return out;
}

}  // namespace cv::app
