/*
 * Supplies the one definition of stepfuzz::procedure() that a peltrax fuzzer links, giving the
 * shared runner its entry point, grammar tables, iteration limit and skeletons.
 */
#include "peltrax/driver/peltrax_main.h"
#include "peltrax_tables.h"
#include "tests/stepfuzz/step_run.h"

namespace stepfuzz {

const Procedure& procedure() {
    // Built on the first call; later calls return the same object. With six skeletons the second
    // input byte is taken modulo 7: 6 adds none and 8 adds the second.
    static const Procedure p{"peltrax",
                             peltrax_main,
                             {&peltrax_grammar::kGrammarTemplate, peltrax_grammar::kAlternativeCount},
                             "maxopt=6",
                             {"class s g t; model y = x g / solution; random int / subject=s;",
                              "class s g; model k/n = g x / dist=binomial; random int / subject=s;",
                              "class s g; model k = g / dist=poisson; random int / subject=s; lsmeans g / diff;",
                              "class s t; model b(event='1') = x / dist=binary; random int / subject=s;",
                              "class s t; model y = x; random t / subject=s type=ar(1) residual;",
                              "class s; model y = x / solution; random int / subject=s; by by;"}};
    return p;
}

}  // namespace stepfuzz
