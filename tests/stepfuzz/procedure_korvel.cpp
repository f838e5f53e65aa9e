/*
 * Supplies the one definition of stepfuzz::procedure() that a korvel fuzzer links, giving the
 * shared runner its entry point, grammar tables, iteration limits and skeletons.
 */
#include "korvel/driver/korvel_main.h"
#include "korvel_tables.h"
#include "tests/stepfuzz/step_run.h"

namespace stepfuzz {

const Procedure& procedure() {
    // The initialisers follow the member order of Procedure. With five skeletons the second input
    // byte is taken modulo 6, and 5 adds none.
    static const Procedure p{"korvel",
                             korvel_main,
                             {&korvel_grammar::kGrammarTemplate, korvel_grammar::kAlternativeCount},
                             "maxiter=20 maxfunc=60",
                             {"class s g t; model y = x g / solution; random int / subject=s;",
                              "class s g t; model y = x t; repeated t / subject=s type=ar(1);",
                              "class s g; model y = g x; random int x / subject=s type=un; lsmeans g / diff;",
                              "class s g c; model y = g c g*c; random s;",
                              "class s; model y = x / solution; random int / subject=s; by by;"}};
    return p;
}

}  // namespace stepfuzz
