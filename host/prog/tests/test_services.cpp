// The compiler's services as a procedure uses them: create, compile through
// the parser hand-off, declare, derive, run, dependencies and listings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "host/core/log.h"
#include "host/core/services.h"
#include "host/prog/prog_host.h"

namespace {

// Drives the host_svc calls in the order a procedure needs: create, add statements and compile,
// declare storage, derive, run, then read results through the value pointers of the symbols. The
// cells here are the caller's memory: the status fields are handed over at creation, and the
// doubles are bound to variables by name. The fixture creates one program before each test and
// frees it afterwards, while a second program appears only where the first has failed to compile.
struct ModuleCells {
    uint8_t alloc_failed = 0;
    int32_t failure_count = 0;
    int32_t compiler_status = 0;
    double linp = 0.5, phi = 2.0, y = 3.0;
};

// A new fixture is built for each test, so cells start from their defaults every time. The cells
// are members because the program keeps using their addresses after the calls that pass them.
class ProgServices : public ::testing::Test {
protected:
    ModuleCells cells;
    HostProgram program{};
    ProgramCreateArgs args{};

    void SetUp() override {
        args.alloc_failed = &cells.alloc_failed;
        args.failure_count = &cells.failure_count;
        args.compiler_status = &cells.compiler_status;
        ASSERT_EQ(host_svc::hostProgCreate(&args, &program), 0);
        ASSERT_NE(program.state, nullptr);
    }
    // Also runs when a test stops early at an ASSERT, so the program is released on that path too.
    void TearDown() override { host_svc::hostProgFree(&program); }

    // Binds a numeric variable of 8 bytes to the caller's cell. The name travels with its length.
    // A refused declaration gives null, so callers check the result before using it.
    ProgramSymbol* declare(const char* name, double* cell) {
        return static_cast<ProgramSymbol*>(
            host_svc::hostProgDeclareVar(name, static_cast<int32_t>(std::strlen(name)), 'n', 8, cell, &program));
    }
    ProgramSymbol* find(const char* name) {
        return static_cast<ProgramSymbol*>(
            host_svc::hostProgFindVar(name, static_cast<int32_t>(std::strlen(name)), &program));
    }
};

}  // namespace

TEST_F(ProgServices, DeclareCompileDeriveRun) {
    declare("__Y__", &cells.y);
    // _CALCMU_ is never assigned, so it is missing, the condition holds and _MU_ is computed.
    // Being in the condition, it also counts as a dependency of _MU_, which the list further down
    // relies on.
    host::prog::add_statement(&program, "if (_CALCMU_ = .) then _MU_ = exp(_LINP_);", 1);
    // The zero term brings _PHI_ into the program without changing the value, which gives a
    // derivative that is zero throughout.
    host::prog::add_statement(&program, "_LOGL_ = __Y__ * log(_MU_) - _MU_ + 0 * _PHI_;", 2);
    ASSERT_EQ(host::prog::compile_statements(&program), 0);
    EXPECT_EQ(program.state->failed, 0);

    // Declared after compiling: this ties the cells to names the compiled statements already use,
    // and yields the symbols needed for the arrays.
    ProgramSymbol* linp = declare("_LINP_", &cells.linp);
    ProgramSymbol* phi = declare("_PHI_", &cells.phi);
    ProgramSymbol* mu = find("_MU_");
    ProgramSymbol* logl = find("_LOGL_");
    ASSERT_TRUE(linp && phi && mu && logl);
    EXPECT_EQ(mu->flags & kProgFlagAssigned, kProgFlagAssigned);
    EXPECT_EQ(linp->flags & kProgFlagAssigned, 0);
    EXPECT_EQ(std::string(mu->name, static_cast<size_t>(mu->name_length)), "_MU_");
    EXPECT_EQ(find("nosuch"), nullptr);

    // Arrays as the procedure builds them.
    ProgramArray of{}, wrt{};
    ASSERT_EQ(host_svc::hostProgDeclareArray(&of, 1, &program), 0);
    ASSERT_EQ(host_svc::hostProgArrayAdd(&of, logl, &program), 0);
    // The order of adding sets the column order of the derivatives: entry 0 is by _LINP_, entry 1
    // by _PHI_.
    ASSERT_EQ(host_svc::hostProgDeclareArray(&wrt, 2, &program), 0);
    ASSERT_EQ(host_svc::hostProgArrayAdd(&wrt, linp, &program), 0);
    ASSERT_EQ(host_svc::hostProgArrayAdd(&wrt, phi, &program), 0);
    EXPECT_EQ(wrt.count, 2);

    DerivativeProgram d1{}, d2{};
    ASSERT_EQ(host_svc::hostProgDerive(&d1, &of, &wrt, 103, 112, 0, 0, &program), 0);
    // The second order takes d1 as its source, so d1 must be derived first. Both must come before
    // the run, which also fills in their entries.
    ASSERT_EQ(host_svc::hostProgDerive(&d2, &d1, &wrt, 203, 112, 0, 0, &program), 0);
    EXPECT_EQ(d1.count, 1);  // nothing depends on _PHI_ but the zero term
    EXPECT_EQ(d1.rows, 1);
    // Both columns stay although only one derivative is counted, so entry 1 can still be read and
    // holds zero.
    EXPECT_EQ(d1.cols, 2);
    EXPECT_EQ(d2.count, 1);

    int32_t errors = -1, status = -1;
    EXPECT_EQ(host_svc::hostProgRunChecked(0, 0, 0, 1, 1, 1, 1, 1, &errors, &status, &program), 0);
    EXPECT_EQ(errors, 0);
    // With _MU_ = exp(_LINP_), _LOGL_ is 3 * _LINP_ - exp(_LINP_). At 0.5, m is about 1.6487, so
    // _LOGL_ is about -0.1487, its first derivative 3 - m about 1.3513, and its second -m.
    const double m = std::exp(0.5);
    EXPECT_NEAR(*static_cast<double*>(mu->value), m, 1e-15);
    EXPECT_NEAR(*static_cast<double*>(logl->value), 3 * 0.5 - m, 1e-14);
    // [0] d/d_LINP_, [1] d/d_PHI_; second order [0] twice by _LINP_.
    EXPECT_NEAR(*static_cast<double*>(d1.entries[0]->value), 3 - m, 1e-14);
    EXPECT_EQ(*static_cast<double*>(d1.entries[1]->value), 0.0);
    EXPECT_NEAR(*static_cast<double*>(d2.entries[0]->value), -m, 1e-14);
    EXPECT_STREQ(d1.entries[0]->name, "@_LOGL_/@_LINP_");

    // Dependencies by record and by symbol number.
    EXPECT_EQ(host_svc::hostProgDependsOn(program.state, logl, linp, 0, 1), 1);
    // The same pointer parameters also accept a symbol number cast to a pointer, and must give the
    // same answer as the records.
    EXPECT_EQ(host_svc::hostProgDependsOn(program.state,
                                          reinterpret_cast<void*>(static_cast<intptr_t>(logl->number)),
                                          reinterpret_cast<void*>(static_cast<intptr_t>(mu->number)), 0, 1),
              1);
    EXPECT_EQ(host_svc::hostProgDependsOn(program.state, mu, phi, 0, 1), 0);
    EXPECT_EQ(host_svc::hostProgHasDependencies(program.state, linp, 0, 1, 0), 0);
    std::vector<std::string> deps;
    // A null start asks for the first dependency, each result is passed back to get the next, and
    // null ends the walk.
    for (void* v = host_svc::hostProgNextDependency(program.state, mu, nullptr, 0, 1); v;
         v = host_svc::hostProgNextDependency(program.state, mu, v, 0, 1))
        deps.push_back(static_cast<ProgramSymbol*>(v)->name);
    EXPECT_EQ(deps, (std::vector<std::string>{"_CALCMU_", "_LINP_"}));

    // _N_ counts runs; reset starts again.
    ProgramSymbol* n = find("_N_");
    ASSERT_NE(n, nullptr);
    // The checked run above counts as a run, so the plain run that follows makes it 2.
    EXPECT_EQ(*static_cast<double*>(n->value), 1.0);
    host_svc::hostProgRun(&program);
    EXPECT_EQ(*static_cast<double*>(n->value), 2.0);
    host_svc::hostProgReset(1, 0, 1, &program);
    EXPECT_EQ(*static_cast<double*>(n->value), 0.0);

    // The log is shared and may already hold lines, so the new output is found from the count
    // taken beforehand.
    const size_t before = host::hostLog().lineCount();
    EXPECT_EQ(host_svc::hostProgListDerivative(&d1, "d _LOGL_ / d plst", &program), 0);
    const auto lines = host::hostLog().lines();
    ASSERT_GT(lines.size(), before);
    EXPECT_EQ(lines[before], "d _LOGL_ / d plst");
}

TEST_F(ProgServices, CompileErrorsMarkTheStateAndRunErrorsAreReported) {
    host::prog::add_statement(&program, "y = (1 + ;", 7);
    EXPECT_EQ(host::prog::compile_statements(&program), 1);
    EXPECT_EQ(program.state->failed, 1);
    // Written through the pointer handed over at creation, so the caller sees the failure without
    // looking into the state.
    EXPECT_EQ(cells.compiler_status, 1);
    const auto lines = host::hostLog().lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("line 7"), std::string::npos) << lines.back();

    // The first program is marked as failed, so the run error needs another one. It shares the
    // same status cells through args.
    HostProgram second{};
    ASSERT_EQ(host_svc::hostProgCreate(&args, &second), 0);
    host::prog::add_statement(&second, "z = log(0);", 1);
    ASSERT_EQ(host::prog::compile_statements(&second), 0);
    const int32_t s = host_svc::hostProgRun(&second);
    EXPECT_EQ(s, 1);
    // Takes only the status, yet the logged message names the cause and line of the run just made,
    // so it belongs directly after that run.
    host_svc::hostProgReportError(s);
    EXPECT_NE(host::hostLog().lines().back().find("Invalid argument to a function at line 1"), std::string::npos);
    host_svc::hostProgFree(&second);
    EXPECT_EQ(host_svc::hostProgRun(&second), 3);  // a freed program cannot run
}

TEST_F(ProgServices, BadArgumentsFailCleanly) {
    EXPECT_EQ(host_svc::hostProgDeclareVar("x", 1, 'c', 8, &cells.y, &program), nullptr);  // numeric only
    EXPECT_EQ(host_svc::hostProgDeclareVar("x", 1, 'n', 8, nullptr, &program), nullptr);
    DerivativeProgram d{};
    ProgramArray empty{};
    // Empty arrays leave nothing to derive. d stays underived through these refusals, which is why
    // it can't serve as a second-order source below.
    EXPECT_NE(host_svc::hostProgDerive(&d, &empty, &empty, 101, 112, 0, 0, &program), 0);
    EXPECT_NE(host_svc::hostProgDerive(&d, &empty, &empty, 401, 112, 0, 0, &program), 0);
    EXPECT_NE(host_svc::hostProgDerive(&d, &d, &empty, 201, 112, 0, 0, &program), 0);  // never derived
    EXPECT_EQ(host_svc::hostProgFindVar("x", 1, nullptr), nullptr);
}

// A module sets a character variable through its symbol's value, as it sets
// a numeric one (the value kept for an observation, put back before a later
// run): the run reads what the module wrote.
TEST_F(ProgServices, CharacterValueSetByTheModuleIsRead) {
    host::prog::add_statement(&program, "length k $ 8;", 1);
    // The two comparisons exclude each other, so r tells which text was read: 1 for NORM, 2 for
    // POIS, 0 for neither.
    host::prog::add_statement(&program, "r = 1*(upcase(substr(left(k),1,4)) = 'NORM') + 2*(upcase(substr(left(k),1,4)) = 'POIS');", 2);
    ASSERT_EQ(host::prog::compile_statements(&program), 0);
    ProgramSymbol* k = find("k");
    ProgramSymbol* r = find("r");
    ASSERT_TRUE(k && r);
    ASSERT_EQ(k->type, kProgTypeCharacter);
    // The loop copies 8 bytes straight into the value, so a shorter variable would be overrun; the
    // test stops here if the length differs.
    ASSERT_EQ(k->length, 8);
    int32_t errors = 0, status = 0;
    // Each text is padded to exactly 8 characters, since the copy brings no terminator. Having
    // Poisson in the middle makes r go 1, 2, 1, so a result left from the previous run would show.
    for (const char* text : {"Normal  ", "Poisson ", "normal  "}) {
        std::memcpy(k->value, text, 8);
        ASSERT_EQ(host_svc::hostProgRunChecked(0, 0, 0, 1, 1, 1, 1, 1, &errors, &status, &program), 0);
        EXPECT_EQ(*static_cast<double*>(r->value), text[0] == 'P' ? 2.0 : 1.0) << text;
        // The value stays as written.
        EXPECT_EQ(std::string(static_cast<const char*>(k->value), 8), text);
    }
}
