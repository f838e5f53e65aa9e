# InvCovB of the fixed-effects solution
