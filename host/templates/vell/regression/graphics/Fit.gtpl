# The fitted line of one regressor over the data, with the prediction
# limits and the confidence limits of the mean while they are given.
graph title="$_TITLE" width=640 height=480
cell xlabel="$_INDLABEL" ylabel="$_DEPLABEL"
  band x=$_XVAR lower=$_LCL upper=$_UCL color="#d6e0ee" when=$_LCL
  band x=$_XVAR lower=$_LCLM upper=$_UCLM color="#9fb6d8" when=$_LCLM
  scatter x=$_XVAR_OBS y=$_Y_OBS
  series x=$_XVAR y=$_Y
  inset "$_CONFLABEL" "$_PREDLABEL" position=bl when=$_LCLM
