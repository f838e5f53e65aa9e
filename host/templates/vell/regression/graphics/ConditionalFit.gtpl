# Fitted curves of the first regressor at nine values of the second.
graph title="$_TITLE" width=640 height=480
cell xlabel="$_XLABEL1" ylabel="$_DEPLABEL" ymin=$_YMIN ymax=$_YMAX
  scatter x=$_XVAR_OBS1 y=$_Y_OBS
  series x=$_XVAR1 y=$_Y group=$_XVAR2
  legend title="$_XLABEL2"
