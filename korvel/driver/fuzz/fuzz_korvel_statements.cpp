// Statement processing, the set-up of every BY group and the fit on arbitrary
// KORVEL statement text: every input ends the step with a status, never with
// a crash.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/host/host_context.h"
#include "host/core/run_config.h"
#include "host/testkit/test_host.h"
#include "korvel/driver/korvel_main.h"

namespace {

const std::filesystem::path& work_dir() {
    static const std::filesystem::path dir = [] {
        const auto p = std::filesystem::temp_directory_path() / "ovr-korvel-fuzz";
        std::filesystem::create_directories(p / "data");
        std::ofstream d(p / "data" / "d.csv");
        d << "g,s,a,b,t,x,y,w,c\n";
        for (int i = 0; i < 16; ++i)
            d << (i < 8 ? 1 : 2) << ',' << i % 4 << ',' << "pqr"[i % 3] << ',' << i % 2 << ',' << i / 4 << ','
              << 0.25 * i << ',' << (i % 5) * 1.5 + 0.1 * i << ',' << (i % 7 ? 1 : 0) << ','
              << (i % 2 ? "u" : "v") << '\n';
        return p;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    host::testkit::TestHost h;
    host::runConfig().dataDir = (work_dir() / "data").string();
    host::runConfig().outDir = (work_dir() / "out").string();
    host::runConfig().quiet = true;
    bind_host(h.object(), nullptr);
    const std::string text = "korvel data=d " + std::string(reinterpret_cast<const char*>(data), size);
    h.runStep([] { korvel_main(nullptr, nullptr, 0, 0); }, text);
    return 0;
}
