# Reference connecting letters: a one-way fit of five groups, Tukey p-values by
# multcomp and its compact letter display; for each pair of groups whether they
# share a letter. Run from this folder: Rscript letters_reference.R
suppressMessages(library(multcomp))
options(digits = 15)
set.seed(26)
mu <- c(10, 10.6, 11.3, 11.9, 13.2)
d <- data.frame(A = factor(rep(1:5, each = 6)), y = rep(mu, each = 6) + rnorm(30, sd = 0.6))
m <- lm(y ~ A, data = d)
g <- glht(m, linfct = mcp(A = "Tukey"))
set.seed(1)
p <- as.numeric(summary(g)$test$pvalues)
names(p) <- names(coef(g))
means <- tapply(d$y, d$A, mean)
letters <- cld(g)$mcletters$Letters
out <- NULL
for (i in 1:4) for (j in (i + 1):5) {
  share <- length(intersect(strsplit(letters[i], "")[[1]], strsplit(letters[j], "")[[1]])) > 0
  name <- paste0(j, " - ", i)
  out <- rbind(out, data.frame(i = i, j = j, p = p[name], share = as.integer(share)))
}
write.csv(data.frame(level = 1:5, mean = as.numeric(means)), "letters_means.csv", row.names = FALSE)
write.csv(out, "letters_pairs.csv", row.names = FALSE)
