# The data and the fitted means by level, by group when there are groups.
graph title="$_TITLE" width=640 height=480
cell xlabel="$_XLABEL" ylabel="$_YLABEL"
  scatter x=$_XVAR_OBS y=$_Y_OBS group=$_GROUP_OBS when=$_GROUP_OBS
  scatter x=$_XVAR_OBS y=$_Y_OBS when=!$_GROUP_OBS
  series x=$_XVAR y=$_Y group=$_GROUP when=$_GROUP
  series x=$_XVAR y=$_Y when=!$_GROUP
  bars x=$_XVAR lower=$_LCLM upper=$_UCLM when=$_LCLM
  legend title="$_LEGENDTITLE" when=$_GROUP
