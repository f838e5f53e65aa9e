# The objective of a PARMS grid over two covariance parameters: shaded by
# value (dark where smallest) with contour lines.
graph title="$_TITLE" width=640 height=560
cell xlabel="$_XLABEL0" ylabel="$_YLABEL0"
  contour x=$_X0 y=$_Y0 z=$_OBJFUN
