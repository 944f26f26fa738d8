#pragma once
// The program's version, from the build setting VELTRANE_VERSION ("0.1.47" unless a build sets
// another), and the texts made from it.
#include <string>

namespace vtr::version {

// Defined by the generated object alone and read at run time, so that a program linked with
// another version's object says that version everywhere.
extern const char* const kBuildVersion;

// "0.1.47".
std::string current();

// "QuorlinDesktop/0.1.47": the User-Agent of every request the desktop sends.
std::string user_agent();

}  // namespace vtr::version
