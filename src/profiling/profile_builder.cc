/*
 * Builds one pprof message step by step and turns it into gzip bytes. Strings, functions and
 * locations are each entered once: a map answers repeats, and a new id comes from the current
 * length of the matching table, so map and table must grow together. Callers turn captured return
 * addresses into call sites, trim the recorder's frames, pass the rest to Locations and give the
 * resulting ids to AddSample. Finish comes last, because it adds the mappings and moves the
 * message out.
 */
#include "profiling/profile_builder.h"

#include <chrono>
#include <zlib.h>

#include "core/error.h"

namespace cv::profiling {

ProfileBuilder::ProfileBuilder(std::initializer_list<ValueTypeName> sample_types,
                               ValueTypeName period_type, int64_t period) {
  // Index 0 of a pprof string table is reserved, so it is entered in both the table and the map
  // before the first call of String. The first new text after it gets index 1.
  profile_.add_string_table("");
  strings_.emplace("", 0);
  for (const ValueTypeName& vt : sample_types) {
    auto* t = profile_.add_sample_type();
    t->set_type(String(vt.type));
    t->set_unit(String(vt.unit));
  }
  profile_.mutable_period_type()->set_type(String(period_type.type));
  profile_.mutable_period_type()->set_unit(String(period_type.unit));
  profile_.set_period(period);
  profile_.set_time_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
  mapping_used_.assign(symbolizer_.Mappings().size(), false);
}

int64_t ProfileBuilder::String(std::string_view text) {
  // The table's length before the append is the index the new text will have: with 5 entries a new
  // text gets 5 and is then stored there, while a known text keeps its old index.
  auto [it, fresh] = strings_.try_emplace(std::string(text), profile_.string_table_size());
  if (fresh) profile_.add_string_table(std::string(text));
  return it->second;
}

uint64_t ProfileBuilder::functionId(const Symbol& symbol) {
  // Keyed by system name, so all addresses inside one function share one entry. Ids start at 1
  // because 0 means "no function" in pprof.
  auto [it, fresh] = functions_.try_emplace(symbol.system_name, profile_.function_size() + 1);
  if (fresh) {
    auto* f = profile_.add_function();
    f->set_id(it->second);
    f->set_name(String(symbol.name));
    f->set_system_name(String(symbol.system_name));
  }
  return it->second;
}

std::vector<uint64_t> ProfileBuilder::Locations(std::span<const uintptr_t> stack) {
  std::vector<uint64_t> ids;
  ids.reserve(stack.size());
  for (uintptr_t address : stack) {
    auto [it, fresh] = locations_.try_emplace(address, profile_.location_size() + 1);
    if (fresh) {
      auto* loc = profile_.add_location();
      loc->set_id(it->second);
      loc->set_address(address);
      // A negative result means that no mapping holds the address; the location then keeps mapping
      // id 0, which pprof reads as none. Likewise an address without a symbol stays in the
      // profile, only without a line.
      const int m = symbolizer_.MappingOf(address);
      if (m >= 0) {
        loc->set_mapping_id(static_cast<uint64_t>(m) + 1);
        mapping_used_[static_cast<size_t>(m)] = true;
      }
      if (const Symbol* symbol = symbolizer_.Lookup(address)) {
        loc->add_line()->set_function_id(functionId(*symbol));
      }
    }
    ids.push_back(it->second);
  }
  return ids;
}

void ProfileBuilder::AddSample(std::span<const uint64_t> location_ids,
                               std::span<const int64_t> values, const LabelSet& labels) {
  // Checked before anything is added, so a throw leaves the profile as it was.
  if (values.size() != static_cast<size_t>(profile_.sample_type_size()))
    throw ProgrammingError("profile sample has the wrong number of values");
  auto* s = profile_.add_sample();
  for (uint64_t id : location_ids) s->add_location_id(id);
  for (int64_t v : values) s->add_value(v);
  for (const auto& [k, v] : labels.Labels()) {
    auto* l = s->add_label();
    l->set_key(String(k));
    l->set_str(String(v));
  }
}

void ProfileBuilder::AddSample(std::span<const uint64_t> location_ids,
                               std::span<const int64_t> values, std::string_view num_key,
                               int64_t num) {
  AddSample(location_ids, values);
  auto* l = profile_.mutable_sample(profile_.sample_size() - 1)->add_label();
  l->set_key(String(num_key));
  l->set_num(num);
}

perftools::profiles::Profile ProfileBuilder::Finish() && {
  // Mapping ids are positions in the symbolizer's list plus one; unused ones are still written so
  // that the ids stay dense and valid, and the main program comes first as the tools expect.
  const auto& mappings = symbolizer_.Mappings();
  for (size_t i = 0; i < mappings.size(); ++i) {
    const CodeMapping& cm = mappings[i];
    auto* m = profile_.add_mapping();
    m->set_id(i + 1);
    m->set_memory_start(cm.start);
    m->set_memory_limit(cm.limit);
    m->set_file_offset(cm.file_offset);
    m->set_filename(String(cm.file));
    m->set_build_id(String(cm.build_id));
    m->set_has_functions(mapping_used_[i]);
  }
  return std::move(profile_);
}

std::span<const uintptr_t> TrimRecorderFrames(std::span<const uintptr_t> stack,
                                              Symbolizer& symbolizer) {
  static constexpr std::string_view kRecorderPrefixes[] = {
      "cv::profiling::internal::", "cv::profiling::RecordAllocation", "operator new",
      "operator delete"};
  size_t skip = 0;
  // Stops at the first frame that is unnamed or not a recorder's, so matching names deeper in the
  // stack stay. RecordAllocation, operator new, Foo, main gives skip = 2 and leaves Foo, main. The
  // result is a view into `stack`, which must outlive it.
  for (; skip < stack.size(); ++skip) {
    const Symbol* s = symbolizer.Lookup(stack[skip]);
    if (s == nullptr) break;
    bool recorder = false;
    for (std::string_view p : kRecorderPrefixes) recorder = recorder || s->name.starts_with(p);
    if (!recorder) break;
  }
  return skip == stack.size() ? stack : stack.subspan(skip);
}

std::vector<uintptr_t> CallSites(std::span<const uintptr_t> return_addresses) {
  std::vector<uintptr_t> out(return_addresses.begin(), return_addresses.end());
  // A zero address stays zero; subtracting would wrap it to the highest address.
  for (uintptr_t& a : out) a -= a != 0 ? 1 : 0;
  return out;
}

std::string GzipFastest(std::string_view data) {
  z_stream zs{};
  // 15 + 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw ProgrammingError("deflateInit2 failed");
  std::string out;
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can take all
  // the input and write the trailer.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  // The count is read before deflateEnd, and the stream is released before the result is checked,
  // so the throw below does not leak zlib's state.
  const size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw ProgrammingError("gzip of a profile did not finish");
  out.resize(written);
  return out;
}

std::string SerializeGzipped(const perftools::profiles::Profile& profile) {
  return GzipFastest(profile.SerializeAsString());
}

}  // namespace cv::profiling
