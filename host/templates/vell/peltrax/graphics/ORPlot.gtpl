# Odds-ratio plot: each odds ratio ($_ODDSRATIO) with its confidence limits
# ($_LOWER, $_UPPER), one position per row in the order of the data, labelled
# by $_EFFECT, against the reference line; a logarithmic axis with the base
# $_BASE when one is given, the range $_ORMIN to $_ORMAX where set, and the
# statistics text $_STATS beside each odds ratio when asked for; the second
# title line $_TITLE2 and the footnote $_FOOTNOTE where the request sets them.
# $_ORIENT HORIZONTAL lists the rows down the vertical axis with the odds
# ratios across (VERTICAL and VERTICALBLOCK: the rows along the bottom);
# the limits end in serifs unless $_SERIF is NONE, are bars $_SIZE of the
# row spacing wide under $_CLDISPLAY BAR, and limits beyond the axis end in
# an arrowhead under $_CLIPCAP. $_OFFSETMIN and $_OFFSETMAX keep the row
# spacing of full panels on a short last one.
graph title="$_TITLE" subtitle="$_TITLE2" footnote="$_FOOTNOTE" width=640 height=480
cell swap=$_ORIENT:HORIZONTAL xlabel="$_EFFECTAXISLABEL" ylabel="$_ORLABEL" ylog=$_BASE ymin=$_ORMIN ymax=$_ORMAX offsetmin=$_OFFSETMIN offsetmax=$_OFFSETMAX
  bars x=$_EFFECT lower=$_LOWER upper=$_UPPER serif=$_SERIF display=$_CLDISPLAY size=$_SIZE clipcap=$_CLIPCAP
  scatter x=$_EFFECT y=$_ODDSRATIO when=!$_STATS
  scatter x=$_EFFECT y=$_ODDSRATIO datalabel=$_STATS when=$_STATS
  refline y=$_REFLINE
