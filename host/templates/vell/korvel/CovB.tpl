# CovB of the fixed-effects solution
