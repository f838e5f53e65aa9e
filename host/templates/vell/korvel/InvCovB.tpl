# InvCovB of the fixed-effects solution
id Row Effect
