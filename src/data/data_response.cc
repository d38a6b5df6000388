/*
 * Writes query responses as JSON and reads them back. The AppendJSON overloads produce the text
 * for MarshalJSON, WriteJSON and DeepCopy, and readResponse is their counterpart for a single
 * response, used by UnmarshalJSON and DeepCopy. A copy is therefore a round trip through JSON and
 * holds just what the text carries. The functions share no state. The first error ends the work
 * and is returned, except in DeepCopy, which answers it with an empty response.
 */
#include "data/data_response.h"

#include <fmt/format.h>

#include "data/frame_json.h"
#include "data/json_internal.h"
#include "errsource/errsource.h"

namespace cv::data {

// Members come in a fixed order: error, errorSource, status, frames. The local s lets the error
// supply a status when the stored one is not valid, without changing r. The error source is
// written only next to an error, and then even when it is empty.
Status AppendJSON(std::string& out, const DataResponse& r) {
  int s = r.status;
  out += '{';
  if (r.error) {
    out += "\"error\":";
    json::AppendQuoted(out, r.error->Text());
    if (!errsource::IsValidStatus(s)) s = errsource::StatusFromError(*r.error);
    out += ",\"errorSource\":";
    json::AppendQuoted(out, r.error_source);
    out += ',';
  }
  // Turns false for a non-zero status that is not valid: no status member is written, and the
  // frames then need a leading comma only if an error came before them.
  bool wrote_status = true;
  if (errsource::IsValidStatus(s)) {
    out += fmt::format("\"status\":{}", s);
  } else if (s == 0) {
    out += "\"status\":200";
  } else {
    wrote_status = false;
    if (r.error) out.pop_back();  // the comma after "errorSource"
  }
  if (r.frames) {
    if (wrote_status || r.error) out += ',';
    out += "\"frames\":[";
    for (size_t i = 0; i < r.frames->size(); ++i) {
      if (i != 0) out += ',';
      const auto& frame = (*r.frames)[i];
      // An absent frame keeps its place as null, which readResponse turns back into an absent
      // frame.
      if (!frame) {
        out += "null";
        continue;
      }
      if (auto st = AppendFrameJSON(out, *frame); !st) return st;
    }
    out += ']';
  }
  out += '}';
  return Ok();
}

Status AppendJSON(std::string& out, const QueryDataResponse& r) {
  out += "{\"results\":{";
  if (r.responses) {
    bool first = true;
    // The map is sorted by refId, so the order of the members does not depend on the order of
    // insertion.
    for (const auto& [ref_id, response] : *r.responses) {
      if (!first) out += ',';
      first = false;
      json::AppendQuoted(out, ref_id);
      out += ':';
      if (auto st = AppendJSON(out, response); !st) return st;
    }
  }
  out += "}}";
  return Ok();
}

namespace {
template <class R>
Result<std::string> marshal(const R& r, std::string* partial) {
  std::string out;
  auto st = AppendJSON(out, r);
  // Taken before the status check so that a failed call hands over its text too; a copy, because
  // out is still the return value.
  if (partial != nullptr) *partial = out;
  if (!st) return Unexpected(st.error());
  return out;
}
}  // namespace

Result<std::string> MarshalJSON(const DataResponse& r, std::string* partial) {
  return marshal(r, partial);
}
Result<std::string> MarshalJSON(const QueryDataResponse& r, std::string* partial) {
  return marshal(r, partial);
}

Status WriteJSON(json::Writer& w, const DataResponse& r) {
  // Encoded into a separate string first, so a frame that fails leaves nothing of this response in
  // w.
  std::string text;
  if (auto st = AppendJSON(text, r); !st) return st;
  w.Raw(text);
  return Ok();
}

Status WriteJSON(json::Writer& w, const QueryDataResponse& r) {
  std::string text;
  if (auto st = AppendJSON(text, r); !st) return st;
  w.Raw(text);
  return Ok();
}

namespace {

using internal::element;
using simdjson::dom::array;
using simdjson::dom::object;

// Members missing from the object keep the value r came with, so callers pass a fresh response. A
// key other than the four that AppendJSON writes is an error.
Status readResponse(element e, DataResponse& r) {
  object o;
  if (e.get_object().get(o)) return Unexpected(NewError("response: expected a JSON object"));
  for (auto [key, value] : o) {
    if (key == "error") {
      auto text = internal::GetString(value, key);
      if (!text) return Unexpected(text.error());
      r.error = NewError(*std::move(text));
    } else if (key == "errorSource") {
      auto error_source = internal::GetString(value, key);
      if (!error_source) return Unexpected(error_source.error());
      r.error_source = *std::move(error_source);
    } else if (key == "status") {
      int64_t s = 0;
      // s is compared only after get_int64 has succeeded. The range makes the cast below lossless:
      // 2147483647 passes, 2147483648 fails.
      if (value.get_int64().get(s) || s < INT32_MIN || s > INT32_MAX) {
        return Unexpected(NewError("status: expected a 32-bit integer"));
      }
      r.status = int(s);
    } else if (key == "frames") {
      array list;
      if (value.get_array().get(list)) return Unexpected(NewError("frames: expected a JSON array"));
      // Set before the loop, so an empty array gives a present, empty list and not an absent one.
      r.frames.emplace();
      for (element fe : list) {
        if (fe.is_null()) {
          r.frames->push_back(nullptr);
          continue;
        }
        auto frame = std::make_shared<Frame>();
        if (auto st = internal::ReadFrame(fe, *frame); !st) return st;
        r.frames->push_back(std::move(frame));
      }
    } else {
      return Unexpected(NewError(fmt::format("unexpected field: {}", key)));
    }
  }
  return Ok();
}

}  // namespace

Status UnmarshalJSON(std::string_view json, QueryDataResponse& response) {
  // The parser owns the document that root and the elements below point into, so it has to outlive
  // the reading.
  simdjson::dom::parser parser;
  auto root = internal::Parse(parser, json);
  if (!root) return Unexpected(root.error());
  object o;
  if (root->get_object().get(o)) return Unexpected(NewError("expected a JSON object"));
  bool found = false;
  for (auto [key, value] : o) {
    if (key != "results") return Unexpected(NewError(fmt::format("unexpected field: {}", key)));
    if (found) return Unexpected(NewError("already found results"));
    found = true;
    object results;
    if (value.get_object().get(results))
      return Unexpected(NewError("results: expected a JSON object"));
    // Replaces any responses held before the call. An object without "results" never gets here and
    // leaves them as they were.
    response.responses.emplace();
    for (auto [ref_id, entry] : results) {
      DataResponse& r = (*response.responses)[std::string(ref_id)];
      // A repeated refId finds the entry of its first appearance; the reset makes the last one win
      // whole instead of mixing members of both.
      r = DataResponse{};
      if (auto st = readResponse(entry, r); !st) return st;
    }
  }
  return Ok();
}

// The status is copied as written: an unset one that AppendJSON turns into 200 comes back as 200.
DataResponse DeepCopy(const DataResponse& response) {
  std::string text;
  if (!AppendJSON(text, response)) return {};
  simdjson::dom::parser parser;
  auto root = internal::Parse(parser, text);
  DataResponse copy;
  if (!root || !readResponse(*root, copy)) return {};
  return copy;
}

// Source and target must be different objects, because the target's map is cleared before the
// source's is read. The target keeps its own format.
void DeepCopyInto(const QueryDataResponse& source, QueryDataResponse& target) {
  if (!source.responses) {
    target.responses.reset();
    return;
  }
  if (target.responses) {
    target.responses->clear();
  } else {
    target.responses.emplace();
  }
  for (const auto& [ref_id, r] : *source.responses) (*target.responses)[ref_id] = DeepCopy(r);
}

QueryDataResponse DeepCopy(const QueryDataResponse& response) {
  QueryDataResponse copy;
  DeepCopyInto(response, copy);
  return copy;
}

}  // namespace cv::data
