# A page of estimates after deletion: up to six cells, each one parameter
# with its full-data value as the reference; a filler cell stays empty.
graph title="$_TITLE" width=820 height=600 height=$_HEIGHT
lattice rows=$_NROWS columns=$_NCOLS
cell when=$_MAKE1 title="$_PNAM1" xlabel="$_XLABEL" xinteger=$_INTS
  scatter x=$_XVAR y=$_YVAR1 tips="$_L1 $_L2 $_L3 $_L4 $_L5 $_L6 $_L7"
  refline y=$_EST1 when=$_EST1
cell when=$_MAKE2 title="$_PNAM2" xlabel="$_XLABEL" xinteger=$_INTS
  scatter x=$_XVAR y=$_YVAR2 tips="$_L1 $_L2 $_L3 $_L4 $_L5 $_L6 $_L7"
  refline y=$_EST2 when=$_EST2
cell when=$_MAKE3 title="$_PNAM3" xlabel="$_XLABEL" xinteger=$_INTS
  scatter x=$_XVAR y=$_YVAR3 tips="$_L1 $_L2 $_L3 $_L4 $_L5 $_L6 $_L7"
  refline y=$_EST3 when=$_EST3
cell when=$_MAKE4 title="$_PNAM4" xlabel="$_XLABEL" xinteger=$_INTS
  scatter x=$_XVAR y=$_YVAR4 tips="$_L1 $_L2 $_L3 $_L4 $_L5 $_L6 $_L7"
  refline y=$_EST4 when=$_EST4
cell when=$_MAKE5 title="$_PNAM5" xlabel="$_XLABEL" xinteger=$_INTS
  scatter x=$_XVAR y=$_YVAR5 tips="$_L1 $_L2 $_L3 $_L4 $_L5 $_L6 $_L7"
  refline y=$_EST5 when=$_EST5
cell when=$_MAKE6 title="$_PNAM6" xlabel="$_XLABEL" xinteger=$_INTS
  scatter x=$_XVAR y=$_YVAR6 tips="$_L1 $_L2 $_L3 $_L4 $_L5 $_L6 $_L7"
  refline y=$_EST6 when=$_EST6
