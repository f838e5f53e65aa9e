# Mean plot: the LS-means by position, one group per slice, with optional
# limits, band and joining lines.
graph title="$_Title" width=640 height=480
cell xlabel=@Level ylabel="$_Ylabel" ymin=$_VIEWMIN ymax=$_VIEWMAX
  band x=Position lower=lcl upper=ucl group=Group when=$_cband
  bars x=Position lower=lcl upper=ucl group=Group when=$_climits
  series x=Position y=mean group=Group break=yes when=$_Lines
  scatter x=Position y=mean group=Group xtext=Level
  legend title="$_LegTitle" when=$_Legend
  inset "$_clstr" position=bl when=$_clstr
