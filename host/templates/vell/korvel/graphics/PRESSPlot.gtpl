# The PRESS residual of each observation, or the PRESS statistic of each
# deletion set.
graph title="$_TITLE" width=640 height=480
cell xlabel="$_XLABEL" ylabel="$_YLABEL" xinteger=$_INTS
  scatter x=$_XVAR y=$_YVAR tips="$_L1 $_L2 $_L3 $_L4 $_L5 $_L6 $_L7"
  refline y=0
