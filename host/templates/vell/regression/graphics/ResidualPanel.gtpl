# Residuals by regressors: up to six cells, each drawn while its plot is made.
graph title="$_TITLE" width=840 height=660 height=$_HEIGHT
lattice rows=$_NROWS columns=$_NCOLS
cell when=$_MAKEPLOT1 xlabel="$_SHORTXAXISLABEL1" ylabel="Residual"
  scatter x=$_XVAR1 y=Residual
  refline y=0
cell when=$_MAKEPLOT2 xlabel="$_SHORTXAXISLABEL2" ylabel="Residual"
  scatter x=$_XVAR2 y=Residual
  refline y=0
cell when=$_MAKEPLOT3 xlabel="$_SHORTXAXISLABEL3" ylabel="Residual"
  scatter x=$_XVAR3 y=Residual
  refline y=0
cell when=$_MAKEPLOT4 xlabel="$_SHORTXAXISLABEL4" ylabel="Residual"
  scatter x=$_XVAR4 y=Residual
  refline y=0
cell when=$_MAKEPLOT5 xlabel="$_SHORTXAXISLABEL5" ylabel="Residual"
  scatter x=$_XVAR5 y=Residual
  refline y=0
cell when=$_MAKEPLOT6 xlabel="$_SHORTXAXISLABEL6" ylabel="Residual"
  scatter x=$_XVAR6 y=Residual
  refline y=0
