// Feeds arbitrary text to the statement compiler: it must report errors, never
// crash; what compiles is differentiated, and run when it has no loops.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/prog/program.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    double x = 0.5, w = 1.0;
    host::prog::Program p;
    p.declare("_LINP_", &x);
    p.declare("_PHI_", &w);
    p.add_text(text);
    if (p.compile() != 0) return 0;
    std::vector<int> of;
    for (int i = 0; i < p.symbol_count() && of.size() < 4; ++i)
        if (p.symbol(i).type == host::prog::Type::Num && (p.symbol(i).flags & host::prog::kFlagAssigned))
            of.push_back(i);
    if (!of.empty()) {
        const std::vector<int> wrt = {p.find("_LINP_"), p.find("_PHI_")};
        auto d1 = p.derive(of, wrt);
        p.derive(d1.entries, wrt);
    }
    if (text.find("do") == std::string::npos && text.find("DO") == std::string::npos &&
        text.find("Do") == std::string::npos && text.find("dO") == std::string::npos)
        p.run();
    (void)p.listing();
    return 0;
}
