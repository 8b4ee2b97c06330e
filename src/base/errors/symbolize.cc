/*
 * Turns a program counter into a mangled function name. dladdr first tells which loaded object
 * holds the address; for the executable, the symbol table in its file is searched, and the dynamic
 * symbol is the fallback. The table is located once, on first use, and only read afterwards. An
 * empty string means that no name was found.
 */
#include "base/errors/symbolize.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>

namespace quorv::errors {
namespace {

// The executable's function symbols, as its file holds them (the file stays mapped, so nothing is copied).
struct ExecutableSymbols {
  const Elf64_Sym* symbols = nullptr;
  size_t count = 0;
  const char* names = nullptr;
  size_t names_size = 0;
  uintptr_t base = 0;  // where the executable is loaded (zero unless position-independent)

  // Every early return leaves symbols null, and Find then returns an empty name. A file that can't
  // be opened, mapped or recognised therefore costs only the names, not the stack trace.
  ExecutableSymbols() {
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    void* map = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) > sizeof(Elf64_Ehdr)) {
      // The mapping stays valid after the descriptor is closed. It is not unmapped, because
      // symbols and names point into it.
      map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    ::close(fd);
    if (map == MAP_FAILED) return;
    const auto* file = static_cast<const unsigned char*>(map);
    const auto size = static_cast<size_t>(st.st_size);
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file);
    // The section headers are read in place as an array of Elf64_Shdr, so the class and the entry
    // size must match that struct before the cast.
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
        eh->e_shentsize != sizeof(Elf64_Shdr) || eh->e_shoff + size_t{eh->e_shnum} * sizeof(Elf64_Shdr) > size) {
      return;
    }
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file + eh->e_shoff);
    for (size_t i = 0; i < eh->e_shnum; ++i) {
      const Elf64_Shdr& s = sections[i];
      // For a symbol table, sh_link is the index of the section with its names. A stripped
      // executable has no such table: the loop then ends with symbols still null.
      if (s.sh_type != SHT_SYMTAB || s.sh_link >= eh->e_shnum) continue;
      const Elf64_Shdr& strings = sections[s.sh_link];
      if (s.sh_offset + s.sh_size > size || strings.sh_offset + strings.sh_size > size) return;
      symbols = reinterpret_cast<const Elf64_Sym*>(file + s.sh_offset);
      count = s.sh_size / sizeof(Elf64_Sym);
      names = reinterpret_cast<const char*>(file + strings.sh_offset);
      names_size = strings.sh_size;
      break;
    }
    // In a position-independent executable, symbol values are relative to the load address, so
    // that address is needed. Otherwise they are absolute and base stays zero.
    if (eh->e_type == ET_DYN) {
      ::dl_iterate_phdr(
          [](dl_phdr_info* info, size_t, void* self) {
            // The first object listed is the executable.
            static_cast<ExecutableSymbols*>(self)->base = info->dlpi_addr;
            // A nonzero result stops the walk after the first object.
            return 1;
          },
          this);
    }
  }

  std::string Find(const void* pc) const {
    if (symbols == nullptr) return {};
    // Brings the address into the terms of the file: with base 0x5000, pc 0x5123 becomes 0x123,
    // which lies in a function of value 0x100 and size 0x40.
    const uintptr_t address = reinterpret_cast<uintptr_t>(pc) - base;
    for (size_t i = 0; i < count; ++i) {
      const Elf64_Sym& s = symbols[i];
      if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_name >= names_size) continue;
      // The end is exclusive, so a symbol of size zero matches nothing.
      if (address >= s.st_value && address < s.st_value + s.st_size) {
        const char* name = names + s.st_name;
        return std::string(name, strnlen(name, names_size - s.st_name));
      }
    }
    return {};
  }
};

const ExecutableSymbols& Executable() {
  // Allocated once and never deleted, so names can still be looked up while static objects are
  // being destroyed.
  static const auto* symbols = new ExecutableSymbols();
  return *symbols;
}

bool InExecutable(const Dl_info& info) {
  // Where the executable is mapped: the object holding a function it certainly holds.
  static const void* const executable_base = [] {
    Dl_info self{};
    return ::dladdr(reinterpret_cast<const void*>(&Executable), &self) ? self.dli_fbase : nullptr;
  }();
  return info.dli_fbase == executable_base;
}

}  // namespace

std::string SymbolAt(const void* pc) {
  Dl_info info{};
  // Zero means that the address lies in no loaded object.
  if (!::dladdr(pc, &info)) return {};
  // The executable exports next to nothing, so its own table names its functions.
  if (InExecutable(info)) {
    if (std::string name = Executable().Find(pc); !name.empty()) return name;
  }
  return info.dli_sname != nullptr ? std::string(info.dli_sname) : std::string();
}

}  // namespace quorv::errors
