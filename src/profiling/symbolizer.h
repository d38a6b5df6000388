// Stacks of code addresses and their names: capture of the current thread's stack, and the
// symbolizer that names addresses from the symbol tables of the executable and its shared
// objects (local symbols included where the file keeps them), with dladdr as the fallback. A
// Symbolizer reads the process's objects when it is made and the files' symbols on first use;
// it is not thread-safe, so each profile build makes its own or holds a lock around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cv::profiling {

// Fills `out` with the return addresses of the calling thread, innermost first, and returns how
// many. Frames of the capturing function itself are not included. Does not allocate once
// WarmUpUnwinder has run.
int CaptureStack(uintptr_t* out, int capacity);
// Loads the unwinder, which allocates on its first use: called before any hook or signal handler
// may need it.
void WarmUpUnwinder();

struct Symbol {
  std::string name;         // demangled; the raw name when it does not demangle
  std::string system_name;  // as in the symbol table
};

struct CodeMapping {
  uint64_t start = 0;
  uint64_t limit = 0;
  uint64_t file_offset = 0;
  std::string file;
  std::string build_id;  // hexadecimal, "" when the object has none
};

class Symbolizer {
 public:
  Symbolizer();
  ~Symbolizer();
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  // The function that contains `address`; nullptr when no table names it.
  const Symbol* Lookup(uint64_t address);
  // The executable code of each loaded object, the main program first.
  const std::vector<CodeMapping>& Mappings() const { return mappings_; }
  // Index into Mappings() of the mapping that contains `address`, or -1.
  int MappingOf(uint64_t address) const;

 private:
  struct Object;
  std::vector<std::unique_ptr<Object>> objects_;
  std::vector<CodeMapping> mappings_;
  std::vector<int> mapping_object_;            // object index of each mapping
  std::map<uint64_t, Symbol> dladdr_symbols_;  // by symbol start
};

}  // namespace cv::profiling
