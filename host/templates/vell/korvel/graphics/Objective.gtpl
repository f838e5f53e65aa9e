# The smallest objective of a PARMS grid at each value of one covariance
# parameter, with a reference line at the best value of the grid.
graph title="$_TITLE" width=640 height=480
cell xlabel="$_XLABEL0" ylabel="$_OBJFUN"
  series x=$_COVP0 y=$_OBJFUN
  scatter x=$_COVP0 y=$_OBJFUN
  refline y=$_OBJFUNBEST
