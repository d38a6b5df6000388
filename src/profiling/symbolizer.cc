#include "profiling/symbolizer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <map>
#include <unistd.h>

#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace cv::profiling {

namespace {

std::string demangle(const char* raw) {
  int status = 0;
  char* out = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  // C names such as "main" are not mangled and fail here, so they are returned unchanged.
  if (status != 0 || out == nullptr) return raw;
  std::string name(out);
  // The demangler allocates its result with malloc, so it must be released with free.
  std::free(out);
  return name;
}

std::string selfExecutable() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink does not end the text with a NUL, so its length comes from the return value.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The start is an address in the running process, not in the file. The name is an offset because
// the buffer holding the names may move while it grows.
struct FunctionSymbol {
  uint64_t start;
  uint64_t size;
  uint32_t name_offset;
};

}  // namespace

struct Symbolizer::Object {
  std::string file;
  uint64_t bias = 0;
  bool loaded = false;
  std::string names;                      // NUL-separated raw names
  std::vector<FunctionSymbol> functions;  // sorted by start
  std::map<uint64_t, Symbol> named;       // by start address, filled on lookup

  // Reads the full symbol table when the file keeps one, else the dynamic one.
  void load() {
    loaded = true;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
      close(fd);
      return;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return;
    readSymbols(static_cast<const unsigned char*>(map), size);
    munmap(map, size);
  }

  void readSymbols(const unsigned char* data, size_t size) {
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(data);
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64)
      return;
    if (eh->e_shoff == 0 || eh->e_shentsize != sizeof(Elf64_Shdr) ||
        eh->e_shoff + uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr) > size)
      return;
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(data + eh->e_shoff);
    const Elf64_Shdr* table = nullptr;
    // The full table is looked for in the first pass and preferred since it also has local
    // functions; a stripped file leaves the dynamic table for the second.
    for (int pass = 0; pass < 2 && table == nullptr; ++pass) {
      const uint32_t want = pass == 0 ? SHT_SYMTAB : SHT_DYNSYM;
      for (uint16_t i = 0; i < eh->e_shnum; ++i) {
        if (sections[i].sh_type == want) table = &sections[i];
      }
    }
    if (table == nullptr || table->sh_link >= eh->e_shnum) return;
    // A symbol table's sh_link is the section index of the string table that holds its names.
    const Elf64_Shdr& strtab = sections[table->sh_link];
    if (table->sh_offset + table->sh_size > size || strtab.sh_offset + strtab.sh_size > size)
      return;
    const auto* syms = reinterpret_cast<const Elf64_Sym*>(data + table->sh_offset);
    const size_t count = table->sh_size / sizeof(Elf64_Sym);
    const char* strs = reinterpret_cast<const char*>(data + strtab.sh_offset);
    for (size_t i = 0; i < count; ++i) {
      const Elf64_Sym& s = syms[i];
      const int type = ELF64_ST_TYPE(s.st_info);
      // Value 0 marks functions that are imported rather than defined here, so they have no
      // address to match.
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_value == 0 ||
          s.st_name >= strtab.sh_size)
        continue;
      const char* name = strs + s.st_name;
      const size_t len = strnlen(name, strtab.sh_size - s.st_name);
      if (len == 0) continue;
      // The bias turns the file's address into the loaded one: with bias 0x10000, a symbol at
      // 0x1200 starts at 0x11200.
      functions.push_back({bias + s.st_value, s.st_size, static_cast<uint32_t>(names.size())});
      names.append(name, len);
      names.push_back('\0');
    }
    // A global and a local alias often share an address: keep one (the first after sorting).
    std::stable_sort(functions.begin(), functions.end(),
                     [](const auto& a, const auto& b) { return a.start < b.start; });
    functions.erase(std::unique(functions.begin(), functions.end(),
                                [](const auto& a, const auto& b) { return a.start == b.start; }),
                    functions.end());
  }

  const Symbol* lookup(uint64_t address) {
    if (!loaded) load();
    // Finds the first function that starts after the address, then steps back one. With functions
    // at 0x1000 (size 0x40) and 0x2000, address 0x1010 belongs to the first, while 0x1050 lies
    // past its end and gets no name.
    auto it = std::upper_bound(functions.begin(), functions.end(), address,
                               [](uint64_t a, const FunctionSymbol& f) { return a < f.start; });
    if (it == functions.begin()) return nullptr;
    --it;
    // A symbol without size (hand-written code) covers up to the next symbol.
    if (it->size != 0 && address >= it->start + it->size) return nullptr;
    auto [slot, fresh] = named.try_emplace(it->start);
    if (fresh) {
      const char* raw = names.c_str() + it->name_offset;
      slot->second = Symbol{demangle(raw), raw};
    }
    return &slot->second;
  }
};

Symbolizer::Symbolizer() {
  struct Collect {
    Symbolizer* self;
  } collect{this};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* arg) -> int {
        Symbolizer* self = static_cast<Collect*>(arg)->self;
        const bool main_program = self->objects_.empty();
        std::string file = info->dlpi_name != nullptr ? info->dlpi_name : "";
        if (main_program && file.empty()) file = selfExecutable();
        if (file.empty()) return 0;
        auto object = std::make_unique<Object>();
        object->file = file;
        object->bias = info->dlpi_addr;
        std::string build_id;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_NOTE) continue;
          const auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
          const unsigned char* end = p + ph.p_memsz;
          while (p + sizeof(ElfW(Nhdr)) <= end) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
            const unsigned char* name = p + sizeof(ElfW(Nhdr));
            const unsigned char* desc = name + ((note->n_namesz + 3) & ~3u);
            if (desc + note->n_descsz > end) break;
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
                std::memcmp(name, "GNU", 4) == 0) {
              for (uint32_t b = 0; b < note->n_descsz; ++b)
                build_id += fmt::format("{:02x}", desc[b]);
            }
            p = desc + ((note->n_descsz + 3) & ~3u);
          }
        }
        const int object_index = static_cast<int>(self->objects_.size());
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
          self->mappings_.push_back({info->dlpi_addr + ph.p_vaddr,
                                     info->dlpi_addr + ph.p_vaddr + ph.p_memsz, ph.p_offset, file,
                                     build_id});
          self->mapping_object_.push_back(object_index);
        }
        self->objects_.push_back(std::move(object));
        return 0;
      },
      &collect);
}

// Defined here because Object must be complete for the unique_ptr members to delete it.
Symbolizer::~Symbolizer() = default;

int Symbolizer::MappingOf(uint64_t address) const {
  for (size_t i = 0; i < mappings_.size(); ++i) {
    // The limit is exclusive, so adjacent mappings do not both claim an address.
    if (address >= mappings_[i].start && address < mappings_[i].limit) return static_cast<int>(i);
  }
  return -1;
}

const Symbol* Symbolizer::Lookup(uint64_t address) {
  const int m = MappingOf(address);
  if (m >= 0) {
    if (const Symbol* s = objects_[mapping_object_[m]]->lookup(address)) return s;
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_sname == nullptr)
    return nullptr;
  // Keyed by the symbol's start rather than the address asked for, so all addresses in one
  // function share an entry.
  auto [slot, fresh] = dladdr_symbols_.try_emplace(reinterpret_cast<uint64_t>(info.dli_saddr));
  if (fresh) slot->second = Symbol{demangle(info.dli_sname), info.dli_sname};
  return &slot->second;
}

// Must not be inlined, or the return address read below would belong to another frame.
__attribute__((noinline)) int CaptureStack(uintptr_t* out, int capacity) {
  static_assert(sizeof(uintptr_t) == sizeof(void*));
  void** frames = reinterpret_cast<void**>(out);
  const int n = backtrace(frames, capacity);
  // Start at our caller: before it come this function and whatever wraps backtrace (sanitizers
  // do).
  const auto caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  // Used when the caller is not found: drops just this function's frame. With 5 frames and the
  // caller at index 2, the last 3 are moved to the front and 3 is returned.
  int start = 1;
  for (int i = 0; i < n; ++i) {
    if (out[i] == caller) {
      start = i;
      break;
    }
  }
  if (n <= start) return 0;
  // Source and target overlap, which memmove allows and memcpy does not.
  std::memmove(out, out + start, static_cast<size_t>(n - start) * sizeof(uintptr_t));
  return n - start;
}

void WarmUpUnwinder() {
  // The static initializer runs once even when threads call at the same time; later calls do no
  // unwinding.
  static const bool warmed = [] {
    void* frames[4];
    backtrace(frames, 4);
    return true;
  }();
  (void)warmed;
}

}  // namespace cv::profiling
