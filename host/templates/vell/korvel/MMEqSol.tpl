# Solution of the mixed-model equations
