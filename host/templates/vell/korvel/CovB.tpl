# CovB of the fixed-effects solution
id Row Effect
