/*
 * Lists the dynamic symbols a shared object exports or imports by parsing its ELF bytes directly.
 * Both public functions go through readSymbols, which loads the whole file into memory and checks
 * the magic, byte order and class before anything wider than a byte is interpreted. The class then
 * picks a 32-bit or 64-bit instantiation of readTable, which finds the dynamic symbol table
 * through the section headers and filters its entries. Offsets and sizes come from the file, so
 * they are checked against the buffer before use. A failure returns false with a reason, and names
 * may then hold part of the list.
 */
#include "validator/ElfSymbols.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

namespace MirlValidate {

namespace {

// A plugin library is a few megabytes; anything far larger is not one we should slurp.
const std::streamoff maxFileSize = std::streamoff(1) << 30;

// Copies with memcpy because an offset from the file need not be aligned for T. Subtracting after
// the first test avoids the wrap that offset + sizeof(T) could have: with 100 bytes and offset 60,
// a 64-byte header is refused since only 40 remain.
template <typename T>
bool readAt(const std::vector<char> &file, uint64_t offset, T &out) {
    if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
    std::memcpy(&out, file.data() + offset, sizeof(T));
    return true;
}

bool isLinkerProvided(const std::string &name) {
    static const std::set<std::string> names = {
        "_init", "_fini", "_edata", "_end", "__bss_start", "__end__", "_etext", "__etext",
    };
    return names.count(name) > 0;
}

// One body serves both ELF classes, whose records differ in layout. The st_info accessors are
// passed as functions because the ELF macros cannot be template arguments.
template <typename Ehdr, typename Shdr, typename Sym, unsigned char (*bindOf)(unsigned char),
          unsigned char (*typeOf)(unsigned char)>
bool readTable(const std::vector<char> &file, bool imported, std::vector<std::string> &names,
               std::string &error) {
    Ehdr header;
    if (!readAt(file, 0, header)) {
        error = "truncated ELF header";
        return false;
    }
    if (header.e_type != ET_DYN) {
        error = "not a shared object (ELF type " + std::to_string(header.e_type) + ")";
        return false;
    }
    if (header.e_shoff == 0 || header.e_shnum == 0) {
        error = "no section headers, so the dynamic symbol table cannot be found";
        return false;
    }
    // The section lookup below strides by sizeof(Shdr), so any other entry size would misplace
    // every header after the first.
    if (header.e_shentsize != sizeof(Shdr)) {
        error = "unexpected section header size " + std::to_string(header.e_shentsize);
        return false;
    }

    auto section = [&](uint64_t index, Shdr &out) {
        return index < header.e_shnum && readAt(file, header.e_shoff + index * sizeof(Shdr), out);
    };

    for (uint64_t i = 0; i < header.e_shnum; ++i) {
        Shdr symbols;
        if (!section(i, symbols)) {
            error = "section header " + std::to_string(i) + " lies outside the file";
            return false;
        }
        if (symbols.sh_type != SHT_DYNSYM) continue;
        Shdr strings;
        if (!section(symbols.sh_link, strings) || strings.sh_type != SHT_STRTAB) {
            error = "dynamic symbol table has no valid string table";
            return false;
        }
        // Each offset is tested before it is subtracted, so the unsigned differences cannot wrap.
        // Passing this is also why the loop below can ignore readAt's result.
        if (symbols.sh_entsize != sizeof(Sym) || symbols.sh_offset > file.size() ||
            file.size() - symbols.sh_offset < symbols.sh_size || strings.sh_offset > file.size() ||
            file.size() - strings.sh_offset < strings.sh_size) {
            error = "dynamic symbol table lies outside the file";
            return false;
        }
        const uint64_t count = symbols.sh_size / sizeof(Sym);
        const char *strtab = file.data() + strings.sh_offset;
        for (uint64_t s = 1; s < count; ++s) { // entry 0 is the reserved null symbol
            Sym sym;
            readAt(file, symbols.sh_offset + s * sizeof(Sym), sym);
            const unsigned char bind = bindOf(sym.st_info);
            if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
            // Keeps undefined symbols when listing imports and defined ones when listing exports.
            if ((sym.st_shndx == SHN_UNDEF) != imported) continue;
            // Visibility is the low two bits of st_other; hidden and internal symbols are dropped
            // from exports only.
            const unsigned char visibility = sym.st_other & 0x3;
            if (!imported && visibility != STV_DEFAULT && visibility != STV_PROTECTED) continue;
            // Version nodes appear as absolute object symbols named after the node.
            if (sym.st_shndx == SHN_ABS && typeOf(sym.st_info) == STT_OBJECT && sym.st_value == 0)
                continue;
            if (sym.st_name >= strings.sh_size) {
                error = "symbol " + std::to_string(s) + " has a name outside its string table";
                return false;
            }
            // The search for the terminator stops at the table's end: in a 100-byte table, a name
            // at 90 has 10 bytes to end in.
            const char *start = strtab + sym.st_name;
            const void *nul = std::memchr(start, '\0', strings.sh_size - sym.st_name);
            if (!nul) {
                error = "unterminated symbol name in the dynamic string table";
                return false;
            }
            std::string name(start, static_cast<const char *>(nul));
            if (!isLinkerProvided(name)) names.push_back(name);
        }
        return true;
    }
    // Fully static objects have no dynamic table; a shared object without one exports nothing.
    return true;
}

// st_info packs binding above type: 0x12 gives binding 1 (global) and type 2 (function).
unsigned char bind32(unsigned char info) { return ELF32_ST_BIND(info); }
unsigned char type32(unsigned char info) { return ELF32_ST_TYPE(info); }
unsigned char bind64(unsigned char info) { return ELF64_ST_BIND(info); }
unsigned char type64(unsigned char info) { return ELF64_ST_TYPE(info); }

} // namespace

namespace {

bool readSymbols(const std::string &path, bool imported, std::vector<std::string> &names,
                 std::string &error) {
    names.clear();
    error.clear();
    // Opened at the end so that tellg gives the size.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    const std::streamoff size = in.tellg();
    if (size < 0 || size > maxFileSize) {
        error = path + " is too large to be a plugin library";
        return false;
    }
    std::vector<char> file(static_cast<size_t>(size));
    in.seekg(0);
    if (!in.read(file.data(), size)) {
        error = "cannot read " + path;
        return false;
    }
    // The length test comes first, so the identification bytes read below are inside the buffer.
    if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
        error = path + " is not an ELF file";
        return false;
    }
    // The first byte of a 16-bit 1 is 1 only on a little-endian machine. Fields are copied without
    // swapping, so the file's order must match.
    const uint16_t probe = 1;
    const unsigned char native =
        *reinterpret_cast<const unsigned char *>(&probe) == 1 ? ELFDATA2LSB : ELFDATA2MSB;
    if (static_cast<unsigned char>(file[EI_DATA]) != native) {
        error = path + " has the other byte order than this machine";
        return false;
    }
    switch (file[EI_CLASS]) {
    case ELFCLASS32:
        return readTable<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, bind32, type32>(file, imported, names,
                                                                            error);
    case ELFCLASS64:
        return readTable<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, bind64, type64>(file, imported, names,
                                                                            error);
    default:
        error = path + " has an unknown ELF class";
        return false;
    }
}

} // namespace

bool readExportedSymbols(const std::string &path, std::vector<std::string> &names,
                         std::string &error) {
    return readSymbols(path, false, names, error);
}

bool readImportedSymbols(const std::string &path, std::vector<std::string> &names,
                         std::string &error) {
    return readSymbols(path, true, names, error);
}

} // namespace MirlValidate
