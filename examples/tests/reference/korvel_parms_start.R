# Reference values of the starts of the PARMS options on the sleep study
# (Reaction = Days, a random intercept by Subject), REML:
#   ols     the default start with the residual variance profiled out: G = 0
#           and the residual variance of the least-squares fit, RSS / (N - 2),
#           with lm's REML criterion there (-2 log restricted likelihood)
#   point   the PARMS point (1300) (960) with the residual variance profiled
#           out at the ratio 1300 / 960 (the REML criterion written out)
#   lme4    the REML optimum
#   Rscript examples/tests/reference/korvel_parms_start.R examples/data examples/tests/reference
# Writes model, quantity, name, value rows. CI never runs R.
suppressPackageStartupMessages(library(lme4))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else "examples/data"
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"

rows <- list()
put <- function(model, quantity, name, value)
  rows[[length(rows) + 1]] <<- data.frame(model = model, quantity = quantity, name = name,
                                          value = format(value, digits = 17))

starts <- function(sl, tag) {
  ls_fit <- lm(Reaction ~ Days, sl)
  put(paste0("ols", tag), "covparm", "Residual", sum(residuals(ls_fit)^2) / df.residual(ls_fit))
  put(paste0("ols", tag), "m2rll", "", -2 * as.numeric(logLik(ls_fit, REML = TRUE)))
  # -2 log restricted likelihood at V_i = g J + e I.
  X <- model.matrix(~ Days, sl)
  y <- sl$Reaction
  groups <- split(seq_len(nrow(sl)), sl$Subject)
  reml <- function(g, e) {
    ld <- 0; xvx <- matrix(0, 2, 2); xvy <- c(0, 0); yvy <- 0
    for (i in groups) {
      V <- g + diag(e, length(i))
      Vi <- solve(V)
      ld <- ld + as.numeric(determinant(V)$modulus)
      xvx <- xvx + t(X[i, ]) %*% Vi %*% X[i, ]
      xvy <- xvy + t(X[i, ]) %*% Vi %*% y[i]
      yvy <- yvy + t(y[i]) %*% Vi %*% y[i]
    }
    beta <- solve(xvx, xvy)
    q <- as.numeric(yvy - t(xvy) %*% beta)
    list(value = ld + q + as.numeric(determinant(xvx)$modulus) + (nrow(X) - 2) * log(2 * pi), quad = q)
  }
  ratio <- 1300 / 960
  s2 <- reml(ratio, 1)$quad / (nrow(X) - 2)
  put(paste0("point", tag), "covparm", "Intercept", ratio * s2)
  put(paste0("point", tag), "covparm", "Residual", s2)
  put(paste0("point", tag), "m2rll", "", reml(ratio * s2, s2)$value)
  fit <- lmer(Reaction ~ Days + (1 | Subject), sl, REML = TRUE,
              control = lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12)))
  vc <- as.data.frame(VarCorr(fit))
  put(paste0("lme4", tag), "covparm", "Intercept", vc$vcov[1])
  put(paste0("lme4", tag), "covparm", "Residual", vc$vcov[2])
  put(paste0("lme4", tag), "m2rll", "", REMLcrit(fit))
}
starts(read.csv(file.path(data_dir, "sleepstudy.csv"), colClasses = c(Subject = "character")), "")
write.csv(do.call(rbind, rows), file.path(out_dir, "korvel_parms_start.csv"), row.names = FALSE)
