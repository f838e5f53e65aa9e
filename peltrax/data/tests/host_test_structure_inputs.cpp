// The inputs of covariance structures through a whole step: the LDATA=
// matrices of TYPE=LIN as G shows them at the starting values (every matrix
// once), for the sparse and dense layouts and their edge cases, and the
// faults of an LDATA= data set; the G-side coordinates of TYPE=SP as the
// levels of the effect take them (first, last or mean of their
// observations), seen through G at a known range.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "host/core/run_config.h"
#include "host/testkit/test_host.h"
#include "peltrax/driver/peltrax_main.h"
#include "peltrax/driver/stages.h"

namespace ovr::peltrax {
namespace {

namespace fs = std::filesystem;

// Three levels of a (lo, hi, mid sort as hi, lo, mid), two observations
// each; the coordinate u varies within a level.
std::string data_dir() {
    static const std::string dir = [] {
        const fs::path p = fs::temp_directory_path() / "ovr-peltrax-structure-inputs";
        fs::create_directories(p);
        std::ofstream d(p / "d.csv");
        d << "a,x,y,u\n";
        const char* levels[] = {"lo", "hi", "mid"};
        for (int i = 0; i < 12; ++i) d << levels[i % 3] << ',' << 0.5 * i << ',' << (i * 7) % 5 << ',' << i << '\n';
        auto put = [&](const char* name, const char* text) { std::ofstream(p / name) << text; };
        // Sparse: (1,2) = 0.5 overwritten by its mirror (2,1) = 0.7; a
        // missing Value stores 0; Parm 0 and 3 (q = 2) and Row 9 are
        // skipped; Parm 2.9 is the second matrix.
        put("sparse.csv",
            "Parm,Row,Col,Value\n1,1,1,4\n1,1,2,0.5\n1,2,1,0.7\n1,3,3,\n0,1,1,99\n3,1,1,99\n1,9,1,99\n2.9,2,2,6\n");
        // Dense with Col1 and Col3 only: column 2 of a given row is 0; a
        // missing value keeps what the element had.
        put("dense.csv", "Parm,Row,Col1,Col3\n1,1,2,5\n1,3,8,9\n1,2,3,\n");
        put("noparmrow.csv", "Col,Value\n1,1\n");
        put("norow.csv", "Parm,Col,Value\n1,1,1\n");
        put("missingrow.csv", "Parm,Row,Col,Value\n1,1,1,1\n1,,1,1\n");
        put("charrow.csv", "Parm,Row,Col,Value\n1,x,1,1\n");
        return p.string();
    }();
    return dir;
}

struct StepRun {
    int32_t status;
    std::string log;
    std::vector<std::vector<double>> g;  // the first G the log shows, by rows
};

StepRun run(const std::string& text) {
    host::testkit::TestHost h;
    host::runConfig().dataDir = data_dir();
    bind_host(h.object(), nullptr);
    peltrax_stages() = default_stages();
    const host::StepResult r = h.runStep([] { peltrax_main(nullptr, nullptr, 0, 0); }, text);
    StepRun out{r.status, {}, {}};
    bool in_g = false, done = false;
    for (const std::string& line : h.log()) {
        out.log += line + "\n";
        if (done) continue;
        if (line.find("G matrix for stmt 1") != std::string::npos) {
            in_g = true;
            continue;
        }
        if (!in_g || line.find("---") != std::string::npos) {
            if (in_g && !out.g.empty()) done = true;
            continue;
        }
        std::istringstream s(line);
        std::vector<double> row;
        for (double v; s >> v;) row.push_back(v);
        if (row.empty()) {
            if (!out.g.empty()) done = true;
            continue;
        }
        out.g.push_back(row);
    }
    return out;
}

// G = A_1 + A_2 at the start (each LIN parameter starts at 1), rows of the
// levels hi, lo, mid; the lower triangle as the printer shows it.
TEST(StructureInputs, LdataMatricesAsTheStartingGShowsThem) {
    struct Case {
        const char* set;
        int q;
        std::vector<std::vector<double>> g;
    } cases[] = {
        {"sparse", 2, {{4}, {0.7, 6}, {0, 0, 0}}},
        {"dense", 1, {{2}, {3, 0}, {8, 0, 9}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        const StepRun r = run(std::string("peltrax data=d osdebug=5; class a; model y = x; random a / type=lin(") +
                          std::to_string(c.q) + ") ldata=" + c.set + ";");
        ASSERT_EQ(r.g.size(), c.g.size()) << r.log;
        for (size_t i = 0; i < c.g.size(); ++i) {
            ASSERT_EQ(r.g[i].size(), c.g[i].size()) << r.log;
            for (size_t j = 0; j < c.g[i].size(); ++j) EXPECT_DOUBLE_EQ(r.g[i][j], c.g[i][j]) << i << "," << j;
        }
    }
}

// A layout fault ends the step with 1012 and names what is wrong; a missing
// index in an observation stops the reading and the group is not fitted.
TEST(StructureInputs, LdataFaultsAreNamedAndEndTheStep) {
    struct Case {
        const char* set;
        const char* text;
        int32_t status;
    } cases[] = {
        {"noparmrow", "has neither the Parm nor the Row variable", 1012},
        {"norow", "need the variable Row in the LDATA= data set", 1012},
        {"missingrow", "has a missing Row", 1012},
        {"charrow", "must be numeric", 1012},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        const StepRun r = run(std::string("peltrax data=d; class a; model y = x; random a / type=lin(1) ldata=") + c.set +
                          ";");
        EXPECT_NE(r.log.find(c.text), std::string::npos) << r.log;
        EXPECT_EQ(r.status, c.status) << r.log;
    }
}

// Each level of a takes the coordinate u of its first, last or mean
// observation: hi has u = 1, 4, 7, 10, lo 0, 3, 6, 9, mid 2, 5, 8, 11. At the
// starting values (variance 1, range a quarter of the span of u, 11 / 4),
// G(i, j) = exp(-|u_i - u_j| / 2.75).
TEST(StructureInputs, LevelsTakeTheirCoordinatesByTheRule) {
    struct Case {
        const char* rule;
        double hi, lo, mid;
    } cases[] = {{"first", 1, 0, 2}, {"last", 10, 9, 11}, {"mean", 5.5, 4.5, 6.5}, {"", 10, 9, 11}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        const std::string option = *c.rule ? std::string(" gcoord=") + c.rule : std::string();
        const StepRun r =
            run("peltrax data=d osdebug=5; class a; model y = x; random a / type=sp(exp)(u)" + option + ";");
        ASSERT_EQ(r.g.size(), 3u) << r.log;
        const double u[] = {c.hi, c.lo, c.mid};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j <= i; ++j)
                EXPECT_NEAR(r.g[size_t(i)][size_t(j)], std::exp(-std::fabs(u[i] - u[j]) / 2.75), 5e-6)
                    << i << "," << j;
    }
}

}  // namespace
}  // namespace ovr::peltrax
