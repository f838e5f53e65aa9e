# The Hessian matrix.
id Row Effect
column Col format=10.4
