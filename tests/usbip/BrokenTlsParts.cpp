/*
 * Builds the table of TLS parts that must be refused: two files are written into the given folder,
 * one path is left without a file, and two parts come ready-built through macros.
 */
#include "BrokenTlsParts.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace brenvo::usbip::test {

std::vector<BrokenTlsPart> brokenTlsParts(const std::string& folder)
{
    namespace fs = std::filesystem;
    const auto text = folder + "/text-tls.so";
    // Longer than the 64-byte ELF header, so the loader reads a whole header and rejects its magic
    // instead of reporting a file too short.
    std::ofstream(text) << std::string(256, 'x') << "\n";
    const auto unreadable = folder + "/unreadable-tls.so";
    fs::copy_file(BRENVO_TLS_PART_BUILT, unreadable, fs::copy_options::overwrite_existing);
    fs::permissions(unreadable, fs::perms::none);
    // The stream above fails silently, so this catches it; exists() needs no read permission on
    // the file itself.
    if (!fs::exists(text) || !fs::exists(unreadable))
        throw std::runtime_error("cannot write the broken parts into " + folder);
    const auto missing = folder + "/none/libbrenvo-tls.so";
    return {
        {"missing", missing, missing + ": cannot open shared object file: No such file or directory", false},
        {"not a shared object", text, text + ": invalid ELF header", false},
        {"unreadable", unreadable, unreadable + ": cannot open shared object file: Permission denied", true},
        {"without the entry point", BRENVO_TLS_NOT_A_PART,
         std::string(BRENVO_TLS_NOT_A_PART) + ": undefined symbol: brenvo_tls_part", false},
        {"of another version", BRENVO_TLS_OTHER_VERSION,
         std::string(BRENVO_TLS_OTHER_VERSION) + " is of version 0.9.0/1; this program needs ", false},
    };
}

}  // namespace brenvo::usbip::test
