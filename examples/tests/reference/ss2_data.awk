# The sleep study with a CLASS copy of Days (dayc) and a group G that
# alternates over the subjects in sorted order (1, 2, 1, ...), without the
# first subject's day-3 row: examples/data/ss2.csv.
# Run from the checkout:
#   awk -f examples/tests/reference/ss2_data.awk examples/data/sleepstudy.csv > examples/data/ss2.csv
BEGIN { FS = ","; OFS = "," }
NR == 1 { print $0, "\"dayc\"", "\"G\""; next }
{
    s = $3; gsub(/"/, "", s)
    if (!(s in group)) { count++; group[s] = (count % 2 == 1) ? 1 : 2; if (count == 1) first = s }
    if (s == first && $2 == 3) next
    print $0, $2, group[s]
}
