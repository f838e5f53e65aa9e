# The likelihood distance of each deletion set.
graph title="$_TITLE" width=640 height=480
cell xlabel="$_XLABEL" ylabel="$_TITLE" xinteger=$_INTS
  needle x=$_XVAR y=$_YVAR markers=$_MARKERS tips="$_L1 $_L2 $_L3 $_L4 $_L5 $_L6 $_L7"
