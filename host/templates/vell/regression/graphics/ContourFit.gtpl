# The fitted surface of two regressors as shaded contours, with the data.
graph title="$_TITLE" width=640 height=560
cell xlabel="$_XLABEL1" ylabel="$_XLABEL2"
  contour x=$_XVAR1 y=$_XVAR2 z=$_Y
  scatter x=$_XVAR_OBS1 y=$_XVAR_OBS2 when=$_SHOWMARKER
