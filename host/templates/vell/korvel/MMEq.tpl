# Mixed-model equations
