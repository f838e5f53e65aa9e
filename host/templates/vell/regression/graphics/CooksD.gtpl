# Cook's D by observation.
graph title="$_TITLE" width=640 height=480
cell xlabel="Observation" ylabel="Cook's D" xinteger=1
  needle x=$Observation y=$CooksD
