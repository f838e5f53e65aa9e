# Solution of the mixed-model equations
id Row Effect
