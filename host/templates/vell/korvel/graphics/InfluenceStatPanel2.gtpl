# Cook's D beside the covariance ratio (or the PRESS statistic when the fit
# gives no deleted variance).
graph title="$_TITLE" width=820 height=400
lattice rows=1 columns=2
cell xlabel="$_XLABEL" ylabel="Cook's D" xinteger=$_INTS
  needle x=$_XVAR y=CookD markers=$_MARKERS tips="$_L1 $_L2 $_L3 $_L4 $_L5 $_L6 $_L7"
cell xlabel="$_XLABEL" ylabel="$_YLABEL" xinteger=$_INTS
  scatter x=$_XVAR y=$_YVAR tips="$_L1 $_L2 $_L3 $_L4 $_L5 $_L6 $_L7"
  refline y=1 when=$_YVAR:CovRatio
