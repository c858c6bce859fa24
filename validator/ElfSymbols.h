#ifndef MIRL_VALIDATOR_ELFSYMBOLS_H
#define MIRL_VALIDATOR_ELFSYMBOLS_H

// Reading what a shared library exports, straight from its ELF dynamic symbol table, so that
// no tool is run on a path the user gave us.

#include <string>
#include <vector>

namespace MirlValidate {

// The names of the symbols that `path` defines and exports to the dynamic linker (global,
// weak or unique binding, defined in the file, default or protected visibility), in table
// order. Names the static linker adds to every shared object (_init, _fini, _edata, _end,
// __bss_start and version-node names) are left out: an author cannot hide them and they carry
// no code a host could call. Returns false with a one-line reason in `error` when the file
// cannot be read or is not an ELF shared object of this machine's byte order.
bool readExportedSymbols(const std::string &path, std::vector<std::string> &names,
                         std::string &error);
// The names of the symbols `path` takes from other libraries (undefined, global or weak), in
// table order; false with a reason as above.
bool readImportedSymbols(const std::string &path, std::vector<std::string> &names,
                         std::string &error);

} // namespace MirlValidate

#endif
