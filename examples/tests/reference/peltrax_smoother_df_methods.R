# Reference values for the containment df of a smoother by method and
# distribution (examples/tests/test_peltrax_smoother_df.cpp). Run on a
# development machine, after running the test's program with its tables saved:
#   build/host/ovr examples/tests/programs/smoother_df_methods.ovr --data examples/data --out RUN --save-tables
#   Rscript examples/tests/reference/peltrax_smoother_df_methods.R RUN examples/tests/reference
# Writes model, quantity, name, value. CI never runs R.
#
# From each fit's design matrices [X Z] (OUTDESIGN=), its G (the G table),
# its scale parameters (CovParms) and its conditional means (OUTPUT
# pred(ilink)), the hat matrix of the mixed model at those estimates:
# H = [X Z L] C^-1 [X Z L]' A, with A the rows' GLM weights
# (normal 1/phi, Poisson mu/phi, negative binomial mu/(1 + k mu)), G = L L'
# (so that a G of lower rank needs no inverse) and C = [X Z L]' A [X Z L] +
# blockdiag(0, I); the df is N - tr(H).
args <- commandArgs(trailingOnly = TRUE)
run_dir <- args[1]
out_dir <- if (length(args) >= 2) args[2] else "examples/tests/reference"
options(digits = 17)
rows <- list()
step <- 0
for (type in c("rsmooth", "pspline")) for (dist in c("normal", "poisson", "negbin"))
  for (method in c("reml", "pl", "laplace")) {
    step <- step + 1
    tag <- paste(type, dist, method, sep = "_")
    d <- read.csv(file.path(run_dir, paste0("design_", tag, ".csv")), check.names = FALSE)
    X <- as.matrix(d[, grep("^_X[0-9]+$", names(d))])
    Z <- as.matrix(d[, grep("^_Z[0-9]+$", names(d))])
    g <- read.csv(file.path(run_dir, paste0("s", step, "_g.csv")))
    G <- as.matrix(g[, grep("^Col[0-9]+$", names(g))])
    cp <- read.csv(file.path(run_dir, paste0("s", step, "_covparms.csv")))
    mu <- read.csv(file.path(run_dir, paste0("mean_", tag, ".csv")))$mu
    phi <- if (any(cp$CovParm == "Residual")) cp$Estimate[cp$CovParm == "Residual"] else 1
    a <- switch(dist, normal = rep(1 / phi, nrow(X)), poisson = mu / phi,
                negbin = { k <- cp$Estimate[cp$CovParm == "Scale"]; mu / (1 + k * mu) })
    e <- eigen(G, symmetric = TRUE)
    L <- e$vectors %*% diag(sqrt(pmax(e$values, 0)), ncol(G))
    W <- cbind(X, Z %*% L)
    A <- crossprod(W, a * W)
    q <- ncol(G); p <- ncol(X)
    C <- A
    C[p + 1:q, p + 1:q] <- C[p + 1:q, p + 1:q] + diag(q)
    trace <- sum(diag(solve(C, A)))
    rows[[step]] <- data.frame(model = tag, quantity = "dendf", name = "x",
                               value = format(nrow(X) - trace, digits = 17))
  }
write.csv(do.call(rbind, rows), file.path(out_dir, "peltrax_smoother_df_methods.csv"), row.names = FALSE,
          quote = TRUE)
