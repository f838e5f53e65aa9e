# Fitted lines of the groups over the data of each group.
graph title="$_TITLE" width=640 height=480
cell xlabel="$_XLABEL" ylabel="$_YLABEL"
  scatter x=$_XVAR_OBS y=$_Y_OBS group=$_GROUP_OBS
  series x=$_XVAR y=$_Y group=$_GROUP
  legend title="$_LEGENDTITLE"
