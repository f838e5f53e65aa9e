# Mixed-model equations
id Row Effect
