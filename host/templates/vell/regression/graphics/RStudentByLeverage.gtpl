# Studentized deleted residuals by leverage, points by outlier group.
graph title="$_TITLE" width=640 height=480
cell xlabel="Leverage" ylabel="RStudent"
  scatter x=$Leverage y=$RStudent group=$_RsByLevGroup
  refline y=2
  refline y=-2
  legend
