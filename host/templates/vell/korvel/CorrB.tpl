# CorrB of the fixed-effects solution
