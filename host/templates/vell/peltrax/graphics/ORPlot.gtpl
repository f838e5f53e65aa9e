# Odds-ratio plot: each odds ratio with its confidence limits by position,
# the positions labelled by the odds ratios' short labels, against the
# reference line at 1.
graph title="$_TITLE" width=640 height=480
cell ylabel="$_LABEL"
  bars x=Position lower=Lower upper=Upper
  scatter x=Position y=Estimate xtext=ShortLabel
  refline y=1
