# Reference layout of the one subject made of blocks for blocks.csv: the
# blocks are the levels of b in sorted order that hold used rows, each
# block's used rows in input order. Run: Rscript blocks_reference.R
d <- read.csv("blocks.csv", na.strings = c("", "NA"), colClasses = c(b = "character"))
ok <- !is.na(d$y) & !is.na(d$b)
known <- !is.na(d$b)
blocks <- table(factor(d$b[ok], levels = sort(unique(d$b[known]))))
blocks <- blocks[blocks > 0]
# Rows of the blocks one after the other: observation numbers (from 1).
order_rows <- unlist(split(which(ok), factor(d$b[ok], levels = names(blocks))), use.names = FALSE)
runs <- rle(as.character(d$b[order_rows]))
stopifnot(identical(as.vector(runs$lengths), as.vector(blocks)))
# Rows per block including those that miss only the response; a row's
# position in its block counts both.
totals <- table(factor(d$b[known], levels = names(blocks)))
position <- sapply(order_rows, function(i) sum(known[seq_len(i - 1)] & d$b[seq_len(i - 1)] %in% d$b[i]))
out <- data.frame(
  quantity = c("blocks", paste0("rows_", names(blocks)), paste0("totals_", names(blocks)),
               paste0("obs_", seq_along(order_rows)), paste0("pos_", seq_along(order_rows))),
  value = c(length(blocks), as.vector(blocks), as.vector(totals), order_rows, position))
write.csv(out, "blocks_reference.csv", row.names = FALSE)
print(out)
