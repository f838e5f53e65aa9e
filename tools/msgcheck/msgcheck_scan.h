// Finds the (catalogue, number) pairs that module sources pass to the message
// services, and the numbers that the message catalogues give a text.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace msgcheck {

struct MessageUse {
    std::string file;
    int line;
    int64_t catalogue;
    int64_t number;
};

// Constants of the form "constexpr <type> NAME = NUMBER;" found in a source, so
// that a message call may name its catalogue and number.
using Constants = std::map<std::string, int64_t>;
void collect_constants(const std::string& source, Constants& out);

// The calls in a source whose catalogue and number are literals or known constants.
std::vector<MessageUse> find_uses(const std::string& file, const std::string& source,
                                  const Constants& constants);

// The numbers of one catalogue file ("@catalogue N NAME", then "NUMBER SEV SIG TEXT").
// Returns false when the file has no catalogue line.
bool read_catalogue(const std::string& text, int64_t& catalogue, std::set<int64_t>& numbers);

}  // namespace msgcheck
