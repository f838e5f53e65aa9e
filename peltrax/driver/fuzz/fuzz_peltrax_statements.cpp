// Statement processing and the BY-group loop on arbitrary PELTRAX statement
// text: every input ends the step with a status, never with a crash.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/host/host_context.h"
#include "host/core/run_config.h"
#include "host/testkit/test_host.h"
#include "peltrax/driver/peltrax_main.h"

namespace {

// The function-local static makes the file be written on the first call and reused by later inputs
// in the same process.
const std::string& data_dir() {
    static const std::string dir = [] {
        const auto p = std::filesystem::temp_directory_path() / "ovr-peltrax-fuzz";
        std::filesystem::create_directories(p);
        std::ofstream d(p / "d.csv");
        d << "g,a,b,x,y,n,c\n";
        // Twelve rows: g is 1 for i = 0 to 5 and 2 for 6 to 11, which gives BY processing two
        // groups, while c alternates normal and Poisson.
        for (int i = 0; i < 12; ++i)
            d << (i < 6 ? 1 : 2) << ',' << "pqr"[i % 3] << ',' << i % 2 << ',' << 0.25 * i << ',' << i % 4 << ','
              << 5 << ',' << (i % 2 ? "Poisson" : "normal") << '\n';
        return p.string();
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    host::testkit::TestHost h;
    host::runConfig().dataDir = data_dir();
    bind_host(h.object(), nullptr);
    // The input continues the opening statement, and passing its size keeps embedded zero bytes in
    // the text.
    const std::string text = "peltrax data=d " + std::string(reinterpret_cast<const char*>(data), size);
    h.runStep([] { peltrax_main(nullptr, nullptr, 0, 0); }, text);
    return 0;
}
