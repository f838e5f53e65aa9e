# Cook's D and the covariance ratio for the fixed effects (top) and for the
# covariance parameters (bottom) after refitting.
graph title="$_TITLE" width=820 height=660
lattice rows=2 columns=2
cell title="Fixed Effects" xlabel="$_XLABEL" ylabel="Cook's D" xinteger=$_INTS
  needle x=$_XVAR y=CookD markers=$_MARKERS tips="$_L1 $_L2 $_L3 $_L4 $_L5 $_L6 $_L7"
cell title="Fixed Effects" xlabel="$_XLABEL" ylabel="Covariance Ratio" xinteger=$_INTS
  scatter x=$_XVAR y=$_YVAR tips="$_L1 $_L2 $_L3 $_L4 $_L5 $_L6 $_L7"
  refline y=1
cell title="Covariance Parameters" xlabel="$_XLABEL" ylabel="Cook's D" xinteger=$_INTS
  needle x=$_XVAR y=CookDCP markers=$_MARKERS tips="$_L1 $_L2 $_L3 $_L4 $_L5 $_L6 $_L7"
cell title="Covariance Parameters" xlabel="$_XLABEL" ylabel="Covariance Ratio" xinteger=$_INTS
  scatter x=$_XVAR y=CovRatioCP tips="$_L1 $_L2 $_L3 $_L4 $_L5 $_L6 $_L7"
  refline y=1
